export const title = 'Oxvane';
export const message =
	'This server was built without its web interface. The API under /api/v1 works as usual; ' +
	'rebuild with the web interface switched on to use it from the browser.';
