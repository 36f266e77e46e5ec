// The rows of other tables that point at one record by a foreign key: what a
// change of that record's key would leave pointing at no record. Counted with
// the record list's own filter, so the count is the database's.
import { getTable, listRecords } from '$lib/api/tables.js';
import { sources, tableLabel } from '$lib/sources.svelte.js';
import { wireValue } from './values.js';

/**
 * @param {{id: string, data_source_id: string}} table the referenced table
 * @param {{name: string, ui_type: string}} keyColumn its key column
 * @param {unknown} key the record's key
 * @returns {Promise<{refs: {table: string, column: string, count: number}[], unchecked: string[]}>}
 *   the referring columns with at least one row, and the tables that could not be read
 */
export async function referringRows(table, keyColumn, key) {
	const candidates = sources.tables[table.data_source_id] ?? [];
	const unchecked = [];
	const described = await Promise.all(candidates.map((t) => getTable(t.id).then((r) => ({ summary: t, r }))));
	const columns = [];
	for (const { summary, r } of described) {
		if (!r.ok) {
			unchecked.push(tableLabel(summary));
			continue;
		}
		for (const c of r.data.columns) {
			const pointsHere = c.is_foreign_key && c.fk_target_table_id === table.id && (!c.fk_target_column || c.fk_target_column === keyColumn.name);
			if (pointsHere) columns.push({ summary, column: c });
		}
	}
	const counted = await Promise.all(
		columns.map(async ({ summary, column }) => {
			const r = await listRecords(summary.id, { where: { col: column.effective_name, op: 'eq', val: wireValue(keyColumn, key) }, limit: 1, fields: [column.effective_name] });
			if (!r.ok) {
				unchecked.push(tableLabel(summary));
				return null;
			}
			return { table: tableLabel(summary), column: column.effective_name, count: r.data.pageInfo.totalRows };
		})
	);
	return { refs: counted.filter((c) => c && c.count > 0), unchecked };
}

/** One line naming the referring rows, for the step that changes a key. */
export function referrersText(refs) {
	const total = refs.reduce((n, r) => n + r.count, 0);
	if (!total) return 'No rows of any table refer to this record by its key.';
	const where = refs.map((r) => `${r.count} in ${r.table} (${r.column})`).join(', ');
	return `${total} ${total === 1 ? 'row refers' : 'rows refer'} to this record by its key: ${where}. After the change ${total === 1 ? 'it points' : 'they point'} at no record.`;
}
