// The data sources and their visible tables, shared by the sidebar and the
// pages that change them (creation, sync, table creation).
import { listDataSources, listTables } from '$lib/api/datasources.js';

export const sources = $state({
	/** @type {any[]} */ list: [],
	/** @type {Record<string, any[]>} tables by data-source ID */ tables: {},
	/** @type {string} */ error: '',
	loaded: false
});

// A source that never connected ("pending") has nothing to show; only an
// administrator, who can mend or remove it, is shown it.
let withUnconnected = false;

/** Whether the lists keep the sources that never connected: for administrators. */
export function showUnconnectedSources(/** @type {boolean} */ on) {
	withUnconnected = on;
}

/** Whether a source has never connected. */
export const unconnected = (/** @type {{status: string}} */ ds) => ds.status !== 'ready';

export async function refreshSources() {
	const result = await listDataSources();
	if (!result.ok) {
		sources.error = result.error.message;
		return;
	}
	sources.error = '';
	const list = result.data.datasources.filter((ds) => withUnconnected || !unconnected(ds));
	const tables = await Promise.all(list.map((ds) => listTables(ds.id)));
	/** @type {Record<string, any[]>} */
	const byId = {};
	list.forEach((ds, i) => {
		byId[ds.id] = tables[i].ok ? tables[i].data.tables : [];
	});
	sources.list = list;
	sources.tables = byId;
	sources.loaded = true;
}

/** The table summary and its data source for a table ID, if the sidebar knows it. */
export function findTable(/** @type {string} */ id) {
	for (const ds of sources.list) {
		const table = (sources.tables[ds.id] ?? []).find((t) => t.id === id);
		if (table) return { ds, table };
	}
	return null;
}

/** A table's name as lists show it: with its schema unless that is the default one. */
export function tableLabel(/** @type {{schema_name?: string, table_name: string}} */ t) {
	return t.schema_name && t.schema_name !== 'main' && t.schema_name !== 'public' ? `${t.schema_name}.${t.table_name}` : t.table_name;
}

/**
 * A table's name where tables of several data sources stand together: two
 * sources may each hold an "invoices", so the source's name comes first.
 */
export function sourceTableLabel(/** @type {{name: string}} */ ds, /** @type {{schema_name?: string, table_name: string}} */ t) {
	return `${ds.name} · ${tableLabel(t)}`;
}
