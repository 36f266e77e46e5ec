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
