// <oxvane-gantt>: a view's records as bars on a timeline from the start to the
// end date, with progress inside each bar and an arrow from each predecessor's
// end to its successor's start. Rows are grouped by the group column and, with
// a parent column, nested under their parent; records without both dates are
// listed without a bar.

import { columnOf, dayDate, dayNumber, defineView, el, LatestRead, openShadow, readRecords, singleKey } from '../../kit.js';
import { barColor, layoutRows, text } from './layout.js';

const TAG = 'oxvane-gantt';
const PAGE = 1000;
const MAX_ROWS = 5000;
const ROW = 32;
const HEAD = 44;
// Pixels per day of each zoom.
const ZOOMS = { week: 36, month: 14, quarter: 5, year: 1.6 };

const SVG = 'http://www.w3.org/2000/svg';

const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; height: 100%; color: var(--text, #1c2330); font: inherit; }
.wrap { display: flex; flex-direction: column; height: 100%; }
.bar { display: flex; gap: 0.5rem; align-items: center; padding: 0.5rem 0.75rem; }
.bar label { font-size: 0.85rem; }
select { font: inherit; padding: 0.15rem 0.4rem; }
.note { margin: 0 0.75rem 0.4rem; color: var(--muted, #5d6778); font-size: 0.85rem; }
.error { margin: 0 0.75rem 0.4rem; padding: 0.4rem 0.6rem; border-radius: 6px; background: var(--danger-bg, #fdecec); color: var(--danger-text, #9b1c1c); }
.chart { flex: 1; overflow: auto; position: relative; border-top: 1px solid var(--border, #d8dde5); }
.table { display: grid; min-width: max-content; }
.side { position: sticky; left: 0; z-index: 2; background: var(--surface, #fff); border-right: 1px solid var(--border, #d8dde5); }
.cellrow { height: ${ROW}px; display: flex; align-items: center; gap: 0.5rem; padding: 0 0.6rem; border-bottom: 1px solid var(--border, #d8dde5); font-size: 0.85rem; white-space: nowrap; box-sizing: border-box; cursor: pointer; }
.cellrow.group { font-weight: 600; background: var(--bg, #f6f7f9); cursor: default; }
.cellrow .name { overflow: hidden; text-overflow: ellipsis; flex: 1; min-width: 8rem; }
.cellrow .extra, .cellrow .days { color: var(--muted, #5d6778); overflow: hidden; text-overflow: ellipsis; }
.cellrow .extra { width: 7rem; }
.cellrow .days { width: 3.5rem; text-align: right; }
.sidehead, .timehead { height: ${HEAD}px; position: sticky; top: 0; z-index: 3; background: var(--surface, #fff); border-bottom: 1px solid var(--border, #d8dde5); box-sizing: border-box; }
.sidehead { display: flex; align-items: flex-end; gap: 0.5rem; padding: 0 0.6rem 0.3rem; font-size: 0.8rem; font-weight: 600; color: var(--muted, #5d6778); z-index: 4; left: 0; }
.sidehead .name { flex: 1; min-width: 8rem; }
.sidehead .extra { width: 7rem; }
.sidehead .days { width: 3.5rem; text-align: right; }
.time { position: relative; }
.timehead { overflow: hidden; }
.tick { position: absolute; font-size: 0.75rem; color: var(--muted, #5d6778); white-space: nowrap; overflow: hidden; border-left: 1px solid var(--border, #d8dde5); padding-left: 3px; box-sizing: border-box; }
.tick.major { top: 0; height: 50%; font-weight: 600; color: var(--text, #1c2330); }
.tick.minor { top: 50%; height: 50%; }
.lane { height: ${ROW}px; border-bottom: 1px solid var(--border, #d8dde5); box-sizing: border-box; position: relative; }
.lane.group { background: var(--bg, #f6f7f9); }
.gbar { position: absolute; top: 6px; height: ${ROW - 12}px; border-radius: 4px; overflow: hidden; cursor: pointer; background: #2563eb; opacity: 0.95; }
.gbar:focus-visible { outline: 2px solid var(--text, #1c2330); outline-offset: 1px; }
.gbar .done { position: absolute; inset: 0 auto 0 0; background: rgba(0, 0, 0, 0.28); }
.gbar .label { position: relative; color: #fff; font-size: 0.75rem; padding: 0 0.35rem; line-height: ${ROW - 12}px; white-space: nowrap; }
.today { position: absolute; top: 0; bottom: 0; width: 2px; background: var(--danger-text, #9b1c1c); opacity: 0.6; pointer-events: none; z-index: 1; }
svg.links { position: absolute; left: 0; pointer-events: none; overflow: visible; z-index: 1; }
svg.links path { fill: none; stroke: var(--muted, #5d6778); stroke-width: 1.5; }
svg.links path.head { fill: var(--muted, #5d6778); stroke: none; }
`);

function svg(tag, attrs) {
	const node = document.createElementNS(SVG, tag);
	for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
	return node;
}

class GanttChart extends HTMLElement {
	#root;
	#reads = new LatestRead();
	#rows = [];
	#total = 0;
	#shown = 0;
	#error = '';
	#zoom = null;

	constructor() {
		super();
		this.#root = openShadow(this, sheet);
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

	#cols(key) {
		const ids = (this.view?.module_config?.[key] ?? '').split(',').filter(Boolean);
		return ids.map((id) => this.table.columns.find((c) => c.id === id)).filter(Boolean);
	}

	get #pk() {
		return singleKey(this.table.columns)?.effective_name ?? null;
	}

	/** Reads every record of the view and redraws the chart. */
	async refresh() {
		const signal = this.#reads.start();
		const start = this.#col('start_column_id');
		const end = this.#col('end_column_id');
		if (!start || !end) {
			this.#error = 'This view needs a start and an end date column; choose them in the view settings.';
			this.#rows = [];
			this.#draw();
			return;
		}
		const sort = (this.view.sorts ?? []).map((s) => (s.desc ? '-' : '') + s.col);
		if (!sort.length) sort.push(start.effective_name);
		const where = this.view.filters && Object.keys(this.view.filters).length ? this.view.filters : null;
		const read = await readRecords(this.host, { sort, where }, { page: PAGE, max: MAX_ROWS }, signal);
		if (!read) return;
		if (read.error) {
			this.#error = `The records could not be read: ${read.error.message}`;
			this.#rows = [];
			this.#draw();
			return;
		}
		const { records, total } = read;
		this.#error = '';
		this.#total = total;
		this.#shown = records.length;
		this.#rows = layoutRows(records, {
			pk: this.#pk,
			start,
			end,
			title: this.#col('title_column_id'),
			group: this.#col('group_column_id'),
			parent: this.#col('parent_column_id'),
			pred: this.#col('predecessor_column_id'),
			progress: this.#col('progress_column_id')
		});
		this.#draw();
	}

	#draw() {
		const zoomField = this.#zoom ?? this.view?.module_config?.default_zoom;
		const zoom = ZOOMS[zoomField] ? zoomField : 'month';
		const ppd = ZOOMS[zoom];
		const select = el('select', { 'aria-label': 'Zoom' });
		for (const z of Object.keys(ZOOMS)) select.append(el('option', { value: z, text: z[0].toUpperCase() + z.slice(1), selected: z === zoom }));
		select.addEventListener('change', () => {
			this.#zoom = select.value;
			this.#draw();
		});
		const parts = [el('div', { class: 'bar' }, el('label', { text: 'Zoom' }), select)];
		if (this.#error) parts.push(el('div', { class: 'error', role: 'alert', text: this.#error }));
		if (this.#total > this.#shown) {
			parts.push(el('p', { class: 'note', text: `Showing the first ${this.#shown.toLocaleString()} of ${this.#total.toLocaleString()} records.` }));
		}
		const items = this.#rows.filter((r) => !r.heading);
		const dated = items.filter((r) => r.start !== null);
		const now = new Date();
		const todayN = dayNumber(now.getFullYear(), now.getMonth(), now.getDate());
		let lo = dated.length ? Math.min(...dated.map((r) => r.start)) : todayN;
		let hi = dated.length ? Math.max(...dated.map((r) => r.end)) : todayN + 30;
		// A margin around the bars, the scale starting on a Monday at day zoom and
		// on a month otherwise, and ending with a month.
		const a = dayDate(lo - 3);
		const b = dayDate(hi + 3);
		lo = zoom === 'week' ? lo - 3 - ((a.getUTCDay() + 6) % 7) : dayNumber(a.getUTCFullYear(), a.getUTCMonth(), 1);
		hi = dayNumber(b.getUTCFullYear(), b.getUTCMonth() + 1, 0);
		const width = Math.ceil((hi - lo + 1) * ppd);
		const x = (day) => (day - lo) * ppd;

		const extras = this.#cols('extra_column_ids');
		const colorCol = this.#col('color_column_id');
		const showDays = this.view?.module_config?.show_duration === 'true';
		const sideHead = el('div', { class: 'sidehead' }, el('span', { class: 'name', text: this.#col('title_column_id')?.effective_name ?? 'Record' }));
		for (const c of extras) sideHead.append(el('span', { class: 'extra', text: c.effective_name }));
		if (showDays) sideHead.append(el('span', { class: 'days', text: 'Days' }));
		const side = el('div', { class: 'side' }, sideHead);

		const time = el('div', { class: 'time' });
		time.style.width = `${width}px`;
		time.append(this.#scale(lo, hi, ppd, zoom));
		const lanes = el('div', { class: 'lanes', role: 'list', 'aria-label': 'Timeline' });
		const place = new Map();
		this.#rows.forEach((row, i) => {
			if (row.heading) {
				side.append(el('div', { class: 'cellrow group', role: 'heading', 'aria-level': 3, text: row.heading }));
				lanes.append(el('div', { class: 'lane group' }));
				return;
			}
			const sideRow = el('div', { class: 'cellrow', tabindex: 0 });
			const name = el('span', { class: 'name', text: row.name, title: row.name });
			name.style.paddingLeft = `${row.depth * 1.1}rem`;
			sideRow.append(name);
			for (const c of extras) {
				const t = text(row.rec[c.effective_name]);
				sideRow.append(el('span', { class: 'extra', text: t, title: t }));
			}
			if (showDays) sideRow.append(el('span', { class: 'days', text: row.start === null ? '' : String(row.end - row.start + 1) }));
			sideRow.addEventListener('click', () => this.host?.openRecord?.(row.rec));
			sideRow.addEventListener('keydown', (e) => e.key === 'Enter' && this.host?.openRecord?.(row.rec));
			side.append(sideRow);
			const lane = el('div', { class: 'lane' });
			if (row.start !== null) {
				const label = `${row.name}${row.progress !== null ? `, ${Math.round(row.progress)}% done` : ''}`;
				const bar = el('div', { class: 'gbar', role: 'listitem', tabindex: 0, 'aria-label': label, title: label });
				const left = x(row.start);
				const w = Math.max(ppd, (row.end - row.start + 1) * ppd);
				bar.style.left = `${left}px`;
				bar.style.width = `${w}px`;
				bar.style.background = barColor(row.rec[colorCol?.effective_name], colorCol);
				if (row.progress !== null) {
					const done = el('div', { class: 'done' });
					done.style.width = `${row.progress}%`;
					bar.append(done);
				}
				bar.append(el('span', { class: 'label', text: row.progress !== null ? `${row.name} · ${Math.round(row.progress)}%` : row.name }));
				bar.addEventListener('click', () => this.host?.openRecord?.(row.rec));
				bar.addEventListener('keydown', (e) => e.key === 'Enter' && this.host?.openRecord?.(row.rec));
				lane.append(bar);
				if (row.key) place.set(row.key, { i, left, right: left + w });
			}
			lanes.append(lane);
		});
		time.append(lanes);
		if (todayN >= lo && todayN <= hi) {
			const t = el('div', { class: 'today', title: 'Today' });
			t.style.left = `${x(todayN)}px`;
			t.style.top = `${HEAD}px`;
			time.append(t);
		}
		time.append(this.#links(place, width));
		const table = el('div', { class: 'table' }, side, time);
		table.style.gridTemplateColumns = `max-content ${width}px`;
		parts.push(el('div', { class: 'chart' }, table));
		this.#root.replaceChildren(el('div', { class: 'wrap' }, ...parts));
	}

	/** Two lines of ticks: months (or years) above, days or weeks below. */
	#scale(lo, hi, ppd, zoom) {
		const head = el('div', { class: 'timehead' });
		const tick = (cls, from, to, label) => {
			const t = el('div', { class: `tick ${cls}`, text: label });
			t.style.left = `${(from - lo) * ppd}px`;
			t.style.width = `${(to - from + 1) * ppd}px`;
			head.append(t);
		};
		for (let d = lo; d <= hi; ) {
			const date = dayDate(d);
			const y = date.getUTCFullYear();
			const m = date.getUTCMonth();
			const last = Math.min(hi, dayNumber(y, m + 1, 0));
			const label =
				zoom === 'year'
					? m === 0 || d === lo
						? String(y)
						: ''
					: date.toLocaleDateString(undefined, { month: zoom === 'quarter' ? 'short' : 'long', year: 'numeric', timeZone: 'UTC' });
			if (zoom !== 'year' || label) tick('major', d, zoom === 'year' ? Math.min(hi, dayNumber(y + 1, 0, 0)) : last, label);
			if (zoom === 'year' || zoom === 'quarter') tick('minor', d, last, date.toLocaleDateString(undefined, { month: 'narrow', timeZone: 'UTC' }));
			d = last + 1;
		}
		if (zoom === 'week' || zoom === 'month') {
			for (let d = lo; d <= hi; d++) {
				const date = dayDate(d);
				if (zoom === 'week') tick('minor', d, d, String(date.getUTCDate()));
				else if (date.getUTCDay() === 1) tick('minor', d, d + 6, String(date.getUTCDate()));
			}
		}
		return head;
	}

	/** Arrows from each predecessor's end to its successor's start. */
	#links(place, width) {
		const height = this.#rows.length * ROW;
		const s = svg('svg', { class: 'links', width, height, viewBox: `0 0 ${width} ${height}`, 'aria-hidden': 'true' });
		s.style.top = `${HEAD}px`;
		for (const row of this.#rows) {
			if (row.heading || !row.pred || !row.key) continue;
			const from = place.get(row.pred);
			const to = place.get(row.key);
			if (!from || !to) continue;
			const y1 = from.i * ROW + ROW / 2;
			const y2 = to.i * ROW + ROW / 2;
			const x1 = from.right;
			const x2 = to.left;
			// Straight down and across when the successor starts after the end, else around.
			const d =
				x2 - 8 >= x1
					? `M ${x1} ${y1} H ${x1 + 8} V ${y2} H ${x2 - 5}`
					: `M ${x1} ${y1} H ${x1 + 8} V ${(y1 + y2) / 2} H ${x2 - 12} V ${y2} H ${x2 - 5}`;
			s.append(svg('path', { d, 'data-from': row.pred, 'data-to': row.key }));
			s.append(svg('path', { class: 'head', d: `M ${x2} ${y2} l -6 -4 v 8 z` }));
		}
		return s;
	}
}

defineView(TAG, GanttChart);
