// The rows of other tables that point at one record by a foreign key: what a
// change of that record's key would leave pointing at no record.
//
// The record list compares a filter on a foreign key with the label of the
// record pointed at, not with the stored key, so the rows are narrowed by the
// record's label and then counted by their stored key, page by page: two
// records of the same label are not mixed up.
import { getTable, listRecords } from '$lib/api/tables.js';
import { sources, tableLabel } from '$lib/sources.svelte.js';
import { primaryKey } from './columns.js';
import { wireValue } from './values.js';

const PAGE = 1000;

/**
 * @param {{id: string, data_source_id: string, columns: any[]}} table the referenced table
 * @param {{name: string, ui_type: string}} keyColumn its key column
 * @param {Record<string, any>} record the record, with its key and label
 * @param {string} pk the key's effective name
 * @returns {Promise<{refs: {table: string, column: string, count: number}[], unchecked: string[]}>}
 *   the referring columns with at least one row, and the tables that could not be read
 */
export async function referringRows(table, keyColumn, record, pk) {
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
			if (pointsHere) columns.push({ summary, column: c, order: primaryKey(r.data.columns)?.effective_name });
		}
	}
	const shown = table.columns.find((c) => c.is_display_column);
	const byLabel = shown && (shown.field_kind === 'physical' || shown.field_kind === 'auto_number');
	const label = byLabel ? record[shown.effective_name] : undefined;
	const key = record[pk];
	const counted = await Promise.all(
		columns.map(async ({ summary, column, order }) => {
			const fk = column.effective_name;
			// Without a label the stored key itself is compared, and the count is the answer's.
			if (!byLabel) {
				const r = await listRecords(summary.id, { where: { col: fk, op: 'eq', val: wireValue(keyColumn, key) }, limit: 1, fields: [fk] });
				return r.ok ? { table: tableLabel(summary), column: fk, count: r.data.pageInfo.totalRows } : failed(summary);
			}
			const where = label === null || label === undefined || label === '' ? { col: fk, op: 'is_not_null' } : { col: fk, op: 'eq', val: label };
			let count = 0;
			for (let offset = 0; ; offset += PAGE) {
				// In the key's order, so that no row falls between two pages.
				const r = await listRecords(summary.id, { where, limit: PAGE, offset, fields: [fk], sort: order ? [order] : [] });
				if (!r.ok) return failed(summary);
				count += r.data.records.filter((row) => String(row[fk]) === String(key)).length;
				if (offset + PAGE >= r.data.pageInfo.totalRows) break;
			}
			return { table: tableLabel(summary), column: fk, count };
		})
	);
	function failed(summary) {
		unchecked.push(tableLabel(summary));
		return null;
	}
	return { refs: counted.filter((c) => c && c.count > 0), unchecked };
}

/** One line naming the referring rows, for the step that changes a key. */
export function referrersText(refs) {
	const total = refs.reduce((n, r) => n + r.count, 0);
	if (!total) return 'No rows of any table refer to this record by its key.';
	const where = refs.map((r) => `${r.count} in ${r.table} (${r.column})`).join(', ');
	return `${total} ${total === 1 ? 'row refers' : 'rows refer'} to this record by its key: ${where}. After the change ${total === 1 ? 'it points' : 'they point'} at no record.`;
}
