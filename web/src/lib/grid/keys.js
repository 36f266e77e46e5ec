// The grid's keyboard: what a key pressed on the grid (not in an editor) asks
// for, from the grid's state alone. The grid carries the action out; keeping
// the map pure lets every key be checked without a browser.

/**
 * @typedef {{r: number, c: number}} Cell
 * @typedef {{active: Cell, rows: number, columns: number, pageRows: number,
 *   column: {ui_type?: string} | null, toggles: boolean}} KeyState
 *   `rows` and `columns` are the grid's counts, `pageRows` the rows a page
 *   holds, `column` the active column, `toggles` whether its cell takes Space
 *   as a switch (an editable boolean)
 * @typedef {{type: 'move', r: number, c: number, extend: boolean}
 *   | {type: 'undo' | 'redo' | 'edit' | 'open' | 'escape' | 'pick' | 'toggle' | 'clear'}
 *   | {type: 'type', text: string}} KeyAction
 */

/**
 * @param {KeyState} s
 * @param {{key: string, shiftKey?: boolean, ctrlKey?: boolean, metaKey?: boolean, altKey?: boolean}} e
 * @returns {KeyAction | null} null for a key the grid leaves to the browser
 */
export function keyAction(s, e) {
	const mod = !!(e.ctrlKey || e.metaKey);
	const shift = !!e.shiftKey;
	const { r, c } = s.active;
	const lastRow = s.rows - 1;
	const lastCol = s.columns - 1;
	const move = (row, col, extend = shift) => ({ type: 'move', r: row, c: col, extend });
	if (mod && (e.key === 'z' || e.key === 'Z' || e.key === 'y')) return { type: e.key === 'y' || shift ? 'redo' : 'undo' };
	switch (e.key) {
		case 'ArrowDown':
			return move(mod ? lastRow : r + 1, c);
		case 'ArrowUp':
			return move(mod ? 0 : r - 1, c);
		case 'ArrowRight':
			return move(r, mod ? lastCol : c + 1);
		case 'ArrowLeft':
			return move(r, mod ? 0 : c - 1);
		case 'PageDown':
			return move(r + s.pageRows, c);
		case 'PageUp':
			return move(r - s.pageRows, c);
		case 'Home':
			return move(mod ? 0 : r, 0);
		case 'End':
			return move(mod ? lastRow : r, lastCol);
		case 'Tab':
			// Past the last cell (or before the first) the focus leaves the grid.
			if (shift ? c === 0 && r === 0 : c === lastCol && r === lastRow) return null;
			if (shift) return move(c === 0 ? r - 1 : r, c === 0 ? lastCol : c - 1, false);
			return move(c === lastCol ? r + 1 : r, c === lastCol ? 0 : c + 1, false);
		case 'Enter':
			return { type: shift ? 'open' : 'edit' };
		case 'F2':
			return { type: 'edit' };
		case 'Escape':
			return { type: 'escape' };
		case ' ':
			// Shift+Space picks the records of the selected rows.
			if (shift) return { type: 'pick' };
			return s.toggles ? { type: 'toggle' } : null;
		case 'Delete':
		case 'Backspace':
			return { type: 'clear' };
	}
	// A printable key starts typing into the cell; dates open with their picker.
	const typed = e.key.length === 1 && !mod && !e.altKey;
	const t = s.column?.ui_type;
	if (typed && s.column && t !== 'boolean' && t !== 'date' && t !== 'datetime') return { type: 'type', text: e.key };
	return null;
}
