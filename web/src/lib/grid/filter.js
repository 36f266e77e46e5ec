// The filter the grid edits, and the `where` tree the record list takes.
// A group is {conj: 'and' | 'or', children: [...]}, a leaf {col, op, text}.
import { filterValue } from './values.js';

// The server accepts conditions at most this many levels below the root.
export const MAX_DEPTH = 5;

// Every operator the server takes, by the name a person reads.
export const OPERATORS = [
	['eq', 'is'],
	['neq', 'is not'],
	['gt', 'is greater than'],
	['gte', 'is at least'],
	['lt', 'is less than'],
	['lte', 'is at most'],
	['like', 'contains'],
	['in', 'is any of'],
	['not_in', 'is none of'],
	['is_null', 'is empty'],
	['is_not_null', 'is not empty']
];

const NAMES = Object.fromEntries(OPERATORS);
const DATE_NAMES = { gt: 'is after', gte: 'is on or after', lt: 'is before', lte: 'is on or before' };

/** How a column's values compare: 'number', 'date', 'boolean' or 'text'. */
export function valueKind(column) {
	if (!column) return 'text';
	if (column.is_foreign_key) return 'text';
	if (['number', 'decimal', 'auto_number'].includes(column.ui_type)) return 'number';
	if (column.ui_type === 'date' || column.ui_type === 'datetime') return 'date';
	if (column.ui_type === 'boolean') return 'boolean';
	return 'text';
}

const BY_KIND = {
	text: ['eq', 'neq', 'like', 'in', 'not_in', 'is_null', 'is_not_null'],
	number: ['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'not_in', 'is_null', 'is_not_null'],
	date: ['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'is_null', 'is_not_null'],
	boolean: ['eq', 'neq', 'is_null', 'is_not_null']
};

/**
 * The operators offered for a column, [op, name], in the order of the menu;
 * `current` (as a saved view may hold it) is kept even where it is unusual.
 */
export function operatorsFor(column, current = '') {
	const kind = valueKind(column);
	const ops = [...BY_KIND[kind]];
	if (current && NAMES[current] && !ops.includes(current)) ops.push(current);
	return ops.map((op) => [op, (kind === 'date' && DATE_NAMES[op]) || NAMES[op]]);
}

export const emptyGroup = () => ({ conj: 'and', children: [] });
export const newLeaf = (col) => ({ col, op: 'eq', text: '' });
export const isGroup = (n) => Array.isArray(n.children);
export const needsValue = (op) => op !== 'is_null' && op !== 'is_not_null';

/**
 * The `where` tree of a group, or null when it holds no condition.
 * @param {any} group
 * @param {(name: string) => any} columnOf
 */
export function toWhere(group, columnOf) {
	const node = convert(group, columnOf);
	return node ?? null;
}

function convert(n, columnOf) {
	if (isGroup(n)) {
		const children = n.children.map((c) => convert(c, columnOf)).filter(Boolean);
		if (children.length === 0) return null;
		return n.conj === 'or' ? { or: children } : { and: children };
	}
	if (!n.col) return null;
	const leaf = { col: n.col, op: n.op };
	const val = filterValue(columnOf(n.col)?.ui_type ?? 'text', n.op, n.text ?? '');
	if (val !== undefined) leaf.val = val;
	return leaf;
}

/** The editable form of a stored `where` tree (a saved view's filter). */
export function fromWhere(tree) {
	if (!tree || typeof tree !== 'object') return emptyGroup();
	if (Array.isArray(tree)) {
		return { conj: 'and', children: tree.map((c) => ({ col: c.Column ?? '', op: c.Op ?? 'eq', text: textOf(c.Value) })) };
	}
	if (Array.isArray(tree.and) || Array.isArray(tree.or)) {
		const list = tree.or ?? tree.and;
		return { conj: tree.or ? 'or' : 'and', children: list.map((c) => (c.and || c.or ? fromWhere(c) : leafOf(c))) };
	}
	if (tree.col) return { conj: 'and', children: [leafOf(tree)] };
	return emptyGroup();
}

const leafOf = (c) => ({ col: c.col ?? '', op: c.op ?? 'eq', text: textOf(c.val) });
const textOf = (v) => (v === undefined || v === null ? '' : Array.isArray(v) ? v.join(', ') : String(v));

/** Number of conditions in the tree, for the toolbar. */
export function countConditions(n) {
	return isGroup(n) ? n.children.reduce((a, c) => a + countConditions(c), 0) : n.col ? 1 : 0;
}

/** The columns a search looks in: stored text of the table itself, and foreign keys. */
export const searchable = (c) =>
	(c.field_kind === 'physical' || c.field_kind === 'auto_number') &&
	// A foreign key is searched by the label of the record it points at.
	((!c.is_foreign_key && (c.ui_type === 'text' || c.ui_type === 'long_text')) || (c.is_foreign_key && !!c.fk_target_table_id));

/**
 * The filter joined with a search: any text column holding the words, as a
 * `like` each (the database decides about letter case).
 * @param {object | null} where
 * @param {string} text
 * @param {any[]} columns
 */
export function searchWhere(where, text, columns) {
	const q = text.trim();
	const cols = columns.filter(searchable);
	if (!q || !cols.length) return where;
	// The server puts the text between two wildcards itself.
	const any = { or: cols.map((c) => ({ col: c.effective_name, op: 'like', val: q })) };
	return where ? { and: [where, any] } : any;
}
