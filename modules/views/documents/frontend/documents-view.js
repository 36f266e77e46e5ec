// <oxvane-documents-view>: the records of a table as documents made with the
// view's document template. The list shows each record's title and
// description a page at a time in the view's order and filter; choosing one
// renders it through the template on the server, shown as a picture, with
// the PDF a click away. Rendering is for administrators (the server's
// template routes are theirs); others see the list only.
//
// The web interface hands over `view` (the saved view with the filters and
// sorts in effect), `table` (the table answer) and `host` (the session's
// calls: listRecords, updateRecord, openRecord, api) before attaching it.

import { defineView, LatestRead, listParams, openShadow, plainText as text, recordPage, seg, showMessage, singleKey, ViewInputs } from '../../kit.js';

const DEFAULT_PAGE = 25;

/**
 * A rendered file from the template routes: its bytes, or the server's
 * message as the error. The host's calls read JSON, so files come this way.
 */
async function renderedFile(path) {
	const response = await fetch(`/api/v1${path}`, { method: 'POST', credentials: 'same-origin' });
	if (response.ok) return response.blob();
	let message = `The server answered ${response.status}.`;
	try {
		message = JSON.parse(await response.text())?.error?.message ?? message;
	} catch {
		// not JSON: the status says it
	}
	throw new Error(message);
}


const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; padding: .75rem; color: var(--text, #1c2330); }
.docs { display: grid; grid-template-columns: minmax(14rem, 22rem) 1fr; gap: 1rem; align-items: start; }
.list { background: var(--surface, #fff); border: 1px solid var(--border, #d8dde5); border-radius: var(--radius, 8px); overflow: hidden; }
.list header { padding: .6rem .9rem; border-bottom: 1px solid var(--border, #d8dde5); font-weight: 600; }
ul { list-style: none; margin: 0; padding: 0; }
li + li { border-top: 1px solid var(--border, #d8dde5); }
.entry { display: block; width: 100%; text-align: left; border: 0; background: none; color: inherit; font: inherit; padding: .6rem .9rem; cursor: pointer; }
.entry:hover { background: var(--hover, #eceff4); }
.entry[aria-current=true] { background: var(--selected, #dbe7fd); }
.entry strong { display: block; }
.entry span { color: var(--muted, #5d6778); font-size: .9rem; }
.pager { display: flex; gap: .5rem; align-items: center; justify-content: flex-end; padding: .5rem .9rem; border-top: 1px solid var(--border, #d8dde5); color: var(--muted, #5d6778); }
.preview { background: var(--surface, #fff); border: 1px solid var(--border, #d8dde5); border-radius: var(--radius, 8px); padding: 1rem; min-height: 20rem; }
.preview .bar { display: flex; gap: .5rem; justify-content: flex-end; margin-bottom: .75rem; }
.preview img { display: block; max-width: 100%; margin: 0 auto; box-shadow: 0 1px 6px rgba(0, 0, 0, .15); background: #fff; }
button.action { border: 1px solid var(--border, #d8dde5); background: var(--surface, #fff); color: var(--text, #1c2330); border-radius: 6px; padding: .3rem .8rem; font: inherit; cursor: pointer; }
button:disabled { opacity: .5; cursor: default; }
.note { color: var(--muted, #5d6778); padding: 1rem; }
.error { padding: 1rem; color: var(--danger-text, #9b1c1c); background: var(--danger-bg, #fdecec); border-radius: 6px; }
`);

class DocumentsView extends HTMLElement {
	#inputs = new ViewInputs(this, () => this.#load());
	#reads = new LatestRead();
	#generation = 0;
	#renderGeneration = 0;
	#offset = 0;
	#state = null;
	#selected = null; // the chosen record's key, as text
	#preview = { status: 'idle', url: '', message: '' };
	#pdfError = '';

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

	/** Reads the records again, on the page shown, and renders the chosen one afresh. */
	refresh() {
		this.#setPreview({ status: 'idle', url: '', message: '' });
		if (this.#inputs.ready) this.#load();
	}

	connectedCallback() {
		this.#inputs.schedule();
	}

	disconnectedCallback() {
		this.#reads.stop();
		this.#setPreview({ status: 'idle', url: '', message: '' });
	}

	/** Replaces the preview, letting go of the picture it held. */
	#setPreview(next) {
		if (this.#preview.url && this.#preview.url !== next.url) URL.revokeObjectURL(this.#preview.url);
		this.#preview = next;
	}

	async #load() {
		const generation = ++this.#generation;
		const signal = this.#reads.start();
		if (!this.#state) this.#message('note', 'Loading documents…');
		try {
			const table = this.#inputs.table;
			const view = this.#inputs.view;
			const me = await this.#inputs.host.api('GET', '/auth/me');
			const config = view?.module_config ?? {};
			const byId = new Map((table.columns ?? []).map((c) => [c.id, c]));
			const pk = singleKey(table.columns ?? []);
			if (!pk) throw new Error('Documents need a table with a single primary key column.');
			const templateId = text(config.template_id);
			if (!templateId) throw new Error('This documents view names no document template.');
			const admin = me.ok && me.data?.role === 'admin';
			let templateName = '';
			if (admin) {
				const template = await this.#inputs.host.api('GET', `/document-templates-admin/${seg(templateId)}`);
				templateName = template.ok ? text(template.data?.name) : '';
			}
			const limit = view?.page_size > 0 ? view.page_size : DEFAULT_PAGE;
			const page = await recordPage(this.#inputs.host, { limit, offset: this.#offset, ...listParams(view) }, signal);
			if (generation !== this.#generation) return;
			this.#state = {
				pk,
				title: byId.get(config.title_column_id ?? '') ?? null,
				description: byId.get(config.description_column_id ?? '') ?? null,
				templateId,
				templateName,
				admin,
				limit,
				records: page?.records ?? [],
				info: page?.pageInfo ?? {}
			};
			const keysShown = this.#state.records.map((r) => text(r[pk.effective_name]));
			if (this.#selected === null || !keysShown.includes(this.#selected)) {
				this.#selected = keysShown[0] ?? null;
				this.#setPreview({ status: 'idle', url: '', message: '' });
			}
			this.#render();
			if (this.#selected !== null && this.#preview.status === 'idle') this.#renderDocument();
		} catch (err) {
			if (generation !== this.#generation || signal.aborted) return;
			this.#state = null;
			this.#message('error', err.message);
		}
	}

	#shell() {
		const root = this.shadowRoot;
		root.replaceChildren();
		return root;
	}

	#message(kind, message) {
		showMessage(this.shadowRoot, kind, message);
	}

	#label(record) {
		const s = this.#state;
		const key = text(record[s.pk.effective_name]);
		return { title: s.title ? text(record[s.title.effective_name]) || key : key, description: s.description ? text(record[s.description.effective_name]) : '' };
	}

	#render() {
		const s = this.#state;
		const root = this.#shell();
		const docs = document.createElement('div');
		docs.className = 'docs';
		const list = document.createElement('section');
		list.className = 'list';
		list.setAttribute('aria-label', 'Documents');
		const header = document.createElement('header');
		header.textContent = s.templateName || 'Documents';
		list.append(header);
		if (s.records.length === 0) {
			const note = document.createElement('div');
			note.className = 'note';
			note.textContent = 'There are no records to show.';
			list.append(note);
		}
		const ul = document.createElement('ul');
		for (const record of s.records) {
			const key = text(record[s.pk.effective_name]);
			const { title, description } = this.#label(record);
			const li = document.createElement('li');
			const button = document.createElement('button');
			button.type = 'button';
			button.className = 'entry';
			if (key === this.#selected) button.setAttribute('aria-current', 'true');
			const strong = document.createElement('strong');
			strong.textContent = title;
			button.append(strong);
			if (description) {
				const span = document.createElement('span');
				span.textContent = description;
				button.append(span);
			}
			button.addEventListener('click', () => {
				if (key === this.#selected) return;
				this.#selected = key;
				this.#pdfError = '';
				this.#setPreview({ status: 'idle', url: '', message: '' });
				this.#render();
				this.#renderDocument();
			});
			li.append(button);
			ul.append(li);
		}
		list.append(ul);
		if (this.#offset > 0 || s.info.hasMore) list.append(this.#pager());
		docs.append(list, this.#previewPane());
		root.append(docs);
	}

	#pager() {
		const s = this.#state;
		const pager = document.createElement('div');
		pager.className = 'pager';
		const where = document.createElement('span');
		const last = this.#offset + s.records.length;
		where.textContent = Number.isFinite(s.info.totalRows) ? `${Math.min(this.#offset + 1, last)}–${last} of ${s.info.totalRows}` : `${this.#offset + 1}–${last}`;
		const prev = document.createElement('button');
		prev.type = 'button';
		prev.className = 'action';
		prev.textContent = 'Previous';
		prev.disabled = this.#offset === 0;
		prev.addEventListener('click', () => {
			this.#offset = Math.max(0, this.#offset - s.limit);
			this.#load();
		});
		const next = document.createElement('button');
		next.type = 'button';
		next.className = 'action';
		next.textContent = 'Next';
		next.disabled = !s.info.hasMore;
		next.addEventListener('click', () => {
			this.#offset += s.limit;
			this.#load();
		});
		pager.append(where, prev, next);
		return pager;
	}

	#previewPane() {
		const s = this.#state;
		const pane = document.createElement('section');
		pane.className = 'preview';
		pane.setAttribute('aria-label', 'Document');
		if (this.#selected === null) return pane;
		if (!s.admin) {
			const note = document.createElement('p');
			note.className = 'note';
			note.textContent = 'Documents are rendered for administrators.';
			pane.append(note);
			return pane;
		}
		const bar = document.createElement('div');
		bar.className = 'bar';
		const pdf = document.createElement('button');
		pdf.type = 'button';
		pdf.className = 'action';
		pdf.textContent = 'Download PDF';
		pdf.addEventListener('click', () => this.#downloadPDF(pdf));
		bar.append(pdf);
		pane.append(bar);
		if (this.#pdfError) {
			const box = document.createElement('div');
			box.className = 'error';
			box.setAttribute('role', 'alert');
			box.textContent = this.#pdfError;
			pane.append(box);
		}
		const p = this.#preview;
		if (p.status === 'loading' || p.status === 'idle') {
			const note = document.createElement('p');
			note.className = 'note';
			note.textContent = 'Rendering the document…';
			pane.append(note);
		} else if (p.status === 'error') {
			const box = document.createElement('div');
			box.className = 'error';
			box.setAttribute('role', 'alert');
			box.textContent = p.message;
			pane.append(box);
		} else {
			const record = s.records.find((r) => text(r[s.pk.effective_name]) === this.#selected);
			const img = document.createElement('img');
			img.src = p.url;
			img.alt = record ? `Document for ${this.#label(record).title}` : 'Document';
			pane.append(img);
		}
		return pane;
	}

	#generatePath(format) {
		const s = this.#state;
		const q = new URLSearchParams({ row_id: this.#selected, format });
		return `/document-templates-admin/${seg(s.templateId)}/generate?${q}`;
	}

	async #renderDocument() {
		const s = this.#state;
		if (!s?.admin || this.#selected === null) return;
		const generation = ++this.#renderGeneration;
		const key = this.#selected;
		this.#setPreview({ status: 'loading', url: '', message: '' });
		this.#render();
		try {
			const blob = await renderedFile(this.#generatePath('png'));
			if (generation !== this.#renderGeneration || key !== this.#selected) return;
			this.#setPreview({ status: 'ready', url: URL.createObjectURL(blob), message: '' });
		} catch (err) {
			if (generation !== this.#renderGeneration) return;
			this.#setPreview({ status: 'error', url: '', message: `The document could not be rendered: ${err.message}` });
		}
		if (this.isConnected && this.#state === s) this.#render();
	}

	async #downloadPDF(button) {
		const s = this.#state;
		const record = s.records.find((r) => text(r[s.pk.effective_name]) === this.#selected);
		button.disabled = true;
		try {
			const blob = await renderedFile(this.#generatePath('pdf'));
			const url = URL.createObjectURL(blob);
			const a = document.createElement('a');
			a.href = url;
			const base = (record ? this.#label(record).title : this.#selected) || 'document';
			a.download = `${base.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '_').slice(0, 120)}.pdf`;
			this.shadowRoot.append(a);
			a.click();
			a.remove();
			setTimeout(() => URL.revokeObjectURL(url), 60000);
			this.#pdfError = '';
		} catch (err) {
			this.#pdfError = `The PDF could not be made: ${err.message}`;
			this.#render();
		} finally {
			button.disabled = false;
		}
	}
}

defineView('oxvane-documents-view', DocumentsView);
