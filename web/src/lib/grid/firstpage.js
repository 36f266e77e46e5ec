// The first page of a table's records, asked for the moment the table and its
// views are known: by the page's load, while the page itself is still being
// built, instead of after it. The grid's row source takes the answer when it
// asks for the very same page, and asks the server itself otherwise.
import { parseJSON, stringifyJSON } from '$lib/api/json.js';
import { listRecords } from '$lib/api/tables.js';
import { primaryKey } from './columns.js';
import { fromWhere, toWhere } from './filter.js';
import { pageParams } from './pages.js';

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

function ask(tableId, params) {
	const key = keyOf(tableId, params);
	if (early.has(key)) return;
	early.set(key, listRecords(tableId, params));
	// Not taken by then (another view, the page left): forgotten.
	setTimeout(() => early.delete(key), 10000);
}

/** Asks for the first page a table opens on: the one of last time at once, the right one once `table` and `views` are in. */
export async function askFirstPage(tableId, table, views) {
	let guess = null;
	try {
		guess = parseJSON(localStorage.getItem(guessKey(tableId)) ?? 'null');
	} catch {
		guess = null;
	}
	if (guess && typeof guess === 'object') ask(tableId, guess);
	const [t, v] = await Promise.all([table, views]);
	if (!t.ok) return;
	const view = openingView(tableId, v.ok ? v.data.views : []);
	// A view of another type reads its records itself.
	if (view && view.view_type !== 'grid') return;
	const params = pageParams(rowQuery(viewSettings(t.data, view)), primaryKey(t.data.columns)?.effective_name ?? null, 0, true);
	ask(tableId, params);
	try {
		localStorage.setItem(guessKey(tableId), stringifyJSON(params));
	} catch {
		// A full or closed storage only costs the early read next time.
	}
}

/** The answer of a page asked for early with exactly these parameters, once; else null. */
export function takeFirstPage(tableId, params) {
	const key = keyOf(tableId, params);
	const answer = early.get(key) ?? null;
	early.delete(key);
	return answer;
}
