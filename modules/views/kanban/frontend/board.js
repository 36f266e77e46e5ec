// The board's rules, free of the document: which lanes there are, in which
// order, and what a card move writes into the order column.

import { cellText, colorOf, formatConfig, TEXT_KEYS } from '../../kit.js';

// A card names an attached file by its name.
const CARD_TEXT_KEYS = [...TEXT_KEYS.slice(0, -1), 'original_filename', 'id'];

/** Text of a cell value as a card shows it. */
export const text = (value) => cellText(value, CARD_TEXT_KEYS);

/** The lane a value belongs to; null and the empty text share the lane "". */
export const laneKey = (value) => (value === null || value === undefined || value === '' ? '' : text(value));

/**
 * The lanes of a board: the values of the lane column's label format in its
 * order, then each further value in the order the records bring it, then
 * the lane of records without a value, when there are any. Each lane keeps
 * the value a moved card is given (typed as the records carry it).
 * @returns {{key: string, value: any, color: string | null}[]}
 */
export function lanesOf(laneColumn, records) {
	const cfg = formatConfig(laneColumn);
	const colors = cfg.colors && typeof cfg.colors === 'object' ? cfg.colors : {};
	const named = Array.isArray(cfg.order) && cfg.order.length ? cfg.order : Object.keys(colors);
	const lanes = new Map();
	for (const v of named) {
		const key = laneKey(v);
		if (key !== '' && !lanes.has(key)) lanes.set(key, { key, value: v, color: colorOf(colors[v]) });
	}
	let empty = false;
	for (const rec of records) {
		const v = rec[laneColumn.effective_name];
		const key = laneKey(v);
		if (key === '') empty = true;
		else if (!lanes.has(key)) lanes.set(key, { key, value: v, color: colorOf(colors[key]) });
		// A lane named by the format takes the records' type for its value (a number column's 3, not "3").
		else if (typeof lanes.get(key).value === 'string' && typeof v !== 'string') lanes.get(key).value = v;
	}
	const list = [...lanes.values()];
	if (empty) list.push({ key: '', value: null, color: null });
	return list;
}

/**
 * What the order column takes when `moved` is put at index `at` among the
 * other cards of its new lane (`rest`, in lane order): a value between its
 * new neighbours, or, when there is no room between them (whole numbers one
 * apart, or equal values), the whole lane numbered afresh in steps of 10.
 * @returns {[any, number][]} pairs of record and order value, the moved card first
 */
export function orderWrites(rest, at, moved, orderColumn) {
	const name = orderColumn.effective_name;
	const whole = orderColumn.ui_type === 'number';
	const n = (r) => (r === undefined || r[name] === null || r[name] === '' ? NaN : Number(r[name]));
	const prev = rest[at - 1];
	const next = rest[at];
	const a = n(prev);
	const b = n(next);
	let value = null;
	if (Number.isFinite(a) && Number.isFinite(b)) {
		const mid = (a + b) / 2;
		const fits = whole ? b - a >= 2 : mid > a && mid < b;
		if (fits) value = whole ? Math.floor(mid) : mid;
	} else if (prev === undefined && next === undefined) {
		value = 1;
	} else if (prev === undefined && Number.isFinite(b)) {
		value = b - 1;
	} else if (next === undefined && Number.isFinite(a)) {
		value = a + 1;
	}
	if (value !== null) return [[moved, value]];
	const lineup = [...rest.slice(0, at), moved, ...rest.slice(at)];
	const writes = [];
	lineup.forEach((r, i) => {
		const v = (i + 1) * 10;
		if (r === moved) writes.unshift([r, v]);
		else if (n(r) !== v) writes.push([r, v]);
	});
	return writes;
}
