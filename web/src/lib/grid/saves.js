// The grid's writes: cell changes saved record by record, shown while they are
// on their way, kept with the server's reason when refused, and recorded as
// undo steps once written. Undo and redo replay a step through the same
// writes. Free of the framework, so that the order of writes, answers and
// steps can be checked without a browser; the grid hands in a reactive map for
// `pending` and the calls to the API.
import { EditHistory } from './history.js';

/** The key of a cell among the pending edits. */
export const cellKey = (pkValue, name) => `${pkValue}\u0000${name}`;

/**
 * @typedef {{ok: boolean, data?: any, error?: {message: string}}} Result
 * @typedef {{column: string, value: any, before?: any}} Change
 * @typedef {{value: any, error: string, saving: boolean, column: string, pkValue: unknown, local?: boolean, r?: number}} Pending
 */

export class SaveQueue {
	/** @type {Map<string, Pending>} edits on their way or refused, by `cellKey` */
	pending;
	#history = new EditHistory();
	/** @type {Set<Promise<unknown>>} */
	#writing = new Set();
	#io;

	/**
	 * @param {{
	 *   pending?: Map<string, Pending>,
	 *   write: (pkValue: unknown, fields: Record<string, any>) => Promise<Result>,
	 *   reread?: (pkValue: unknown) => Promise<Result> | null,
	 *   place: (pkValue: unknown, record: any) => void,
	 *   wire?: (column: string, value: any) => any,
	 *   onChange?: () => void
	 * }} io `reread` reads a record again after its write (null when the write's
	 *   answer is all the grid shows); `place` puts a saved record into the rows;
	 *   `wire` turns a value into what a write takes; `onChange` hears of every
	 *   change of the undo steps
	 */
	constructor(io) {
		this.pending = io.pending ?? new Map();
		this.#io = io;
	}

	get canUndo() {
		return this.#history.canUndo;
	}
	get canRedo() {
		return this.#history.canRedo;
	}

	/**
	 * Writes the fields of one record; the new values show while they are saved.
	 * @param {unknown} pkValue
	 * @param {Change[]} changes
	 * @returns {Promise<boolean>} whether it was written
	 */
	async writeRow(pkValue, changes) {
		const mark = (ch, error, saving) => this.pending.set(cellKey(pkValue, ch.column), { value: ch.value, error, saving, column: ch.column, pkValue });
		for (const ch of changes) mark(ch, '', true);
		const wire = this.#io.wire ?? ((_c, v) => v);
		const fields = Object.fromEntries(changes.map((ch) => [ch.column, wire(ch.column, ch.value)]));
		const result = await this.#io.write(pkValue, fields);
		if (!result.ok) {
			// Kept, with the server's reason, until it is saved or discarded.
			for (const ch of changes) mark(ch, result.error?.message ?? '', false);
			return false;
		}
		// A write answers the stored columns only; labels and computed values
		// that may depend on them are read again.
		let fresh = result.data;
		const again = await this.#io.reread?.(pkValue);
		if (again?.ok) fresh = again.data;
		for (const ch of changes) this.pending.delete(cellKey(pkValue, ch.column));
		// The row may have moved or gone from the cache meanwhile; it is found by key.
		this.#io.place(pkValue, fresh);
		return true;
	}

	/** Resolves once every action under way is written. */
	async settled() {
		while (this.#writing.size) await Promise.all(this.#writing);
	}

	/**
	 * One user action over cells, written row by row and kept as one undo step
	 * with the changes that were written. A step is kept once its writes are
	 * done, so undo and redo wait for actions under way first: Ctrl+Z pressed
	 * while a paste is still saving takes the paste back.
	 * @param {Map<unknown, Change[]>} byRow
	 */
	async apply(byRow) {
		const done = [];
		const work = Promise.all(
			[...byRow].map(async ([pkValue, changes]) => {
				if (await this.writeRow(pkValue, changes)) for (const ch of changes) done.push({ pk: pkValue, column: ch.column, before: ch.before, after: ch.value });
			})
		);
		this.#writing.add(work);
		try {
			await work;
		} finally {
			this.#writing.delete(work);
		}
		this.#history.record(done);
		this.#io.onChange?.();
	}

	/** @returns {Promise<boolean | null>} false when some cells could not be changed back, null with no step to undo */
	async undo() {
		await this.settled();
		return this.#replay(this.#history.undo(), () => this.#history.restoreUndo());
	}

	/** @returns {Promise<boolean | null>} false when some cells could not be changed again, null with no step to redo */
	async redo() {
		await this.settled();
		return this.#replay(this.#history.redo(), () => this.#history.restoreRedo());
	}

	/** Forgets the undo steps (their records may be gone). */
	clearHistory() {
		this.#history.clear();
		this.#io.onChange?.();
	}

	async #replay(step, onFail) {
		if (!step) return null;
		const byRow = new Map();
		for (const ch of step) {
			if (!byRow.has(ch.pk)) byRow.set(ch.pk, []);
			byRow.get(ch.pk).push({ column: ch.column, value: ch.value });
		}
		const results = await Promise.all([...byRow].map(([key, changes]) => this.writeRow(key, changes)));
		const ok = results.every(Boolean);
		if (!ok) onFail();
		this.#io.onChange?.();
		return ok;
	}
}
