// What a column may be used for in the record list, by its field kind; the
// server refuses anything else, so the interface never offers it.

const REAL = new Set(['physical', 'auto_number']);

/** The UI types a new column or a column change may take. */
export const UI_TYPES = ['text', 'long_text', 'number', 'decimal', 'boolean', 'date', 'datetime', 'uuid', 'json'];

export const isReal = (c) => REAL.has(c.field_kind);
export const canSort = (c) => isReal(c) || c.field_kind === 'formula';
export const canFilter = (c) => canSort(c) || c.field_kind === 'lookup' || c.field_kind === 'links';
export const canGroup = (c) => isReal(c);
/** Writes touch stored columns only. */
export const isEditable = (c) => isReal(c);

/** The aggregates a column offers in the summary row. */
export function summaryFunctions(c) {
	if (c.field_kind === 'child_records') return ['COUNT'];
	if (c.field_kind === 'links' || c.field_kind === 'attachment') return [];
	const numeric = c.ui_type === 'number' || c.ui_type === 'decimal';
	return numeric ? ['COUNT', 'SUM', 'AVG', 'MIN', 'MAX'] : ['COUNT', 'MIN', 'MAX'];
}

/** The single primary-key column, or null when there is none or several. */
export function primaryKey(columns) {
	const pk = columns.filter((c) => c.is_primary_key);
	return pk.length === 1 ? pk[0] : null;
}

export const label = (c) => c.effective_name;

/**
 * Whether a table's key is a UUID the server or the database makes up: a
 * value nobody reads, so it stands narrow and after the column that labels
 * the records rather than first and widest.
 */
export function generatedKey(table, key) {
	return !!key && key.field_kind !== 'auto_number' && (key.ui_type === 'uuid' || table?.pk_origin === 'created_by_tool');
}

/** The columns in the order a table shows them before anyone arranged them. */
export function defaultOrder(table, columns) {
	const key = primaryKey(table.columns);
	if (!generatedKey(table, key) || !columns.includes(key)) return columns;
	const rest = columns.filter((c) => c !== key);
	const shown = rest.findIndex((c) => c.is_display_column);
	rest.splice(shown >= 0 ? shown + 1 : Math.min(1, rest.length), 0, key);
	return rest;
}

const NARROW_KEY = 96;

/** Default widths in pixels by UI type; a generated key of `table` stays narrow. */
export function defaultWidth(c, table = null) {
	if (table && c.is_primary_key && generatedKey(table, c)) return NARROW_KEY;
	switch (c.ui_type) {
		case 'boolean':
			return 90;
		case 'number':
		case 'decimal':
		case 'date':
			return 120;
		case 'datetime':
		case 'uuid':
			return 200;
		case 'long_text':
		case 'json':
			return 260;
		default:
			return 180;
	}
}
