// Where to go after signing in: the page the visitor was sent away from, if it
// is a path of this site, else the start page. Anything that could leave the
// origin ("//host", "/\host", absolute URLs) falls back to the start page.

/** @param {string | null} next */
export function safeNext(next) {
	if (!next || !next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return '/';
	if (next === '/login' || next === '/setup' || next.startsWith('/login?') || next.startsWith('/setup?')) return '/';
	return next;
}

/** The sign-in path that brings the visitor back to `url` afterwards. */
export function loginPathFor(/** @type {URL} */ url) {
	const here = url.pathname + url.search;
	return here === '/' ? '/login' : `/login?next=${encodeURIComponent(here)}`;
}

// Screens only administrators can use: the server refuses everything they
// would send for anyone else, so the interface says so before a form is filled.
// Screens with something for every role (the exports under /imports, the file
// library) are not here; they show each role what it may do.
const ADMIN_SCREENS = ['/admin', '/datasources', '/sql', '/scripts', '/webhooks', '/documents', '/remote', '/settings'];

/** Whether the screen at `path` is for administrators only. */
export function isAdminScreen(/** @type {string} */ path) {
	return ADMIN_SCREENS.some((p) => path === p || path.startsWith(`${p}/`));
}
