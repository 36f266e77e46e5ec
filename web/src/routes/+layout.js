import { redirect } from '@sveltejs/kit';
import { me as fetchMe, setupStatus } from '$lib/api/auth.js';
import { forgetTable, openTable, tablePathId } from '$lib/grid/firstpage.js';
import { dropStartRows } from '$lib/grid/startplan.js';
import { loginPathFor } from '$lib/navigation.js';
import { sidebarWaitsFor } from '$lib/sources.svelte.js';

// A single-page application: everything renders in the browser, and the server
// answers every page path with the same index page.
export const ssr = false;
export const prerender = false;

const SIGNED_OUT_PAGES = new Set(['/login', '/setup']);

let started = false;

// The route guard. Every navigation knows who is signed in; a visitor who is
// not goes to the first-run setup on a fresh instance and to sign-in otherwise.
export async function load({ fetch, url }) {
	// A table's address opened afresh: its table, views and first page are
	// asked for now, beside the check, while the page's own code still loads;
	// the sidebar reads its lists after that first page.
	const tableId = started ? null : tablePathId(url.pathname);
	started = true;
	if (tableId) sidebarWaitsFor(openTable(tableId).firstPage);
	const me = await fetchMe(fetch);
	if (me.ok) {
		if (SIGNED_OUT_PAGES.has(url.pathname)) redirect(307, '/');
		return { user: me.data, setup: null, failure: null };
	}
	if (tableId) forgetTable(tableId);
	dropStartRows();
	// Failures are shown by the layout itself: an error thrown here would take
	// the root error page down with it.
	if (me.status !== 401) return failed(me);

	const status = await setupStatus(fetch);
	if (!status.ok) return failed(status);

	if (status.data.needs_setup) {
		if (url.pathname !== '/setup') redirect(307, '/setup');
	} else if (url.pathname === '/setup') {
		redirect(307, '/login');
	} else if (url.pathname !== '/login') {
		redirect(307, loginPathFor(url));
	}
	return { user: null, setup: status.data, failure: null };
}

/** @param {import('$lib/api/core.js').ApiResult} result */
function failed(result) {
	return { user: null, setup: null, failure: result.error?.message ?? 'The server cannot be reached.' };
}
