// <oxvane-wiki-view>: the records of a table as a wiki. The pages form a tree
// by their parent column (a page names its parent's key; a page whose parent
// is missing, or that would be its own ancestor, stands at the top), siblings
// in the order column's order; the selected page shows its title, its
// Markdown text and its files. A caller who may write the table edits a
// page's title and text in place.
//
// The web interface hands over `view` (the saved view with the filters and
// sorts in effect), `table` (the table answer) and `host` (the session's
// calls: listRecords, updateRecord, openRecord, api) before attaching it.

import { defineView, LatestRead, listParams, openShadow, recordPage, seg, showMessage, singleKey, ViewInputs } from '../../kit.js';
import { renderMarkdown } from './markdown.js';
import { ancestors, buildTree, keyText } from './tree.js';

const MAX_PAGES = 5000;
const PAGE = 1000;

const sheet = new CSSStyleSheet();
sheet.replaceSync(`
:host { display: block; box-sizing: border-box; height: 100%; min-height: 0; padding: .75rem; color: var(--text, #1c2330); }
.wiki { display: grid; grid-template-columns: minmax(12rem, 18rem) 1fr; gap: 0; height: 100%; min-height: 24rem; border: 1px solid var(--border, #d8dde5); border-radius: var(--radius, 8px); background: var(--surface, #fff); overflow: hidden; }
nav { border-right: 1px solid var(--border, #d8dde5); overflow: auto; padding: .5rem 0; }
nav ul { list-style: none; margin: 0; padding: 0; }
nav ul ul { padding-left: 1rem; }
.row { display: flex; align-items: center; gap: .125rem; padding: 0 .5rem; }
.toggle { width: 1.5rem; height: 1.5rem; flex: none; border: 0; background: none; color: var(--muted, #5d6778); cursor: pointer; border-radius: 4px; }
.toggle:hover, .page:hover { background: var(--hover, #eceff4); }
.spacer { width: 1.5rem; flex: none; }
.page { flex: 1; text-align: left; border: 0; background: none; color: inherit; font: inherit; padding: .3rem .4rem; border-radius: 4px; cursor: pointer; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.page[aria-current=page] { background: var(--selected, #dbe7fd); font-weight: 600; }
article { overflow: auto; padding: 1.25rem 2rem 2rem; line-height: 1.55; }
article h1:first-child { margin-top: 0; }
.bar { display: flex; gap: .5rem; justify-content: flex-end; margin-bottom: .5rem; }
button.action { border: 1px solid var(--border, #d8dde5); background: var(--surface, #fff); color: inherit; border-radius: 6px; padding: .3rem .8rem; font: inherit; cursor: pointer; }
button.primary { background: var(--accent, #2f6fdf); color: var(--accent-text, #fff); border-color: transparent; }
.content pre { background: var(--bg, #f6f7f9); padding: .75rem 1rem; border-radius: 6px; overflow: auto; }
.content code { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: .9em; }
.content :not(pre) > code { background: var(--bg, #f6f7f9); padding: .1em .3em; border-radius: 4px; }
.content blockquote { margin: 0 0 1rem; padding: .25rem 1rem; border-left: 3px solid var(--border, #d8dde5); color: var(--muted, #5d6778); }
.content .table-wrap { overflow-x: auto; margin: 0 0 1rem; }
.content table { border-collapse: collapse; }
.content th, .content td { border: 1px solid var(--border, #d8dde5); padding: .3rem .6rem; vertical-align: top; }
.content th { background: var(--bg, #f6f7f9); text-align: left; }
.content img { max-width: 100%; }
.content li.task { list-style: none; }
.files { margin-top: 2rem; border-top: 1px solid var(--border, #d8dde5); padding-top: 1rem; }
.files ul { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: .75rem; }
.files a { display: flex; flex-direction: column; align-items: center; gap: .25rem; width: 8rem; text-align: center; color: inherit; font-size: .85rem; word-break: break-word; }
.files img { width: 8rem; height: 6rem; object-fit: cover; border-radius: 6px; border: 1px solid var(--border, #d8dde5); }
.note { padding: 1rem; color: var(--muted, #5d6778); }
.error { padding: 1rem; color: var(--danger-text, #9b1c1c); background: var(--danger-bg, #fdecec); border-radius: 6px; margin: 1rem; }
label { display: block; font-weight: 600; margin: .5rem 0 .25rem; }
input.title, textarea { width: 100%; box-sizing: border-box; font: inherit; padding: .4rem .5rem; border: 1px solid var(--border, #d8dde5); border-radius: 6px; background: var(--surface, #fff); color: inherit; }
textarea { min-height: 24rem; font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
`);

class WikiView extends HTMLElement {
	#inputs = new ViewInputs(this, () => this.#load());
	#reads = new LatestRead();
	#generation = 0;
	// What the last load found.
	#cols = null;
	#pages = new Map();
	#roots = [];
	#selected = '';
	#expanded = new Set();
	#editing = false;
	#truncated = false;
	#error = '';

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

	/** Reads the pages again, keeping the page shown. */
	refresh() {
		if (this.#inputs.ready) this.#load();
	}

	connectedCallback() {
		this.#inputs.schedule();
	}

	disconnectedCallback() {
		this.#reads.stop();
	}

	async #load() {
		const generation = ++this.#generation;
		const signal = this.#reads.start();
		this.#error = '';
		this.#editing = false;
		this.#render({ loading: true });
		try {
			const table = this.#inputs.table;
			const view = this.#inputs.view;
			const config = view?.module_config ?? {};
			const byId = new Map((table.columns ?? []).map((c) => [c.id, c]));
			const pick = (key) => byId.get(config[key] ?? '') ?? null;
			const cols = {
				pk: singleKey(table.columns ?? []),
				title: pick('title_column_id'),
				document: pick('document_column_id'),
				parent: pick('parent_column_id'),
				order: pick('order_column_id'),
				files: pick('attachments_column_id'),
				writable: !!this.#inputs.host.canWrite
			};
			if (!cols.pk) throw new Error('A wiki needs a table with a single primary key column.');
			if (!cols.title || !cols.document) throw new Error('This wiki view names no title or text column that the table has.');
			const records = [];
			let truncated = false;
			const { where, sort } = listParams(view);
			for (let offset = 0; ; offset += PAGE) {
				const page = await recordPage(this.#inputs.host, { limit: PAGE, offset, where, sort }, signal);
				if (generation !== this.#generation) return;
				records.push(...(page?.records ?? []));
				if (!page?.pageInfo?.hasMore) break;
				if (records.length >= MAX_PAGES) {
					truncated = true;
					break;
				}
			}
			this.#cols = cols;
			this.#truncated = truncated;
			this.#build(records.slice(0, MAX_PAGES));
			this.#render({});
		} catch (err) {
			if (generation !== this.#generation || signal.aborted) return;
			this.#error = err.message;
			this.#render({});
		}
	}

	#build(records) {
		const cols = this.#cols;
		const previous = this.#selected;
		const name = (c) => c?.effective_name ?? '';
		({ pages: this.#pages, roots: this.#roots } = buildTree(records, { pk: name(cols.pk), parent: name(cols.parent), order: name(cols.order) }));
		this.#selected = this.#pages.has(previous) ? previous : (this.#roots[0]?.key ?? '');
		for (const key of ancestors(this.#pages, this.#selected)) this.#expanded.add(key);
	}

	#title(page) {
		const v = page.record[this.#cols.title.effective_name];
		return v === null || v === undefined || v === '' ? `(${page.key})` : String(v);
	}

	#render({ loading = false }) {
		const root = this.shadowRoot;
		root.replaceChildren();
		if (this.#error) {
			showMessage(root, 'error', this.#error);
			return;
		}
		if (loading) {
			showMessage(root, 'note', 'Loading pages…');
			return;
		}
		const wiki = document.createElement('div');
		wiki.className = 'wiki';
		const nav = document.createElement('nav');
		nav.setAttribute('aria-label', 'Pages');
		// A disclosure list: every page a button, every branch opened by its own.
		const tree = document.createElement('ul');
		for (const page of this.#roots) tree.append(this.#treeItem(page));
		nav.append(tree);
		if (this.#truncated) {
			const note = document.createElement('p');
			note.className = 'note';
			note.textContent = `Only the first ${MAX_PAGES} pages are shown.`;
			nav.append(note);
		}
		wiki.append(nav, this.#article());
		root.append(wiki);
	}

	#treeItem(page) {
		const li = document.createElement('li');
		const row = document.createElement('div');
		row.className = 'row';
		const open = this.#expanded.has(page.key);
		if (page.children.length) {
			const toggle = document.createElement('button');
			toggle.type = 'button';
			toggle.className = 'toggle';
			toggle.textContent = open ? '▾' : '▸';
			toggle.setAttribute('aria-expanded', String(open));
			toggle.setAttribute('aria-label', `Pages under ${this.#title(page)}`);
			toggle.addEventListener('click', () => {
				if (open) this.#expanded.delete(page.key);
				else this.#expanded.add(page.key);
				this.#render({});
			});
			row.append(toggle);
		} else {
			const spacer = document.createElement('span');
			spacer.className = 'spacer';
			row.append(spacer);
		}
		const button = document.createElement('button');
		button.type = 'button';
		button.className = 'page';
		button.textContent = this.#title(page);
		if (page.key === this.#selected) button.setAttribute('aria-current', 'page');
		button.addEventListener('click', () => {
			if (this.#editing && !this.#leaveEdit()) return;
			this.#selected = page.key;
			this.#editing = false;
			if (page.children.length) this.#expanded.add(page.key);
			this.#render({});
		});
		row.append(button);
		li.append(row);
		if (page.children.length && open) {
			const group = document.createElement('ul');
			for (const child of page.children) group.append(this.#treeItem(child));
			li.append(group);
		}
		return li;
	}

	#leaveEdit() {
		const area = this.shadowRoot.querySelector('textarea');
		const page = this.#pages.get(this.#selected);
		const unchanged = !area || !page || area.value === keyText(page.record[this.#cols.document.effective_name]);
		return unchanged || confirm('Discard the changes to this page?');
	}

	#article() {
		const article = document.createElement('article');
		const page = this.#pages.get(this.#selected);
		if (!page) {
			const note = document.createElement('p');
			note.className = 'note';
			note.textContent = 'This wiki has no pages yet.';
			article.append(note);
			return article;
		}
		const cols = this.#cols;
		const canEdit = cols.writable && cols.document.field_kind === 'physical';
		if (this.#editing) {
			article.append(this.#editor(page));
			return article;
		}
		if (canEdit) {
			const bar = document.createElement('div');
			bar.className = 'bar';
			const edit = document.createElement('button');
			edit.type = 'button';
			edit.className = 'action';
			edit.textContent = 'Edit page';
			edit.addEventListener('click', () => {
				this.#editing = true;
				this.#render({});
			});
			bar.append(edit);
			article.append(bar);
		}
		const text = keyText(page.record[cols.document.effective_name]);
		const content = document.createElement('div');
		content.className = 'content';
		// A page whose text does not start with its own heading gets its title.
		if (!/^\s*#\s/.test(text)) {
			const h1 = document.createElement('h1');
			h1.textContent = this.#title(page);
			content.append(h1);
		}
		content.append(renderMarkdown(text));
		article.append(content);
		const files = cols.files ? page.record[cols.files.effective_name] : null;
		if (Array.isArray(files) && files.length) article.append(this.#files(page, files));
		return article;
	}

	#files(page, files) {
		const section = document.createElement('section');
		section.className = 'files';
		const heading = document.createElement('h2');
		heading.textContent = 'Files';
		const list = document.createElement('ul');
		const base = `/api/v1/tables/${seg(this.#inputs.table.id)}/records/${seg(page.key)}/attachments/${seg(this.#cols.files.id)}`;
		for (const f of files) {
			if (!f || typeof f.id !== 'string') continue;
			const li = document.createElement('li');
			const a = document.createElement('a');
			a.href = `${base}/${seg(f.id)}`;
			a.target = '_blank';
			a.rel = 'noopener';
			if (f.has_thumbnail) {
				const img = document.createElement('img');
				img.src = `${base}/${seg(f.id)}/thumbnail`;
				img.alt = '';
				img.loading = 'lazy';
				a.append(img);
			}
			const name = document.createElement('span');
			name.textContent = keyText(f.original_filename) || 'file';
			a.append(name);
			li.append(a);
			list.append(li);
		}
		section.append(heading, list);
		return section;
	}

	#editor(page) {
		const cols = this.#cols;
		const form = document.createElement('form');
		form.setAttribute('aria-label', 'Edit page');
		let title = null;
		if (cols.title.field_kind === 'physical') {
			const label = document.createElement('label');
			label.textContent = 'Title';
			title = document.createElement('input');
			title.className = 'title';
			title.value = keyText(page.record[cols.title.effective_name]);
			label.append(title);
			form.append(label);
		}
		const label = document.createElement('label');
		label.textContent = 'Text (Markdown)';
		const area = document.createElement('textarea');
		area.value = keyText(page.record[cols.document.effective_name]);
		label.append(area);
		const problem = document.createElement('div');
		problem.className = 'error';
		problem.setAttribute('role', 'alert');
		problem.hidden = true;
		const bar = document.createElement('div');
		bar.className = 'bar';
		const cancel = document.createElement('button');
		cancel.type = 'button';
		cancel.className = 'action';
		cancel.textContent = 'Cancel';
		cancel.addEventListener('click', () => {
			this.#editing = false;
			this.#render({});
		});
		const save = document.createElement('button');
		save.type = 'submit';
		save.className = 'action primary';
		save.textContent = 'Save page';
		bar.append(cancel, save);
		form.append(label, problem, bar);
		form.addEventListener('submit', async (event) => {
			event.preventDefault();
			const fields = { [cols.document.effective_name]: area.value };
			if (title) fields[cols.title.effective_name] = title.value;
			save.disabled = true;
			try {
				const r = await this.#inputs.host.updateRecord(page.key, fields);
				if (!r.ok) throw new Error(r.error?.message ?? 'The server refused the change.');
				const saved = r.data;
				Object.assign(page.record, saved && typeof saved === 'object' ? saved : fields);
				this.#editing = false;
				this.#render({});
			} catch (err) {
				problem.textContent = `The page was not saved: ${err.message}`;
				problem.hidden = false;
				save.disabled = false;
			}
		});
		return form;
	}
}

defineView('oxvane-wiki-view', WikiView);
