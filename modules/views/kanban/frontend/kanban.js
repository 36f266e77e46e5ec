// <oxvane-kanban>: a view's records as cards in lanes, one lane per value of
// the lane column. Dragging a card to another lane, or to another place in its
// lane, writes the lane column (and the order column, when the view has one)
// through the record API; Alt+arrow keys move the focused card the same way.
//
// Lanes come in the order of the lane column's label format, then in the order
// the records bring new values; records without a value gather in "(empty)".

import { colorOf, columnOf, defineView, el, formatConfig, LatestRead, openShadow, readRecords, singleKey } from '../../kit.js';
import { laneKey, lanesOf, orderWrites, text } from './board.js';

const TAG = 'oxvane-kanban';
const PAGE = 1000;
const MAX_CARDS = 5000;

const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; height: 100%; color: var(--text, #1c2330); font: inherit; }
.board { display: flex; gap: 0.75rem; padding: 0.75rem; align-items: flex-start; min-height: 100%; overflow-x: auto; }
.lane { flex: 0 0 17rem; background: var(--bg, #f6f7f9); border: 1px solid var(--border, #d8dde5); border-radius: 8px; display: flex; flex-direction: column; max-height: calc(100vh - 12rem); }
.lane.over { outline: 2px dashed var(--accent, #2f6fdf); outline-offset: -2px; }
.lane h2 { font-size: 0.9rem; margin: 0; padding: 0.5rem 0.65rem; display: flex; gap: 0.4rem; align-items: center; border-bottom: 1px solid var(--border, #d8dde5); }
.lane h2 .count { margin-left: auto; color: var(--muted, #5d6778); font-weight: normal; }
.dot { width: 0.65rem; height: 0.65rem; border-radius: 50%; background: var(--muted, #5d6778); flex: none; }
.cards { list-style: none; margin: 0; padding: 0.5rem; display: flex; flex-direction: column; gap: 0.5rem; overflow-y: auto; min-height: 3rem; }
.card { background: var(--surface, #fff); border: 1px solid var(--border, #d8dde5); border-radius: 6px; padding: 0.5rem 0.6rem; cursor: pointer; }
.card[draggable='true'] { cursor: grab; }
.card:focus-visible { outline: 2px solid var(--accent, #2f6fdf); outline-offset: 1px; }
.card.dragging { opacity: 0.4; }
.card.drop-before { box-shadow: 0 -3px 0 var(--accent, #2f6fdf); }
.title { font-weight: 600; overflow-wrap: anywhere; }
.desc { color: var(--muted, #5d6778); font-size: 0.85rem; margin-top: 0.2rem; overflow: hidden; display: -webkit-box; -webkit-line-clamp: 3; -webkit-box-orient: vertical; overflow-wrap: anywhere; }
.tag { display: inline-block; margin-top: 0.35rem; padding: 0 0.45rem; border-radius: 999px; font-size: 0.75rem; color: #fff; background: var(--muted, #5d6778); }
.note { margin: 0.5rem 0.75rem 0; color: var(--muted, #5d6778); font-size: 0.85rem; }
.error { margin: 0.5rem 0.75rem 0; padding: 0.4rem 0.6rem; border-radius: 6px; background: var(--danger-bg, #fdecec); color: var(--danger-text, #9b1c1c); }
`);

class KanbanBoard extends HTMLElement {
	#root;
	#reads = new LatestRead();
	#records = [];
	#lanes = [];
	#total = 0;
	#error = '';
	#dragKey = null;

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

	get #pk() {
		return singleKey(this.table.columns)?.effective_name ?? null;
	}

	get #movable() {
		return !!(this.host?.canWrite && this.#pk && this.#col('swimlane_column_id'));
	}

	/** Reads the view's records again and redraws the board. */
	async refresh() {
		const signal = this.#reads.start();
		const lane = this.#col('swimlane_column_id');
		if (!lane) {
			this.#error = 'This view has no lane column; choose one in the view settings.';
			this.#records = [];
			this.#draw();
			return;
		}
		const order = this.#col('order_column_id');
		const sort = (this.view.sorts ?? []).map((s) => (s.desc ? '-' : '') + s.col);
		if (order) sort.unshift(order.effective_name);
		const where = this.view.filters && Object.keys(this.view.filters).length ? this.view.filters : null;
		const read = await readRecords(this.host, { sort, where }, { page: PAGE, max: MAX_CARDS }, signal);
		if (!read) return;
		if (read.error) {
			this.#error = `The records could not be read: ${read.error.message}`;
			this.#draw();
			return;
		}
		const { records, total } = read;
		this.#error = '';
		this.#records = records;
		this.#total = total;
		this.#lanes = lanesOf(lane, records);
		this.#draw();
	}

	#cardsOf(laneK) {
		const lane = this.#col('swimlane_column_id');
		return this.#records.filter((r) => laneKey(r[lane.effective_name]) === laneK);
	}

	#draw() {
		const parts = [];
		if (this.#error) parts.push(el('div', { class: 'error', role: 'alert', text: this.#error }));
		if (this.#total > this.#records.length) {
			parts.push(el('p', { class: 'note', text: `Showing the first ${this.#records.length.toLocaleString()} of ${this.#total.toLocaleString()} records.` }));
		}
		const lane = this.#col('swimlane_column_id');
		if (lane) {
			const board = el('div', { class: 'board', role: 'list', 'aria-label': `Board by ${lane.effective_name}` });
			for (const l of this.#lanes) board.append(this.#drawLane(l));
			parts.push(board);
		}
		this.#root.replaceChildren(...parts);
	}

	#drawLane(l) {
		const cards = this.#cardsOf(l.key);
		const name = l.key === '' ? '(empty)' : l.key;
		const dot = el('span', { class: 'dot' });
		if (l.color) dot.style.background = l.color;
		const list = el('ul', { class: 'cards' });
		for (const rec of cards) list.append(this.#drawCard(rec, l));
		const section = el(
			'section',
			{ class: 'lane', role: 'listitem', 'aria-label': `Lane ${name}`, 'data-lane': l.key },
			el('h2', {}, dot, el('span', { text: name }), el('span', { class: 'count', text: String(cards.length) })),
			list
		);
		if (this.#movable) {
			section.addEventListener('dragover', (e) => {
				if (this.#dragKey === null) return;
				e.preventDefault();
				e.dataTransfer.dropEffect = 'move';
				section.classList.add('over');
				const before = this.#cardBelow(list, e.clientY);
				for (const c of list.children) c.classList.toggle('drop-before', c === before);
			});
			section.addEventListener('dragleave', (e) => {
				if (!section.contains(e.relatedTarget)) {
					section.classList.remove('over');
					for (const c of list.children) c.classList.remove('drop-before');
				}
			});
			section.addEventListener('drop', (e) => {
				e.preventDefault();
				section.classList.remove('over');
				const key = this.#dragKey;
				if (key === null) return;
				const before = this.#cardBelow(list, e.clientY);
				this.#dragKey = null;
				this.#move(key, l, before ? before.dataset.key : null);
			});
		}
		return section;
	}

	/** The first card whose middle lies below y: a drop lands before it. */
	#cardBelow(list, y) {
		for (const c of list.children) {
			if (c.dataset.key === this.#dragKey) continue;
			const box = c.getBoundingClientRect();
			if (y < box.top + box.height / 2) return c;
		}
		return null;
	}

	#drawCard(rec, l) {
		const pk = this.#pk;
		const title = this.#col('title_column_id');
		const desc = this.#col('description_column_id');
		const label = this.#col('label_column_id');
		const key = pk ? text(rec[pk]) : '';
		const heading = text(title ? rec[title.effective_name] : pk ? rec[pk] : '') || '(untitled)';
		const card = el('li', {
			class: 'card',
			tabindex: 0,
			'data-key': key,
			'aria-label': `Card ${heading}`,
			draggable: this.#movable ? 'true' : null
		});
		card.append(el('div', { class: 'title', text: heading }));
		const d = desc ? text(rec[desc.effective_name]) : '';
		if (d) card.append(el('div', { class: 'desc', text: d }));
		const t = label ? text(rec[label.effective_name]) : '';
		if (t) {
			const tag = el('span', { class: 'tag', text: t });
			const c = colorOf(formatConfig(label).colors?.[t]);
			if (c) tag.style.background = c;
			card.append(tag);
		}
		card.addEventListener('click', () => this.host?.openRecord?.(rec));
		card.addEventListener('keydown', (e) => this.#onKey(e, rec, l));
		if (this.#movable) {
			card.addEventListener('dragstart', (e) => {
				this.#dragKey = key;
				e.dataTransfer.effectAllowed = 'move';
				e.dataTransfer.setData('text/plain', heading);
				card.classList.add('dragging');
			});
			card.addEventListener('dragend', () => {
				this.#dragKey = null;
				card.classList.remove('dragging');
			});
		}
		return card;
	}

	#onKey(e, rec, l) {
		if (e.key === 'Enter') {
			this.host?.openRecord?.(rec);
			return;
		}
		if (!e.altKey || !this.#movable) return;
		const key = text(rec[this.#pk]);
		const li = this.#lanes.findIndex((x) => x.key === l.key);
		const cards = this.#cardsOf(l.key).map((r) => text(r[this.#pk]));
		const at = cards.indexOf(key);
		let target = null;
		if (e.key === 'ArrowLeft' && li > 0) target = [this.#lanes[li - 1], null];
		else if (e.key === 'ArrowRight' && li < this.#lanes.length - 1) target = [this.#lanes[li + 1], null];
		else if (e.key === 'ArrowUp' && at > 0) target = [l, cards[at - 1]];
		else if (e.key === 'ArrowDown' && at < cards.length - 1) target = [l, cards[at + 2] ?? null];
		if (!target) return;
		e.preventDefault();
		this.#move(key, target[0], target[1]).then(() => {
			this.#root.querySelector(`.card[data-key="${CSS.escape(key)}"]`)?.focus();
		});
	}

	/**
	 * Puts the card of `key` into lane `l` before the card `beforeKey` (null:
	 * at the end), shown at once and written through the API; a refused write
	 * is undone and its reason shown.
	 */
	async #move(key, l, beforeKey) {
		const pk = this.#pk;
		const lane = this.#col('swimlane_column_id');
		const order = this.#col('order_column_id');
		const rec = this.#records.find((r) => text(r[pk]) === key);
		if (!rec || beforeKey === key) return;
		const sameLane = laneKey(rec[lane.effective_name]) === l.key;
		const fields = {};
		if (!sameLane) fields[lane.effective_name] = l.value;
		const rest = this.#cardsOf(l.key).filter((r) => r !== rec);
		let at = beforeKey === null ? rest.length : rest.findIndex((r) => text(r[pk]) === beforeKey);
		if (at < 0) at = rest.length;
		if (sameLane && this.#cardsOf(l.key).indexOf(rec) === at) return; // Dropped where it was.
		let writes = [];
		if (order) {
			writes = orderWrites(rest, at, rec, order).map(([r, v]) => [r, r === rec ? { ...fields, [order.effective_name]: v } : { [order.effective_name]: v }]);
		} else if (sameLane) {
			return; // Nothing keeps an order within a lane.
		} else {
			writes = [[rec, fields]];
		}
		// Shown at once: the record moves to its new place in the list.
		for (const [r, f] of writes) Object.assign(r, f);
		const others = this.#records.filter((r) => r !== rec);
		const anchor = beforeKey === null ? null : others.find((r) => text(r[pk]) === beforeKey);
		const pos = anchor ? others.indexOf(anchor) : others.length;
		others.splice(pos, 0, rec);
		this.#records = others;
		this.#error = '';
		this.#draw();
		for (const [r, f] of writes) {
			if (!Object.keys(f).length) continue;
			const res = await this.host.updateRecord(r[pk], f);
			if (!res.ok) {
				// The board shows what the table holds again, writes that went through included.
				const message = `The card could not be moved: ${res.error.message}`;
				await this.refresh();
				this.#error = message;
				this.#draw();
				return;
			}
		}
	}
}

defineView(TAG, KanbanBoard);
