import { takeOpenedTable } from '$lib/grid/firstpage.js';
import { viewModules } from '$lib/views/modules.js';

// The table and its views are asked for while the layout checks who is
// signed in, not after the page is drawn (on a fresh load the layout asked
// already), and the first page of records as soon as they answer: two round
// trips less before the grid.
export function load({ params }) {
	viewModules();
	const { table, views } = takeOpenedTable(params.id);
	return { preload: { id: params.id, table, views } };
}
