// The plan of a table's first paint that the index page's first script draws
// from (app.html): where the grid stood, its frame, one row as a pattern and
// how each cell is filled, with what the plan holds for: the person, the
// table's and its views' answers (by digest), what this browser keeps of the
// table's layout, the window's size and the first page's address. The script
// draws the rows of its early read of that page only when all of these are
// the same again, and the grid removes them once its own rows are drawn.

const PLAN_PREFIX = 'oxvane-start-plan-';
const planKey = (/** @type {string} */ tableId) => `${PLAN_PREFIX}${tableId}`;
const ROWS_ID = 'oxvane-start-rows';
// The tables whose plans are kept, the one kept last first. Its name begins
// with "oxvane-start-plan", which no table's layout digest counts, but not
// with a plan's prefix.
const RECENT_KEY = 'oxvane-start-plans';
/** How many tables keep a plan (10-20 KB each): those whose plan was kept last. */
export const KEPT_PLANS = 20;

/** FNV-1a over UTF-16 units, as hex: the same as digest() of the index page's first script. */
export function digest(/** @type {string} */ text) {
	let h = 0x811c9dc5;
	for (let i = 0; i < text.length; i++) {
		h ^= text.charCodeAt(i);
		h = Math.imul(h, 0x01000193) >>> 0;
	}
	return h.toString(16);
}

/**
 * What the storage keeps of a table's layout (its last view, widths and
 * columns per view): every "oxvane-" entry naming the table except the first
 * page's address and the plans, in the order of their keys.
 * @param {Storage} storage
 * @param {string} tableId
 */
export function layoutDigest(storage, tableId) {
	const keys = [];
	for (let i = 0; i < storage.length; i++) {
		const k = storage.key(i) ?? '';
		if (k.startsWith('oxvane-') && k.includes(tableId) && !k.startsWith('oxvane-first-page') && !k.startsWith('oxvane-start-plan')) keys.push(k);
	}
	keys.sort();
	return digest(keys.map((k) => `${k}=${storage.getItem(k)}`).join('\n'));
}

/** Removes the rows the first script drew, and keeps it from drawing them later. */
export function dropStartRows() {
	/** @type {any} */ (globalThis).__oxvaneStartDone = true;
	globalThis.document?.getElementById(ROWS_ID)?.remove();
}

/** Forgets a table's plan: what it was made for no longer holds. */
export function forgetStartPlan(/** @type {string} */ tableId) {
	try {
		localStorage.removeItem(planKey(tableId));
		keepRecent(localStorage, readRecent(localStorage).filter((id) => id !== tableId));
	} catch {
		// Nothing kept, nothing to forget.
	}
}

/** The tables in the list of kept plans, the one kept last first. */
function readRecent(/** @type {Storage} */ storage) {
	try {
		const list = JSON.parse(storage.getItem(RECENT_KEY) ?? '[]');
		return Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
	} catch {
		return [];
	}
}

function keepRecent(/** @type {Storage} */ storage, /** @type {string[]} */ ids) {
	if (ids.length) storage.setItem(RECENT_KEY, JSON.stringify(ids));
	else storage.removeItem(RECENT_KEY);
}

/**
 * Makes room for the plan of `tableId`, about to be kept: the plans of all
 * but the `keep` - 1 other tables kept last go, those the list does not name
 * (kept before there was one, or by another tab that lost its write) after
 * the named ones. Returns the list with `tableId` first, to be written once
 * its plan is in.
 * @param {Storage} storage
 * @param {string} tableId
 * @param {number} [keep]
 */
export function prunePlans(storage, tableId, keep = KEPT_PLANS) {
	const named = readRecent(storage);
	const stored = [];
	for (let i = 0; i < storage.length; i++) {
		const k = storage.key(i) ?? '';
		if (k.startsWith(PLAN_PREFIX)) stored.push(k.slice(PLAN_PREFIX.length));
	}
	const have = new Set(stored);
	const order = [...new Set([tableId, ...named.filter((id) => have.has(id)), ...stored.sort()])];
	for (const id of order.slice(keep)) storage.removeItem(planKey(id));
	return order.slice(0, keep);
}

/**
 * The grid's frame and first row as the first script draws them: the markup
 * without ids, focus or the grid's role; the frame's rows left empty, the
 * row's cells emptied and without what marks the first row alone.
 * @param {HTMLElement} scroller the grid's scrolling element
 */
export function gridPattern(scroller) {
	const root = /** @type {HTMLElement} */ (scroller.closest('.oxgrid'));
	const frame = document.createElement('div');
	frame.className = root.className;
	const copy = /** @type {HTMLElement} */ (scroller.cloneNode(true));
	frame.append(copy);
	const first = scroller.querySelector('.rows > .row[aria-rowindex="2"]');
	if (!first) return null;
	const row = /** @type {HTMLElement} */ (first.cloneNode(true));
	copy.querySelector('.rows')?.replaceChildren();
	for (const el of [copy, row]) {
		for (const x of [el, ...el.querySelectorAll('*')]) {
			x.removeAttribute('id');
			x.removeAttribute('tabindex');
			x.removeAttribute('aria-activedescendant');
		}
	}
	copy.removeAttribute('role');
	for (const x of copy.querySelectorAll('.foot .gutter, .foot .sum')) x.textContent = '';
	// What belongs to this row alone: its group's label, the selection, an edit.
	row.classList.remove('band', 'picked', 'lifted');
	for (const x of row.querySelectorAll('.group')) x.textContent = '';
	for (const x of row.querySelectorAll('[aria-checked]')) x.setAttribute('aria-checked', 'false');
	for (const cell of row.querySelectorAll('.cell')) {
		cell.classList.remove('active', 'sel', 'saving', 'failed', 'editing', 'drop');
		cell.removeAttribute('aria-invalid');
		cell.removeAttribute('title');
		cell.setAttribute('aria-selected', 'false');
		cell.textContent = '';
	}
	return { frame: frame.outerHTML, row: row.outerHTML, cells: row.querySelectorAll('.cell').length };
}

/**
 * Keeps the plan of a table's first paint.
 * @param {{ tableId: string, user: string, path: string, table: string, views: string,
 *   scroller: HTMLElement, rowHeight: number, cells: ({name: string, fk?: boolean, formula?: boolean} | null)[] }} p
 *   `path` the first page's address below /api/v1, `table` and `views` the digests of
 *   the answers the page was built from, `cells` how each cell of a row is filled
 *   (null: left to the grid)
 */
export function keepStartPlan(p) {
	const pattern = gridPattern(p.scroller);
	if (!pattern) return;
	const r = p.scroller.getBoundingClientRect();
	const plan = {
		v: 1,
		user: p.user,
		path: p.path,
		table: p.table,
		views: p.views,
		width: innerWidth,
		height: innerHeight,
		layout: layoutDigest(localStorage, p.tableId),
		box: [r.left, r.top, r.width, r.height].map((x) => Math.round(x)),
		rowHeight: p.rowHeight,
		frame: pattern.frame,
		row: pattern.row,
		cells: p.cells.slice(0, pattern.cells)
	};
	try {
		storePlan(localStorage, p.tableId, JSON.stringify(plan));
	} catch {
		// A closed storage keeps nothing.
	}
}

/**
 * Keeps a table's plan (its JSON text) among the plans of the tables kept
 * last, at most `keep` of them.
 * @param {Storage} storage
 * @param {string} tableId
 * @param {string} text
 * @param {number} [keep]
 */
export function storePlan(storage, tableId, text, keep = KEPT_PLANS) {
	const recent = prunePlans(storage, tableId, keep);
	try {
		storage.setItem(planKey(tableId), text);
	} catch {
		// A full storage only costs the early rows next time; the plan
		// before this one no longer holds either.
		storage.removeItem(planKey(tableId));
		recent.shift();
	}
	keepRecent(storage, recent);
}
