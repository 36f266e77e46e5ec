// The first page of a table's records, asked for the moment the table and its
// views are known: by the page's load, while the page itself is still being
// built, instead of after it. The grid's row source takes the answer when it
// asks for the very same page, and asks the server itself otherwise.
import { parseJSON, stringifyJSON } from '$lib/api/json.js';
import { getTable, listRecords, recordsPath } from '$lib/api/tables.js';
import { listViews } from '$lib/api/views.js';
import { primaryKey } from './columns.js';
import { fromWhere, toWhere } from './filter.js';
import { PLAIN_FIRST_PAGE, answersAsPlain, pageParams } from './pages.js';
import { zonedTime } from './values.js';

export const lastViewKey = (tableId) => `oxvane-view-${tableId}`;

/** The view a table opens on: the one last shown in this browser, else its default view. */
export function openingView(tableId, views) {
	const last = localStorage.getItem(lastViewKey(tableId));
	if (last === '') return null;
	return views.find((x) => x.id === last) ?? views.find((x) => x.is_default) ?? null;
}

/**
 * The grid settings of a view that the record list takes, with the names the
 * table no longer has left out.
 * @returns {{sort: {col: string, desc: boolean}[], filter: any, where: object | null, groupBy: string[], summary: Record<string, string>}}
 */
export function viewSettings(table, view) {
	const byName = new Map(table.columns.map((c) => [c.effective_name, c]));
	const filter = fromWhere(view?.filters);
	return {
		sort: (view?.sorts ?? []).filter((s) => byName.has(s.col)),
		filter,
		where: toWhere(filter, (n) => byName.get(n)),
		groupBy: (view?.group_by ?? []).filter((g) => byName.has(g)),
		summary: { ...(view?.summaries ?? {}) }
	};
}

/** The query of the row source for settings (no search typed yet). */
export const rowQuery = (s, where = s.where) => ({ sort: s.sort.map((x) => (x.desc ? '-' : '') + x.col), where, groupBy: [...s.groupBy], summary: { ...s.summary } });

const early = new Map();
const keyOf = (tableId, params) => `${tableId}\u0000${stringifyJSON(params)}`;
// What the table's first page asked for last time in this browser: asked for
// again at once, beside the table and its views, since it is nearly always
// what they lead to. When they lead elsewhere, that one read is wasted.
const guessKey = (tableId) => `oxvane-first-page-${tableId}`;

/** The read of a first page, once for the same parameters; `answer` is one on its way already that answers them. */
function ask(tableId, params, answer = null) {
	const key = keyOf(tableId, params);
	if (early.has(key)) return early.get(key);
	answer ??= listRecords(tableId, params);
	early.set(key, answer);
	// Not taken by then (another view, the page left): forgotten.
	setTimeout(() => early.get(key) === answer && early.delete(key), 10000);
	return answer;
}

// A table's address opened afresh: its table and views are asked for by the
// first code that knows the address (the root layout's load, while the page's
// own code is still on its way), and the page's load takes them from there.
const opening = new Map();

/** The table, its views and the sidebar's wait of a table page, asked for once. */
export function openTable(/** @type {string} */ tableId) {
	const known = opening.get(tableId);
	if (known) return known;
	const table = getTable(tableId);
	const views = listViews(tableId);
	const entry = { table, views, firstPage: askFirstPage(tableId, table, views) };
	opening.set(tableId, entry);
	setTimeout(() => opening.get(tableId) === entry && opening.delete(tableId), 10000);
	return entry;
}

/** What `openTable` asked for, taken once so that a later visit reads afresh. */
export function takeOpenedTable(/** @type {string} */ tableId) {
	const entry = openTable(tableId);
	opening.delete(tableId);
	return entry;
}

/** Drops every early read of a table: asked for before a sign-in, they hold its refusals. */
export function forgetTable(/** @type {string} */ tableId) {
	opening.delete(tableId);
	for (const key of [...early.keys()]) if (key.startsWith(`${tableId}\u0000`)) early.delete(key);
}

/** The ID in a table page's path, else null. */
export function tablePathId(/** @type {string} */ pathname) {
	const m = /^\/tables\/([^/]+)$/.exec(pathname);
	return m ? decodeURIComponent(m[1]) : null;
}

// A date-time column shown differently by the database it lies in needs the
// data source's type from the sidebar's list before its first cell is drawn.
const needsSourceType = (columns) =>
	columns.some((c) => c.ui_type === 'datetime' && new Set(['sqlite', 'mysql', 'postgres'].map((db) => zonedTime(c, db))).size > 1);

/**
 * Asks for the first page a table opens on: the one of last time (or, never
 * opened here, the plain one) at once, the right one once `table` and `views`
 * are in. Settles once that page answered,
 * or sooner when the page needs nothing from it (no table, another type of
 * view) or needs the data sources first.
 */
export async function askFirstPage(tableId, table, views) {
	let guess = null;
	try {
		guess = parseJSON(localStorage.getItem(guessKey(tableId)) ?? 'null');
	} catch {
		guess = null;
	}
	// Never opened here: the plain first page at once, which is what most
	// tables open on; it is taken only when the view turns out to ask for
	// exactly that, and dropped otherwise, so no row the view leaves out shows.
	let plain = null;
	if (guess && typeof guess === 'object') ask(tableId, guess);
	else plain = listRecords(tableId, PLAIN_FIRST_PAGE);
	const [t, v] = await Promise.all([table, views]);
	if (!t.ok) return;
	const view = openingView(tableId, v.ok ? v.data.views : []);
	// A view of another type reads its records itself.
	if (view && view.view_type !== 'grid') return;
	const pk = primaryKey(t.data.columns)?.effective_name ?? null;
	const params = pageParams(rowQuery(viewSettings(t.data, view)), pk, 0, true);
	const answer = ask(tableId, params, plain && answersAsPlain(params, pk) ? plain : null);
	try {
		localStorage.setItem(guessKey(tableId), stringifyJSON(params));
		// The same read as an address, for the index page's first script.
		localStorage.setItem(`oxvane-first-page-path-${tableId}`, recordsPath(tableId, params));
	} catch {
		// A full or closed storage only costs the early read next time.
	}
	if (!needsSourceType(t.data.columns)) await answer;
}

/** The answer of a page asked for early with exactly these parameters, once; else null. */
export function takeFirstPage(tableId, params) {
	const key = keyOf(tableId, params);
	const answer = early.get(key) ?? null;
	early.delete(key);
	return answer;
}
