// <oxvane-calendar>: a view's records on a month calendar, by the start date
// and, when the view names one, the end date (an entry then covers every day
// from start to end). Only the records that touch the weeks shown are read:
// the view's filter is joined with the date range.

const TAG = 'oxvane-calendar';
const PAGE = 1000;
const MAX_ENTRIES = 5000;
const DAY_MS = 86400000;
const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; height: 100%; color: var(--text, #1c2330); font: inherit; }
.wrap { display: flex; flex-direction: column; height: 100%; padding: 0.75rem; gap: 0.5rem; box-sizing: border-box; }
.bar { display: flex; gap: 0.5rem; align-items: center; }
.bar h2 { font-size: 1.05rem; margin: 0 0.5rem 0 0; min-width: 10rem; }
button { font: inherit; padding: 0.2rem 0.65rem; border: 1px solid var(--border, #d8dde5); border-radius: 6px; background: var(--surface, #fff); color: inherit; cursor: pointer; }
.month { flex: 1; display: grid; grid-template-columns: repeat(7, minmax(0, 1fr)); grid-template-rows: auto; grid-auto-rows: minmax(5.5rem, 1fr); border-left: 1px solid var(--border, #d8dde5); border-top: 1px solid var(--border, #d8dde5); min-height: 0; }
.head { font-size: 0.8rem; font-weight: 600; color: var(--muted, #5d6778); padding: 0.2rem 0.4rem; border-right: 1px solid var(--border, #d8dde5); border-bottom: 1px solid var(--border, #d8dde5); }
.week { display: contents; }
.day { border-right: 1px solid var(--border, #d8dde5); border-bottom: 1px solid var(--border, #d8dde5); padding: 0.15rem 0.25rem; overflow: hidden auto; min-width: 0; }
.day.other { background: var(--bg, #f6f7f9); }
.day.other .num { color: var(--muted, #5d6778); }
.num { font-size: 0.8rem; font-weight: 600; }
.day.today .num { background: var(--accent, #2f6fdf); color: var(--accent-text, #fff); border-radius: 999px; padding: 0 0.4rem; }
.entries { list-style: none; margin: 0.1rem 0 0; padding: 0; display: flex; flex-direction: column; gap: 2px; }
.entry { font-size: 0.78rem; padding: 0 0.35rem; border-radius: 4px; background: color-mix(in srgb, var(--accent, #2f6fdf) 18%, transparent); border-left: 3px solid var(--accent, #2f6fdf); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; cursor: pointer; }
.entry.cont { border-left-style: dotted; }
.entry:focus-visible { outline: 2px solid var(--accent, #2f6fdf); }
.time { color: var(--muted, #5d6778); margin-right: 0.25rem; }
.note { margin: 0; color: var(--muted, #5d6778); font-size: 0.85rem; }
.error { padding: 0.4rem 0.6rem; border-radius: 6px; background: var(--danger-bg, #fdecec); color: var(--danger-text, #9b1c1c); }
`);

function text(value) {
	if (value === null || value === undefined) return '';
	if (Array.isArray(value)) return value.map(text).join(', ');
	if (typeof value === 'object') {
		for (const k of ['display_value', 'display', 'label', 'name', 'id']) {
			if (value[k] !== undefined && value[k] !== null) return String(value[k]);
		}
		return JSON.stringify(value);
	}
	if (typeof value === 'boolean') return value ? 'Yes' : 'No';
	return String(value);
}

function el(tag, attrs = {}, ...children) {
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

// Calendar days are counted as UTC day numbers of the local date, so no zone
// offset or daylight-saving change moves an entry to another day.
const dayNumber = (y, m, d) => Math.floor(Date.UTC(y, m, d) / DAY_MS);
const dayDate = (n) => new Date(n * DAY_MS);
const isoDay = (n) => dayDate(n).toISOString().slice(0, 10);

/**
 * The local calendar day and time of a date or date-time value: a date's own
 * day; a time with a zone (as the servers send them) in this browser's zone;
 * a time without one as it is written.
 * @returns {{day: number, time: string} | null}
 */
function when(value, withTime) {
	if (value === null || value === undefined || value === '') return null;
	const s = String(value);
	const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?\s*(Z|[+-]\d{2}:?\d{2})?)?/i.exec(s);
	if (!m) return null;
	if (m[4] === undefined || !withTime) return { day: dayNumber(+m[1], +m[2] - 1, +m[3]), time: '' };
	if (m[6]) {
		const t = new Date(s.replace(' ', 'T'));
		if (Number.isNaN(t.getTime())) return null;
		const pad = (n) => String(n).padStart(2, '0');
		return { day: dayNumber(t.getFullYear(), t.getMonth(), t.getDate()), time: `${pad(t.getHours())}:${pad(t.getMinutes())}` };
	}
	return { day: dayNumber(+m[1], +m[2] - 1, +m[3]), time: `${m[4]}:${m[5]}` };
}

class CalendarView extends HTMLElement {
	#root;
	#abort = null;
	#year;
	#month;
	#entries = [];
	#total = 0;
	#shown = 0;
	#error = '';

	constructor() {
		super();
		this.#root = this.attachShadow({ mode: 'open' });
		this.#root.adoptedStyleSheets = [sheet];
		const now = new Date();
		this.#year = now.getFullYear();
		this.#month = now.getMonth();
	}

	connectedCallback() {
		this.refresh();
	}

	disconnectedCallback() {
		this.#abort?.abort();
	}

	#col(key) {
		const id = this.view?.module_config?.[key];
		return id ? (this.table.columns.find((c) => c.id === id) ?? null) : null;
	}

	/** The first and last day shown: whole weeks, Monday first, around the month. */
	#range() {
		const first = dayNumber(this.#year, this.#month, 1);
		const last = dayNumber(this.#year, this.#month + 1, 0);
		const lead = (dayDate(first).getUTCDay() + 6) % 7;
		const trail = 6 - ((dayDate(last).getUTCDay() + 6) % 7);
		return [first - lead, last + trail];
	}

	#go(months) {
		const d = new Date(Date.UTC(this.#year, this.#month + months, 1));
		this.#year = d.getUTCFullYear();
		this.#month = d.getUTCMonth();
		this.refresh();
	}

	#today() {
		const now = new Date();
		this.#year = now.getFullYear();
		this.#month = now.getMonth();
		this.refresh();
	}

	/** Reads the records of the weeks shown and redraws the month. */
	async refresh() {
		this.#abort?.abort();
		const abort = new AbortController();
		this.#abort = abort;
		const start = this.#col('start_column_id');
		const end = this.#col('end_column_id');
		if (!start) {
			this.#error = 'This view has no start date column; choose one in the view settings.';
			this.#entries = [];
			this.#draw();
			return;
		}
		const [from, to] = this.#range();
		// A day more on each side: a time with a zone may fall on another local day.
		const lo = isoDay(from - 1);
		const hi = isoDay(to + 2);
		const touches = end
			? {
					or: [
						{ and: [{ col: start.effective_name, op: 'gte', val: lo }, { col: start.effective_name, op: 'lt', val: hi }] },
						{ and: [{ col: start.effective_name, op: 'lt', val: hi }, { col: end.effective_name, op: 'gte', val: lo }] }
					]
				}
			: { and: [{ col: start.effective_name, op: 'gte', val: lo }, { col: start.effective_name, op: 'lt', val: hi }] };
		const own = this.view.filters && Object.keys(this.view.filters).length ? this.view.filters : null;
		const where = own ? { and: [own, touches] } : touches;
		const sort = [start.effective_name, ...(this.view.sorts ?? []).map((s) => (s.desc ? '-' : '') + s.col)];
		const records = [];
		let total = 0;
		while (records.length < MAX_ENTRIES) {
			const r = await this.host.listRecords({ limit: PAGE, offset: records.length, sort, where }, abort.signal);
			if (abort.signal.aborted) return;
			if (!r.ok) {
				this.#error = `The records could not be read: ${r.error.message}`;
				this.#entries = [];
				this.#draw();
				return;
			}
			records.push(...r.data.records);
			total = r.data.pageInfo?.totalRows ?? records.length;
			if (r.data.records.length < PAGE || records.length >= total) break;
		}
		this.#error = '';
		this.#total = total;
		this.#shown = records.length;
		this.#entries = this.#entriesOf(records, start, end);
		this.#draw();
	}

	#entriesOf(records, start, end) {
		const title = this.#col('title_column_id');
		const keys = this.table.columns.filter((c) => c.is_primary_key);
		const pk = keys.length === 1 ? keys[0].effective_name : null;
		const out = [];
		for (const rec of records) {
			const s = when(rec[start.effective_name], start.ui_type === 'datetime');
			if (!s) continue;
			const e = end ? when(rec[end.effective_name], end.ui_type === 'datetime') : null;
			const last = e && e.day >= s.day ? e.day : s.day;
			const name = text(title ? rec[title.effective_name] : pk ? rec[pk] : '') || '(untitled)';
			out.push({ rec, first: s.day, last, time: s.time, name });
		}
		return out;
	}

	#draw() {
		const [from, to] = this.#range();
		const label = new Date(Date.UTC(this.#year, this.#month, 1)).toLocaleDateString(undefined, {
			month: 'long',
			year: 'numeric',
			timeZone: 'UTC'
		});
		const prev = el('button', { type: 'button', 'aria-label': 'Previous month', text: '‹' });
		const next = el('button', { type: 'button', 'aria-label': 'Next month', text: '›' });
		const today = el('button', { type: 'button', text: 'Today' });
		prev.addEventListener('click', () => this.#go(-1));
		next.addEventListener('click', () => this.#go(1));
		today.addEventListener('click', () => this.#today());
		const parts = [el('div', { class: 'bar' }, el('h2', { text: label }), prev, next, today)];
		if (this.#error) parts.push(el('div', { class: 'error', role: 'alert', text: this.#error }));
		if (this.#total > this.#shown) {
			parts.push(el('p', { class: 'note', text: `Showing ${this.#shown.toLocaleString()} of ${this.#total.toLocaleString()} entries of these weeks.` }));
		}
		const grid = el('div', { class: 'month', role: 'grid', 'aria-label': label });
		const head = el('div', { class: 'week', role: 'row' });
		for (const w of WEEKDAYS) head.append(el('div', { class: 'head', role: 'columnheader', text: w }));
		grid.append(head);
		const now = new Date();
		const todayN = dayNumber(now.getFullYear(), now.getMonth(), now.getDate());
		const firstOfMonth = dayNumber(this.#year, this.#month, 1);
		const lastOfMonth = dayNumber(this.#year, this.#month + 1, 0);
		let row = null;
		for (let d = from; d <= to; d++) {
			if ((d - from) % 7 === 0) {
				row = el('div', { class: 'week', role: 'row' });
				grid.append(row);
			}
			const date = dayDate(d);
			const cls = ['day', d < firstOfMonth || d > lastOfMonth ? 'other' : '', d === todayN ? 'today' : ''].filter(Boolean).join(' ');
			const list = el('ul', { class: 'entries' });
			for (const e of this.#entries) {
				if (e.first > d || e.last < d) continue;
				const item = el('li', { class: e.first < d ? 'entry cont' : 'entry', tabindex: 0, title: e.name });
				if (e.time && e.first === d) item.append(el('span', { class: 'time', text: e.time }));
				item.append(document.createTextNode(e.name));
				item.addEventListener('click', () => this.host?.openRecord?.(e.rec));
				item.addEventListener('keydown', (ev) => ev.key === 'Enter' && this.host?.openRecord?.(e.rec));
				list.append(item);
			}
			const cell = el(
				'div',
				{ class: cls, role: 'gridcell', 'aria-label': date.toLocaleDateString(undefined, { dateStyle: 'full', timeZone: 'UTC' }), 'data-day': isoDay(d) },
				el('div', { class: 'num', text: String(date.getUTCDate()) }),
				list
			);
			row.append(cell);
		}
		parts.push(grid);
		this.#root.replaceChildren(el('div', { class: 'wrap' }, ...parts));
	}
}

if (!customElements.get(TAG)) customElements.define(TAG, CalendarView);
