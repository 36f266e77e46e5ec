// The appearance chosen in the interface. The inline script of app.html applies
// the stored choice before the first paint; this keeps it in step afterwards.

const KEY = 'oxvane-theme';

/** @returns {'light' | 'dark'} */
export function currentTheme() {
	return document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
}

/** @param {'light' | 'dark'} theme */
export function setTheme(theme) {
	document.documentElement.dataset.theme = theme;
	try {
		localStorage.setItem(KEY, theme);
	} catch {
		// Storage may be off (private mode); the choice then lasts for this page only.
	}
}
