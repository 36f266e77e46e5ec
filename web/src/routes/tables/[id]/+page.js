import { getTable } from '$lib/api/tables.js';
import { listViews } from '$lib/api/views.js';
import { askFirstPage } from '$lib/grid/firstpage.js';
import { viewModules } from '$lib/views/modules.js';

// The table and its views are asked for while the layout checks who is
// signed in, not after the page is drawn, and the first page of records as
// soon as they answer: two round trips less before the grid.
export function load({ params }) {
	viewModules();
	const table = getTable(params.id);
	const views = listViews(params.id);
	askFirstPage(params.id, table, views);
	return { preload: { id: params.id, table, views } };
}
