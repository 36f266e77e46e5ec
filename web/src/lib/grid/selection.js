// The grid's selection: the active cell, the other corner of a selected range
// (the anchor, null for a single cell), and the records picked in the row
// numbers. Pure: each step gives the next selection.

/**
 * @typedef {{r: number, c: number}} Cell
 * @typedef {{active: Cell, anchor: Cell | null}} Selection
 */

/** The selected range, its corners ordered. */
export function selectionRange(/** @type {Selection} */ { active, anchor }) {
	return {
		r0: anchor ? Math.min(anchor.r, active.r) : active.r,
		r1: anchor ? Math.max(anchor.r, active.r) : active.r,
		c0: anchor ? Math.min(anchor.c, active.c) : active.c,
		c1: anchor ? Math.max(anchor.c, active.c) : active.c
	};
}

/**
 * The selection after moving the active cell to (r, c), kept inside the grid;
 * `extend` keeps (or sets) the anchor, so that the range grows.
 * @param {Selection} sel
 * @param {number} rows @param {number} columns the grid's counts
 * @returns {Selection}
 */
export function moveSelection(sel, r, c, rows, columns, extend = false) {
	const anchor = extend ? (sel.anchor ?? { ...sel.active }) : null;
	return { active: { r: Math.max(0, Math.min(rows - 1, r)), c: Math.max(0, Math.min(columns - 1, c)) }, anchor };
}

/**
 * The keys to pick or unpick when the row numbers are clicked: the one record,
 * or with Shift every loaded record from the last clicked row to this one. All
 * of them take the state the clicked record changes to.
 * @param {Set<unknown>} picked the keys picked now
 * @param {number | null} from the row clicked last
 * @param {number} to the row clicked
 * @param {boolean} shift
 * @param {(r: number) => unknown} keyAt the key of the record at a row, undefined while not read
 * @returns {{on: boolean, keys: unknown[]}}
 */
export function pickRows(picked, from, to, shift, keyAt) {
	const on = !picked.has(keyAt(to));
	if (!shift || from === null) return { on, keys: [keyAt(to)] };
	const keys = [];
	for (let r = Math.min(from, to); r <= Math.max(from, to); r++) {
		const key = keyAt(r);
		if (key !== undefined) keys.push(key);
	}
	return { on, keys };
}
