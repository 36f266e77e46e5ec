// <oxvane-cms-view>: the records of a table as cards, a page at a time in the
// view's order and filter: an image (the first image of an attachment
// column, or an image address on this server held in a text column), the
// title and a teaser. The view's page size sets the cards per page.
//
// The web interface hands over `view` (the saved view with the filters and
// sorts in effect), `table` (the table answer) and `host` (the session's
// calls: listRecords, updateRecord, openRecord, api) before attaching it.

import { defineView, LatestRead, listParams, openShadow, plainText as text, recordPage, showMessage, singleKey, ViewInputs } from '../../kit.js';
import { imageURL, plainTeaser } from './cards.js';

const DEFAULT_PAGE = 24;

const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; padding: .75rem; color: var(--text, #1c2330); }
.cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(15rem, 1fr)); gap: 1rem; list-style: none; margin: 0; padding: 0; }
.card { display: flex; flex-direction: column; background: var(--surface, #fff); border: 1px solid var(--border, #d8dde5); border-radius: var(--radius, 8px); overflow: hidden; }
.media { position: relative; aspect-ratio: 16 / 9; overflow: hidden; background: var(--bg, #f6f7f9); display: flex; align-items: center; justify-content: center; color: var(--muted, #5d6778); font-size: 2rem; }
.media img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; }
.body { padding: .75rem 1rem 1rem; }
.openable { cursor: pointer; }
.openable:hover { border-color: var(--accent, #2f6fdf); }
button.open { all: unset; cursor: pointer; }
button.open:focus-visible { outline: 2px solid var(--accent, #2f6fdf); outline-offset: 2px; border-radius: 2px; }
h3 { margin: 0 0 .4rem; font-size: 1.05rem; }
p { margin: 0; color: var(--muted, #5d6778); line-height: 1.45; display: -webkit-box; -webkit-line-clamp: 4; -webkit-box-orient: vertical; overflow: hidden; }
.pager { display: flex; align-items: center; justify-content: flex-end; gap: .75rem; margin-top: 1rem; color: var(--muted, #5d6778); }
button:not(.open) { border: 1px solid var(--border, #d8dde5); background: var(--surface, #fff); color: var(--text, #1c2330); border-radius: 6px; padding: .3rem .8rem; font: inherit; cursor: pointer; }
button:disabled { opacity: .5; cursor: default; }
.note { padding: 1rem; color: var(--muted, #5d6778); }
.error { padding: 1rem; color: var(--danger-text, #9b1c1c); background: var(--danger-bg, #fdecec); border-radius: 6px; }
`);

class CmsView extends HTMLElement {
	#inputs = new ViewInputs(this, () => this.#load());
	#reads = new LatestRead();
	#generation = 0;
	#offset = 0;

	constructor() {
		super();
		openShadow(this, sheet);
	}

	set table(v) {
		this.#inputs.set('table', v);
	}
	set view(v) {
		this.#inputs.set('view', v);
	}
	set host(v) {
		this.#inputs.set('host', v);
	}

	/** Reads the records again, on the page shown. */
	refresh() {
		if (this.#inputs.ready) this.#load();
	}

	connectedCallback() {
		this.#inputs.schedule();
	}

	disconnectedCallback() {
		this.#reads.stop();
	}

	#shell() {
		const root = this.shadowRoot;
		root.replaceChildren();
		return root;
	}

	#message(kind, message) {
		showMessage(this.shadowRoot, kind, message);
	}

	async #load() {
		const generation = ++this.#generation;
		const signal = this.#reads.start();
		if (!this.shadowRoot.querySelector('.cards')) this.#message('note', 'Loading cards…');
		try {
			const table = this.#inputs.table;
			const view = this.#inputs.view;
			const config = view?.module_config ?? {};
			const byId = new Map((table.columns ?? []).map((c) => [c.id, c]));
			const pk = singleKey(table.columns ?? []);
			const title = byId.get(config.title_column_id ?? '') ?? null;
			const image = byId.get(config.image_column_id ?? '') ?? null;
			const teaser = byId.get(config.teaser_column_id ?? '') ?? null;
			if (!title) throw new Error('This card view names no title column that the table has.');
			const limit = view?.page_size > 0 ? view.page_size : DEFAULT_PAGE;
			const page = await recordPage(this.#inputs.host, { limit, offset: this.#offset, ...listParams(view) }, signal);
			if (generation !== this.#generation) return;
			this.#render({ table, pk, title, image, teaser, limit, records: page?.records ?? [], info: page?.pageInfo ?? {} });
		} catch (err) {
			if (generation !== this.#generation || signal.aborted) return;
			this.#message('error', err.message);
		}
	}

	#render({ table, pk, title, image, teaser, limit, records, info }) {
		const root = this.#shell();
		if (records.length === 0) {
			const note = document.createElement('div');
			note.className = 'note';
			note.textContent = this.#offset > 0 ? 'No more cards.' : 'There are no records to show.';
			root.append(note);
			if (this.#offset === 0) return;
		}
		const list = document.createElement('ul');
		list.className = 'cards';
		list.setAttribute('aria-label', 'Cards');
		for (const record of records) {
			const li = document.createElement('li');
			li.className = 'card';
			const heading = text(record[title.effective_name]) || '(untitled)';
			if (image) {
				const media = document.createElement('div');
				media.className = 'media';
				const src = imageURL(record[image.effective_name], { tableId: table.id, pk: pk ? record[pk.effective_name] : null, column: image });
				if (src) {
					const img = document.createElement('img');
					img.src = src;
					img.alt = '';
					img.loading = 'lazy';
					media.append(img);
				} else {
					media.setAttribute('aria-hidden', 'true');
					media.textContent = heading.trim().charAt(0).toUpperCase();
				}
				li.append(media);
			}
			const body = document.createElement('div');
			body.className = 'body';
			const h3 = document.createElement('h3');
			if (this.#inputs.host.openRecord) {
				// The title opens the record; a click anywhere on the card does too.
				const open = document.createElement('button');
				open.type = 'button';
				open.className = 'open';
				open.textContent = heading;
				open.addEventListener('click', (event) => {
					event.stopPropagation();
					this.#inputs.host.openRecord(record);
				});
				h3.append(open);
				li.addEventListener('click', () => this.#inputs.host.openRecord(record));
				li.classList.add('openable');
			} else {
				h3.textContent = heading;
			}
			body.append(h3);
			if (teaser) {
				const p = document.createElement('p');
				p.textContent = plainTeaser(record[teaser.effective_name]);
				body.append(p);
			}
			li.append(body);
			list.append(li);
		}
		root.append(list);
		const total = Number.isFinite(info.totalRows) ? info.totalRows : null;
		if (this.#offset === 0 && !info.hasMore) return;
		const pager = document.createElement('div');
		pager.className = 'pager';
		const where = document.createElement('span');
		const last = this.#offset + records.length;
		where.textContent = total === null ? `${this.#offset + 1}–${last}` : `${Math.min(this.#offset + 1, last)}–${last} of ${total}`;
		const prev = document.createElement('button');
		prev.type = 'button';
		prev.textContent = 'Previous';
		prev.disabled = this.#offset === 0;
		prev.addEventListener('click', () => {
			this.#offset = Math.max(0, this.#offset - limit);
			this.#load();
		});
		const next = document.createElement('button');
		next.type = 'button';
		next.textContent = 'Next';
		next.disabled = !info.hasMore;
		next.addEventListener('click', () => {
			this.#offset += limit;
			this.#load();
		});
		pager.append(where, prev, next);
		root.append(pager);
	}
}

defineView('oxvane-cms-view', CmsView);
