// Copying a range of cells out as tab-separated text and planning what a
// pasted block writes. Pure: the grid hands in its rows and its checks.
import { plainText } from './format.js';
import { parseTSV, tsvField } from './tsv.js';

/**
 * @typedef {{r0: number, r1: number, c0: number, c1: number}} Range
 */

/**
 * The text of a range of cells, a row per line; rows not read yet copy as empty cells.
 * @param {Range} range
 * @param {(r: number) => any} rowAt the record at a row index, or undefined
 * @param {any[]} columns
 * @param {(rec: any, column: any) => unknown} valueOf what a cell shows
 */
export function copyText(range, rowAt, columns, valueOf) {
	const lines = [];
	for (let r = range.r0; r <= range.r1; r++) {
		const rec = rowAt(r);
		const cells = [];
		for (let c = range.c0; c <= range.c1; c++) cells.push(rec ? tsvField(plainText(valueOf(rec, columns[c]))) : '');
		lines.push(cells.join('\t'));
	}
	return lines.join('\n');
}

/**
 * Where pasted text lands: its block of cells with the top left corner at the
 * selection's; one value pasted over a range fills the whole range. Rows past
 * the last record, or past `maxRows`, are cut.
 * @param {string} text
 * @param {Range} range
 * @param {number} total the grid's rows
 * @param {number} maxRows
 * @returns {{block: string[][], last: number, cut: number} | null} null for nothing to paste
 */
export function pasteBlock(text, range, total, maxRows) {
	let block = parseTSV(text);
	if (!block.length) return null;
	const { r0, r1, c0, c1 } = range;
	if (block.length === 1 && block[0].length === 1 && (r1 > r0 || c1 > c0)) {
		block = Array.from({ length: r1 - r0 + 1 }, () => Array.from({ length: c1 - c0 + 1 }, () => block[0][0]));
	}
	const last = Math.min(total, r0 + Math.min(block.length, maxRows)) - 1;
	return { block, last, cut: block.length - (last - r0 + 1) };
}

/**
 * The writes of a pasted block, by record key. A cell on a column that takes
 * no writes is skipped and counted; a value its column refuses is reported and
 * not written; a value equal to the cell's is left alone.
 * @param {{block: string[][], last: number}} paste
 * @param {{r: number, c: number}} at the top left cell
 * @param {{rowAt: (r: number) => any, columns: any[], pk: string, editable: (column: any) => boolean,
 *   check: (column: any, text: string) => {ok: boolean, value?: any, message?: string},
 *   valueOf: (rec: any, column: any) => unknown, same: (a: unknown, b: unknown) => boolean}} grid
 * @returns {{byRow: Map<unknown, {column: string, value: any, before: any}[]>, refused: {r: number, c: number, text: string, message: string}[], skipped: number}}
 */
export function pasteChanges(paste, at, grid) {
	const byRow = new Map();
	const refused = [];
	let skipped = 0;
	for (let i = 0; i + at.r <= paste.last; i++) {
		const rec = grid.rowAt(at.r + i);
		if (!rec) continue;
		const changes = [];
		paste.block[i].forEach((text, j) => {
			const c = at.c + j;
			const column = grid.columns[c];
			if (!column) return;
			if (!grid.editable(column)) {
				skipped++;
				return;
			}
			const parsed = grid.check(column, text);
			if (!parsed.ok) {
				refused.push({ r: at.r + i, c, text, message: parsed.message ?? '' });
				return;
			}
			if (!grid.same(grid.valueOf(rec, column), parsed.value)) changes.push({ column: column.effective_name, value: parsed.value, before: rec[column.effective_name] ?? null });
		});
		if (changes.length) byRow.set(rec[grid.pk], changes);
	}
	return { byRow, refused, skipped };
}

/** The notice after a paste: what was left out, and why. */
export function pasteNotice(cut, skipped) {
	const notes = [];
	if (cut > 0) notes.push(`${cut} pasted ${cut === 1 ? 'row lies' : 'rows lie'} past the last record and ${cut === 1 ? 'was' : 'were'} left out`);
	if (skipped) notes.push(`${skipped} ${skipped === 1 ? 'cell falls' : 'cells fall'} on computed or read-only columns and ${skipped === 1 ? 'was' : 'were'} left out`);
	return notes.length ? `${notes.join('; ')}.` : '';
}
