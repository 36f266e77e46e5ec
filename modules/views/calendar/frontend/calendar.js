// <oxvane-calendar>: a view's records on a month calendar, by the start date
// and, when the view names one, the end date (an entry then covers every day
// from start to end). Only the records that touch the weeks shown are read:
// the view's filter is joined with the date range.

import { columnOf, defineView, el, LatestRead, openShadow, readRecords, singleKey } from '../../kit.js';
import { dayDate, dayNumber, entriesOf, isoDay, rangeWhere, weeksOf } from './dates.js';

const TAG = 'oxvane-calendar';
const PAGE = 1000;
const MAX_ENTRIES = 5000;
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

class CalendarView extends HTMLElement {
	#root;
	#reads = new LatestRead();
	#year;
	#month;
	#entries = [];
	#total = 0;
	#shown = 0;
	#error = '';

	constructor() {
		super();
		this.#root = openShadow(this, sheet);
		const now = new Date();
		this.#year = now.getFullYear();
		this.#month = now.getMonth();
	}

	connectedCallback() {
		this.refresh();
	}

	disconnectedCallback() {
		this.#reads.stop();
	}

	#col(key) {
		return columnOf(this.view, this.table, key);
	}

	#range() {
		return weeksOf(this.#year, this.#month);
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
		const signal = this.#reads.start();
		const start = this.#col('start_column_id');
		const end = this.#col('end_column_id');
		if (!start) {
			this.#error = 'This view has no start date column; choose one in the view settings.';
			this.#entries = [];
			this.#draw();
			return;
		}
		const [from, to] = this.#range();
		const where = rangeWhere(this.view.filters, start.effective_name, end?.effective_name, from, to);
		const sort = [start.effective_name, ...(this.view.sorts ?? []).map((s) => (s.desc ? '-' : '') + s.col)];
		const read = await readRecords(this.host, { sort, where }, { page: PAGE, max: MAX_ENTRIES }, signal);
		if (!read) return;
		if (read.error) {
			this.#error = `The records could not be read: ${read.error.message}`;
			this.#entries = [];
			this.#draw();
			return;
		}
		const { records, total } = read;
		this.#error = '';
		this.#total = total;
		this.#shown = records.length;
		this.#entries = entriesOf(records, {
			start,
			end,
			title: this.#col('title_column_id'),
			pk: singleKey(this.table.columns)?.effective_name ?? null
		});
		this.#draw();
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

defineView(TAG, CalendarView);
