// The small helpers the shipped view modules share, served by the host at
// /api/v1/view-modules/kit.js from a copy built into the executable, so a
// module can rely on it whatever view-module directory the instance runs
// with. A module's browser files are served below
// /api/v1/view-modules/{id}/frontend/, so an entry directly in frontend/
// imports this as '../../kit.js' (or by the absolute path); in this
// repository the same relative path reaches this file, which is what lets the
// modules' rules load under Node without a browser. Nothing here touches the
// document or the element registry until it is called.

// --- the element

/** Defines a view's element once; loading the module again leaves it be. */
export function defineView(tag, elementClass) {
	if (!customElements.get(tag)) customElements.define(tag, elementClass);
}

/** Opens the element's shadow root styled by `sheet` and returns it. */
export function openShadow(element, sheet) {
	const root = element.attachShadow({ mode: 'open' });
	root.adoptedStyleSheets = [sheet];
	return root;
}

/**
 * The three inputs the web interface hands a view element (`table`, `view`
 * and `host`, set one after another) and the element's load, run once a
 * microtask after any of them changed and only while the element is attached
 * with all three set, so a batch of assignments costs one load.
 */
export class ViewInputs {
	table = null;
	view = null;
	host = null;
	#element;
	#load;
	#scheduled = false;

	constructor(element, load) {
		this.#element = element;
		this.#load = load;
	}

	/** Sets one input (`name` is "table", "view" or "host") and schedules the load. */
	set(name, value) {
		this[name] = value ?? null;
		this.schedule();
	}

	get ready() {
		return this.#element.isConnected && !!this.table && !!this.view && !!this.host;
	}

	schedule() {
		if (this.#scheduled) return;
		this.#scheduled = true;
		queueMicrotask(() => {
			this.#scheduled = false;
			if (this.ready) this.#load();
		});
	}
}

/**
 * The read an element has under way: starting one aborts the one before, so
 * only the latest answer is drawn, and stop() aborts it as the element leaves
 * the page.
 */
export class LatestRead {
	#abort = null;

	/** Aborts the read before and returns the signal of the new one. */
	start() {
		this.#abort?.abort();
		this.#abort = new AbortController();
		return this.#abort.signal;
	}

	stop() {
		this.#abort?.abort();
	}
}

/**
 * An element with attributes and children. `class` sets the class name and
 * `text` the text; undefined, null and false leave an attribute out and true
 * sets it empty. Null and undefined children are skipped.
 */
export function el(tag, attrs = {}, ...children) {
	const node = document.createElement(tag);
	for (const [k, v] of Object.entries(attrs)) {
		if (v === undefined || v === null || v === false) continue;
		if (k === 'class') node.className = v;
		else if (k === 'text') node.textContent = v;
		else node.setAttribute(k, v === true ? '' : String(v));
	}
	node.append(...children.filter((c) => c !== null && c !== undefined));
	return node;
}

/** Replaces what `root` shows with one note or error ("note" or "error"); an error is an alert. */
export function showMessage(root, kind, message) {
	const box = document.createElement('div');
	box.className = kind;
	if (kind === 'error') box.setAttribute('role', 'alert');
	box.textContent = message;
	root.replaceChildren(box);
}

// --- the table and its values

/** The column a setting of the view names by ID, or null. */
export function columnOf(view, table, key) {
	const id = view?.module_config?.[key];
	return id ? (table.columns.find((c) => c.id === id) ?? null) : null;
}

/** The primary key column when the table has exactly one, else null. */
export function singleKey(columns) {
	const keys = columns.filter((c) => c.is_primary_key);
	return keys.length === 1 ? keys[0] : null;
}

/** The names under which an object value (a link, a file, a choice) carries its text, in preference order. */
export const TEXT_KEYS = ['display_value', 'display', 'label', 'name', 'id'];

/**
 * The text of a cell value as a view shows it: a list joined by commas, an
 * object by the first of `keys` it has (else as JSON), a boolean as Yes or No.
 */
export function cellText(value, keys = TEXT_KEYS) {
	if (value === null || value === undefined) return '';
	if (Array.isArray(value)) return value.map((v) => cellText(v, keys)).join(', ');
	if (typeof value === 'object') {
		for (const k of keys) {
			if (value[k] !== undefined && value[k] !== null) return String(value[k]);
		}
		return JSON.stringify(value);
	}
	if (typeof value === 'boolean') return value ? 'Yes' : 'No';
	return String(value);
}

/** A value as plain text: nothing for null, JSON for an object. */
export const plainText = (v) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

/** A column's display-format settings as an object, whether they came as one or as JSON text. */
export function formatConfig(column) {
	const c = column?.format_config;
	if (c && typeof c === 'object') return c;
	try {
		return typeof c === 'string' && c ? JSON.parse(c) : {};
	} catch {
		return {};
	}
}

// --- colours

/** The colours a label format may name. */
export const COLORS = {
	gray: '#6b7280',
	red: '#dc2626',
	orange: '#ea580c',
	amber: '#d97706',
	yellow: '#ca8a04',
	green: '#16a34a',
	teal: '#0d9488',
	blue: '#2563eb',
	indigo: '#4f46e5',
	purple: '#9333ea',
	pink: '#db2777'
};

/** A label colour name or a #rrggbb colour as CSS, else null. */
export const colorOf = (name) => COLORS[name] ?? (/^#[0-9a-f]{6}$/i.test(name ?? '') ? name : null);

// --- days

export const DAY_MS = 86400000;

/** A calendar date (month from 0) as a day number: whole days since 1970-01-01, without zones. */
export const dayNumber = (y, m, d) => Math.floor(Date.UTC(y, m, d) / DAY_MS);
/** The UTC midnight of a day number. */
export const dayDate = (n) => new Date(n * DAY_MS);

// --- reading records through the host

/** A URL path segment. */
export const seg = (v) => encodeURIComponent(String(v));

/** The record-list parameters of a view: its filters and sorts. */
export function listParams(view) {
	const where = view?.filters && Object.keys(view.filters).length ? view.filters : null;
	return { where, sort: (view?.sorts ?? []).map((s) => (s.desc ? '-' : '') + s.col) };
}

/** One page of records through the host; a refused read throws with the server's message. */
export async function recordPage(host, params, signal) {
	const r = await host.listRecords(params, signal);
	if (!r.ok) throw new Error(r.error?.message ?? 'The records could not be read.');
	return r.data;
}

/**
 * Every record of the filter `where` in the order `sort`, read `page` at a
 * time until the table has no more or at least `max` were read.
 * @returns {Promise<{records: object[], total: number} | {error: object} | null>}
 *   the records and the table's count, the host's error for a refused read,
 *   or null once `signal` aborted
 */
export async function readRecords(host, { sort, where }, { page, max }, signal) {
	const records = [];
	let total = 0;
	while (records.length < max) {
		const r = await host.listRecords({ limit: page, offset: records.length, sort, where }, signal);
		if (signal.aborted) return null;
		if (!r.ok) return { error: r.error };
		records.push(...r.data.records);
		total = r.data.pageInfo?.totalRows ?? records.length;
		if (r.data.records.length < page || records.length >= total) break;
	}
	return { records, total };
}
