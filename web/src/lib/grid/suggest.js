// Values to offer in a filter condition, by column: a select's options, the
// labels a foreign key points at, or the distinct values of a text column.
import { distinctValues } from '$lib/api/tables.js';
import { selectOptions } from './format.js';
import { findTargets } from './targets.js';

/** @type {Map<string, Promise<string[]>>} */
const cache = new Map();

/** @returns {Promise<string[]>} */
export function suggestions(tableId, column) {
	if (!column) return Promise.resolve([]);
	const options = selectOptions(column);
	if (options.length) return Promise.resolve(options);
	if (column.ui_type === 'boolean') return Promise.resolve(['true', 'false']);
	const key = `${tableId}\u0000${column.id}`;
	if (!cache.has(key)) {
		let read = Promise.resolve([]);
		if (column.is_foreign_key && column.fk_target_table_id) {
			read = findTargets(column.fk_target_table_id, column.fk_target_column, '', 50).then((r) => [...new Set(r.items.map((i) => i.label))]);
		} else if (column.field_kind === 'physical' && (column.ui_type === 'text' || column.ui_type === 'long_text')) {
			read = distinctValues(tableId, column.id).then((r) => (r.ok ? r.data.values : []));
		}
		cache.set(key, read);
	}
	return cache.get(key);
}
