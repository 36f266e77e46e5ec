// What the record list is asked for one page of a query: only the first page
// asks for the count of each group and the summaries; later pages send the
// order the grouping implies instead, so the server does not recount them.

export const PAGE_SIZE = 200;

/**
 * @param {{sort: string[], where: object | null, groupBy: string[], summary: Record<string, string>}} q
 * @param {string | null} pk the key column's effective name
 * @param {number} page
 * @param {boolean} first whether this is the query's first read
 */
export function pageParams(q, pk, page, first) {
	// The key ends every order, so that pages read at different times agree on
	// where ties fall and no row shows twice or goes missing between pages.
	const sort = [...q.sort];
	if (pk && !sort.some((s) => s.replace(/^-/, '') === pk)) sort.push(pk);
	const params = first ? { sort, where: q.where, groupBy: q.groupBy, summary: q.summary } : { sort: [...q.groupBy, ...sort], where: q.where };
	return { ...params, limit: PAGE_SIZE, offset: page * PAGE_SIZE };
}

/**
 * The first page with no settings at all: what a table never opened in this
 * browser is asked for beside its table and views (firstpage.js, and the
 * index page's first script: `plainPath` of app.html), before they say what
 * it opens on.
 */
export const PLAIN_FIRST_PAGE = Object.freeze({ limit: PAGE_SIZE, offset: 0 });

/**
 * Whether the first page asked for with `params` is the plain first page's
 * answer: no filter, grouping or summaries, and no order but the key's
 * ascending one, which the server falls back on without a sort (a table
 * without a single key has no order in either).
 * @param {Record<string, any>} params as `pageParams` makes them
 * @param {string | null} pk the key column's effective name
 */
export function answersAsPlain(params, pk) {
	const keys = Object.keys(params).filter((k) => !['sort', 'where', 'groupBy', 'summary', 'limit', 'offset'].includes(k));
	const sort = params.sort ?? [];
	return (
		keys.length === 0 &&
		params.limit === PLAIN_FIRST_PAGE.limit &&
		params.offset === PLAIN_FIRST_PAGE.offset &&
		(params.where === null || params.where === undefined) &&
		!params.groupBy?.length &&
		Object.keys(params.summary ?? {}).length === 0 &&
		(sort.length === 0 || (pk !== null && sort.length === 1 && sort[0] === pk))
	);
}
