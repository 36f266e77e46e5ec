// Stand-in for the web interface in builds made without it (OXVANE_WEB=OFF).
export function start(app, element) {
	const main = document.createElement('main');
	main.style.cssText = 'font-family: system-ui, sans-serif; max-width: 36rem; margin: 4rem auto; padding: 0 1rem';
	const title = document.createElement('h1');
	title.textContent = app.title;
	const text = document.createElement('p');
	text.textContent = app.message;
	main.append(title, text);
	element.replaceChildren(main);
}
