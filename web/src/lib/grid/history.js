// Undo and redo of cell edits. One step is one user action (an edit, a paste,
// clearing a range) and holds each cell's value before and after; undoing
// writes the old values back through the record API.

export const HISTORY_LIMIT = 100;

/**
 * @typedef {{pk: any, column: string, before: any, after: any}} CellChange
 */

export class EditHistory {
	/** @type {CellChange[][]} */
	#done = [];
	/** @type {CellChange[][]} */
	#undone = [];
	#limit;

	constructor(limit = HISTORY_LIMIT) {
		this.#limit = limit;
	}

	get canUndo() {
		return this.#done.length > 0;
	}

	get canRedo() {
		return this.#undone.length > 0;
	}

	get size() {
		return this.#done.length;
	}

	/** A new action; whatever was undone before cannot be redone any more. */
	record(changes) {
		if (!changes.length) return;
		this.#done.push(changes);
		if (this.#done.length > this.#limit) this.#done.shift();
		this.#undone = [];
	}

	/** The step to undo: each cell goes back to `before`. Null when none. */
	undo() {
		const step = this.#done.pop();
		if (!step) return null;
		this.#undone.push(step);
		return step.map((c) => ({ pk: c.pk, column: c.column, value: c.before, expect: c.after }));
	}

	redo() {
		const step = this.#undone.pop();
		if (!step) return null;
		this.#done.push(step);
		return step.map((c) => ({ pk: c.pk, column: c.column, value: c.after, expect: c.before }));
	}

	/** Puts a step back where it came from when writing it failed. */
	restoreUndo() {
		const step = this.#undone.pop();
		if (step) this.#done.push(step);
	}

	restoreRedo() {
		const step = this.#done.pop();
		if (step) this.#undone.push(step);
	}

	clear() {
		this.#done = [];
		this.#undone = [];
	}
}
