// What a picker needs of another table: its key column and the column that
// labels its records. Read once per table and page load.
import { getTable, listRecords } from '$lib/api/tables.js';
import { primaryKey } from './columns.js';

/** @type {Map<string, Promise<{key: string | null, shown: string | null, text?: boolean, sortable?: boolean, error: string}>>} */
const cache = new Map();

/** @param {string} tableId @param {string | null} [keyColumn] the referenced column's name; the primary key when absent */
export function targetOf(tableId, keyColumn = null) {
	const id = `${tableId}\u0000${keyColumn ?? ''}`;
	if (!cache.has(id)) {
		cache.set(
			id,
			getTable(tableId).then((r) => {
				if (!r.ok) {
					cache.delete(id);
					return { key: null, shown: null, error: r.error.message };
				}
				const cols = r.data.columns;
				const key = keyColumn ? cols.find((c) => c.name === keyColumn) : primaryKey(cols);
				const shown =
					cols.find((c) => c.is_display_column) ??
					cols.find((c) => (c.ui_type === 'text' || c.ui_type === 'long_text') && c.field_kind === 'physical' && !c.is_primary_key) ??
					key;
				return { key: key?.effective_name ?? null, shown: shown?.effective_name ?? null, text: (shown?.ui_type === 'text' || shown?.ui_type === 'long_text') && shown?.field_kind !== 'rollup', sortable: shown?.field_kind === 'physical' || shown?.field_kind === 'auto_number', error: '' };
			})
		);
	}
	return cache.get(id);
}

/**
 * Up to `limit` records of the target whose label holds `search`.
 * @returns {Promise<{ok: boolean, items: {key: any, label: string}[], error: string}>}
 */
export async function findTargets(tableId, keyColumn, search, limit = 20) {
	const t = await targetOf(tableId, keyColumn);
	if (!t.key) return { ok: false, items: [], error: t.error || 'The referenced table has no single key.' };
	const q = search.trim();
	let where = null;
	if (q && t.shown && t.text) where = { col: t.shown, op: 'like', val: q };
	else if (q) where = { col: t.key, op: 'eq', val: q };
	const r = await listRecords(tableId, { limit, where, fields: [...new Set([t.key, t.shown].filter(Boolean))], sort: t.shown && t.sortable ? [t.shown] : undefined });
	if (!r.ok) return { ok: false, items: [], error: r.error.message };
	return {
		ok: true,
		error: '',
		items: r.data.records.map((rec) => ({ key: rec[t.key], label: rec[t.shown] === null || rec[t.shown] === undefined ? String(rec[t.key]) : String(rec[t.shown]) }))
	};
}
