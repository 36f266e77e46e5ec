import { getTable } from '$lib/api/tables.js';
import { listViews } from '$lib/api/views.js';
import { viewModules } from '$lib/views/modules.js';

// The table and its views are asked for while the layout checks who is
// signed in, not after the page is drawn: one round trip less before the grid.
export function load({ params }) {
	viewModules();
	return { preload: { id: params.id, table: getTable(params.id), views: listViews(params.id) } };
}
