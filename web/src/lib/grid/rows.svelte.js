// The rows of a table as the grid sees them: a sparse window over the record
// list, read page by page as the visible range moves (what each page asks for:
// pages.js).
import { stringifyJSON } from '$lib/api/json.js';
import { listRecords, recordsPath } from '$lib/api/tables.js';
import { takeFirstPage } from './firstpage.js';
import { PAGE_SIZE, pageParams } from './pages.js';

export { PAGE_SIZE };
// Pages kept in memory; the furthest from the visible range go first.
const MAX_PAGES = 60;

export class RowSource {
	total = $state(0);
	loaded = $state(false);
	error = $state('');
	/** @type {{count: number, values: any[]}[] | null} */
	groupCounts = $state(null);
	summary = $state({});
	/** Bumped whenever a page arrives or a row changes, so cells re-read. */
	version = $state(0);
	/** Bumped when the query changes: other rows from then on. */
	queryVersion = $state(0);

	/** @type {Map<number, any[]>} */
	#pages = new Map();
	/** @type {Map<number, AbortController>} */
	#inflight = new Map();
	#generation = 0;
	#lastFrom = 0;
	/** @type {Map<number, Promise<void>>} */
	#inflightPromise = new Map();
	#started = false;
	#tableId;
	/** @type {{sort: string[], where: object | null, groupBy: string[], summary: Record<string, string>}} */
	#query = { sort: [], where: null, groupBy: [], summary: {} };

	#pk;

	/** @param {string} tableId @param {string | null} pk the key column's effective name */
	constructor(tableId, pk) {
		this.#tableId = tableId;
		this.#pk = pk;
	}

	/** The address below /api/v1 of the query's first page. */
	get firstPath() {
		return recordsPath(this.#tableId, pageParams(this.#query, this.#pk, 0, true));
	}

	/** Starts over with a new query; the first page is read at once. */
	setQuery(query) {
		// The page asks again whenever its settings change; the same query twice
		// keeps what is read or on its way.
		if (this.#started && stringifyJSON(query) === stringifyJSON(this.#query)) return;
		this.#started = true;
		this.#query = query;
		this.queryVersion++;
		this.reset();
	}

	reset() {
		this.#generation++;
		for (const c of this.#inflight.values()) c.abort();
		this.#inflight.clear();
		this.#inflightPromise.clear();
		this.#pages.clear();
		this.version++;
		return this.#load(0, true);
	}

	/** The record at a row index, or undefined while its page is not there. */
	row(index) {
		return this.#pages.get(Math.floor(index / PAGE_SIZE))?.[index % PAGE_SIZE];
	}

	/**
	 * Reads the pages that hold rows [from, to), and unless `ahead` is false
	 * the page beyond them in the direction of travel, so that a fast scroll
	 * finds its rows already there.
	 */
	ensure(from, to, ahead = true) {
		if (!this.loaded) return;
		const down = from >= this.#lastFrom;
		this.#lastFrom = from;
		const reach = ahead ? PAGE_SIZE : 0;
		const first = Math.max(0, down ? from : from - reach);
		const last = Math.min(down ? to + reach : to, this.total) - 1;
		const firstPage = Math.floor(first / PAGE_SIZE);
		// The rows in view first, then the one ahead.
		const wanted = [];
		for (let p = Math.floor(Math.max(0, from) / PAGE_SIZE); p <= Math.floor((Math.min(to, this.total) - 1) / PAGE_SIZE); p++) wanted.push(p);
		for (let p = firstPage; p <= Math.floor(last / PAGE_SIZE); p++) if (!wanted.includes(p)) wanted.push(p);
		for (const p of wanted) {
			if (!this.#pages.has(p) && !this.#inflight.has(p)) this.#load(p, false);
		}
		this.#evict(Math.floor(Math.max(0, from) / PAGE_SIZE));
	}

	/** Resolves once rows [from, to) are read (or reading them failed). */
	async rowsAt(from, to) {
		for (let tries = 0; tries < 3; tries++) {
			const last = Math.min(to, this.total) - 1;
			const missing = [];
			for (let p = Math.floor(Math.max(0, from) / PAGE_SIZE); p <= Math.floor(last / PAGE_SIZE); p++) {
				if (!this.#pages.has(p)) missing.push(this.#inflightPromise.get(p) ?? this.#load(p, false));
			}
			if (!missing.length) return true;
			await Promise.all(missing);
		}
		return false;
	}

	/** The row index of a loaded record by its key, or -1. */
	indexOf(key) {
		for (const [p, records] of this.#pages) {
			const i = records.findIndex((r) => r?.[this.#pk] === key);
			if (i >= 0) return p * PAGE_SIZE + i;
		}
		return -1;
	}

	/** Replaces a row after a write, keeping the computed values the write answer lacks. */
	update(index, record) {
		const page = this.#pages.get(Math.floor(index / PAGE_SIZE));
		if (!page) return;
		page[index % PAGE_SIZE] = { ...page[index % PAGE_SIZE], ...record };
		this.version++;
	}

	#evict(centre) {
		if (this.#pages.size <= MAX_PAGES) return;
		const far = [...this.#pages.keys()].sort((a, b) => Math.abs(b - centre) - Math.abs(a - centre));
		for (const p of far.slice(0, this.#pages.size - MAX_PAGES)) this.#pages.delete(p);
	}

	#load(page, first) {
		const promise = this.#read(page, first).finally(() => {
			if (this.#inflightPromise.get(page) === promise) this.#inflightPromise.delete(page);
		});
		this.#inflightPromise.set(page, promise);
		return promise;
	}

	async #read(page, first) {
		const generation = this.#generation;
		const controller = new AbortController();
		this.#inflight.set(page, controller);
		const params = pageParams(this.#query, this.#pk, page, first);
		// The page a table opens on may be on its way already (firstpage.js).
		const result = await ((first && page === 0 && takeFirstPage(this.#tableId, params)) || listRecords(this.#tableId, params, controller.signal));
		if (generation !== this.#generation) return;
		this.#inflight.delete(page);
		if (!result.ok) {
			if (result.error.code !== 'network_error' || !controller.signal.aborted) this.error = result.error.message;
			return;
		}
		this.error = '';
		this.#pages.set(page, result.data.records);
		this.total = result.data.pageInfo.totalRows;
		if (first) {
			this.groupCounts = result.data.groupCounts;
			this.summary = result.data.summary ?? {};
			this.loaded = true;
		}
		this.version++;
	}
}
