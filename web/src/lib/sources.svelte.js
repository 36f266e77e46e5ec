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

// On a table page opened by its address the sidebar's reads wait for the
// grid's first page (or two seconds at most): arriving beside it, they slow
// the one answer the person is waiting for.
let startupWait = null;

/** Makes the shell's first reads wait for `promise`. */
export function sidebarWaitsFor(/** @type {Promise<unknown>} */ promise) {
	startupWait = Promise.race([promise.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 2000))]);
}

/** Resolves when the shell may read its lists; the wait is used once. */
export function sidebarMayRead() {
	const wait = startupWait ?? Promise.resolve();
	startupWait = null;
	return wait;
}

// Only the latest refresh writes: one started earlier may answer later, and
// then resolves with the latest, so its caller still finds what it changed.
let generation = 0;
let latest = Promise.resolve();

/** Reads the data sources, then each one's tables, showing each as it arrives. */
export function refreshSources() {
	latest = readSources(++generation);
	return latest;
}

async function readSources(/** @type {number} */ mine) {
	const result = await listDataSources();
	if (mine !== generation) return latest;
	if (!result.ok) {
		sources.error = result.error.message;
		return;
	}
	sources.error = '';
	const list = result.data.datasources.filter((ds) => withUnconnected || !unconnected(ds));
	// Tables of sources no longer listed go; those still listed stay until
	// their new list is in.
	const kept = Object.fromEntries(list.filter((ds) => ds.id in sources.tables).map((ds) => [ds.id, sources.tables[ds.id]]));
	sources.list = list;
	sources.tables = kept;
	sources.loaded = true;
	await Promise.all(
		list.map(async (ds) => {
			const tables = await listTables(ds.id);
			if (mine === generation) sources.tables[ds.id] = tables.ok ? tables.data.tables : [];
		})
	);
	if (mine !== generation) return latest;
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
