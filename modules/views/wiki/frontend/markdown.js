// Markdown to DOM nodes for the wiki's pages: headings, paragraphs, nested
// lists with task items, block quotes, fenced code, tables, rules, emphasis,
// strike-through, code spans, links, images and bare web addresses.
//
// Safety does not depend on a sanitizer: nothing is ever parsed as HTML.
// Every piece of text becomes a text node, raw HTML in the source shows as
// the text it is, and a link or image keeps its address only when the scheme
// is harmless. Images load only from this origin (the page's content policy
// would refuse others); an image elsewhere shows as a link to it.

const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

/** The address a link may carry, or null. */
export function safeHref(raw) {
	const url = String(raw).trim();
	// Control characters and blanks inside a scheme can hide "javascript:".
	// eslint-disable-next-line no-control-regex
	const squeezed = url.replace(/[\u0000-\u0020\u007f]/g, '');
	const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(squeezed);
	if (scheme) return LINK_SCHEMES.has(scheme[1].toLowerCase() + ':') ? url : null;
	if (squeezed.startsWith('//') || squeezed.startsWith('\\')) return null;
	return url;
}

/** The address an image may load from: this origin only. */
export function safeImageSrc(raw) {
	const href = safeHref(raw);
	if (href === null) return null;
	const squeezed = href.replace(/\s/g, '');
	return /^[a-z][a-z0-9+.-]*:/i.test(squeezed) ? null : href;
}

// --- inline

const PUNCT = /[!-/:-@[-`{-~]/;

function el(tag, children = [], attrs = {}) {
	const node = document.createElement(tag);
	for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
	for (const c of children) node.append(c);
	return node;
}

/** Where the link text opened at `open` ("[") closes, or -1. */
function closingBracket(s, open) {
	let depth = 0;
	for (let i = open; i < s.length; i++) {
		const c = s[i];
		if (c === '\\') i++;
		else if (c === '`') {
			const end = s.indexOf('`', i + 1);
			if (end < 0) return -1;
			i = end;
		} else if (c === '[') depth++;
		else if (c === ']' && --depth === 0) return i;
	}
	return -1;
}

/** The "(destination "title")" part at `at`, or null. */
function destination(s, at) {
	if (s[at] !== '(') return null;
	let i = at + 1;
	let depth = 1;
	let url = '';
	while (i < s.length && s[i] === ' ') i++;
	if (s[i] === '<') {
		const end = s.indexOf('>', i);
		if (end < 0) return null;
		url = s.slice(i + 1, end);
		i = end + 1;
	} else {
		const start = i;
		for (; i < s.length; i++) {
			const c = s[i];
			if (c === '\\') i++;
			else if (c === '(') depth++;
			else if (c === ')' && --depth === 0) break;
			else if (c === ' ') break;
		}
		url = s.slice(start, i).replace(/\\(.)/g, '$1');
	}
	while (i < s.length && s[i] === ' ') i++;
	let title = '';
	if (s[i] === '"' || s[i] === "'") {
		const q = s[i];
		const end = s.indexOf(q, i + 1);
		if (end < 0) return null;
		title = s.slice(i + 1, end);
		i = end + 1;
		while (i < s.length && s[i] === ' ') i++;
	}
	if (s[i] !== ')') return null;
	return { url, title, end: i + 1 };
}

const EMPHASIS = [
	{ mark: '**', tag: 'strong' },
	{ mark: '__', tag: 'strong' },
	{ mark: '~~', tag: 'del' },
	{ mark: '*', tag: 'em' },
	{ mark: '_', tag: 'em' }
];

/** The closing run of `mark` for an opening one at `from`, or -1. */
function closingMark(s, mark, from) {
	for (let i = from; i < s.length; i++) {
		if (s[i] === '\\') {
			i++;
			continue;
		}
		if (s[i] === '`') {
			const end = s.indexOf('`', i + 1);
			if (end > 0) i = end;
			continue;
		}
		if (s.startsWith(mark, i) && i > from && s[i - 1] !== ' ') {
			// "_" inside a word (snake_case) is no emphasis.
			if (mark[0] === '_' && /\w/.test(s[i + mark.length] ?? '')) continue;
			// A lone "*" next to a "**" belongs to the longer run.
			if (mark === '*' && s[i + 1] === '*') {
				i++;
				continue;
			}
			return i;
		}
	}
	return -1;
}

/** Inline Markdown of one block as a list of nodes. */
export function inline(s) {
	const out = [];
	let text = '';
	const flush = () => {
		if (text) out.push(document.createTextNode(text));
		text = '';
	};
	for (let i = 0; i < s.length; ) {
		const c = s[i];
		if (c === '\\' && i + 1 < s.length) {
			if (s[i + 1] === '\n') {
				flush();
				out.push(el('br'));
				i += 2;
				continue;
			}
			if (PUNCT.test(s[i + 1])) {
				text += s[i + 1];
				i += 2;
				continue;
			}
		}
		if (c === '\n') {
			// Two blanks before a line end break the line; otherwise it is a blank.
			if (text.endsWith('  ')) {
				text = text.replace(/ +$/, '');
				flush();
				out.push(el('br'));
			} else {
				text = text.replace(/ +$/, '') + ' ';
			}
			i++;
			while (s[i] === ' ') i++;
			continue;
		}
		if (c === '`') {
			let run = 0;
			while (s[i + run] === '`') run++;
			const fence = '`'.repeat(run);
			const end = s.indexOf(fence, i + run);
			if (end > 0) {
				flush();
				let code = s.slice(i + run, end).replace(/\n/g, ' ');
				if (code.length > 2 && code.startsWith(' ') && code.endsWith(' ')) code = code.slice(1, -1);
				out.push(el('code', [code]));
				i = end + run;
				continue;
			}
			text += fence;
			i += run;
			continue;
		}
		if (c === '!' && s[i + 1] === '[') {
			const close = closingBracket(s, i + 1);
			const dest = close > 0 ? destination(s, close + 1) : null;
			if (dest) {
				flush();
				const alt = s.slice(i + 2, close);
				const src = safeImageSrc(dest.url);
				if (src !== null) {
					const attrs = { src, alt, loading: 'lazy' };
					if (dest.title) attrs.title = dest.title;
					out.push(el('img', [], attrs));
				} else {
					const href = safeHref(dest.url);
					out.push(href === null ? document.createTextNode(alt) : link(href, [alt || href], dest.title));
				}
				i = dest.end;
				continue;
			}
		}
		if (c === '[') {
			const close = closingBracket(s, i);
			const dest = close > 0 ? destination(s, close + 1) : null;
			if (dest) {
				flush();
				const label = inline(s.slice(i + 1, close));
				const href = safeHref(dest.url);
				if (href === null) out.push(...label);
				else out.push(link(href, label, dest.title));
				i = dest.end;
				continue;
			}
		}
		if (c === '<') {
			const m = /^<((?:https?:\/\/|mailto:)[^\s<>]+)>/i.exec(s.slice(i));
			if (m) {
				flush();
				const href = safeHref(m[1]);
				out.push(href === null ? document.createTextNode(m[1]) : link(href, [m[1]]));
				i += m[0].length;
				continue;
			}
		}
		if ((c === 'h' || c === 'H') && /\W/.test(s[i - 1] ?? ' ')) {
			const m = /^https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"*_~]/i.exec(s.slice(i));
			if (m) {
				flush();
				out.push(link(m[0], [m[0]]));
				i += m[0].length;
				continue;
			}
		}
		const em = EMPHASIS.find((e) => s.startsWith(e.mark, i));
		if (em && s[i + em.mark.length] && s[i + em.mark.length] !== ' ') {
			const intraword = em.mark[0] === '_' && /\w/.test(s[i - 1] ?? '');
			const end = intraword ? -1 : closingMark(s, em.mark, i + em.mark.length);
			if (end > 0) {
				flush();
				out.push(el(em.tag, inline(s.slice(i + em.mark.length, end))));
				i = end + em.mark.length;
				continue;
			}
		}
		text += c;
		i++;
	}
	flush();
	return out;
}

function link(href, children, title = '') {
	const attrs = { href };
	if (title) attrs.title = title;
	if (!href.startsWith('#')) {
		attrs.target = '_blank';
		attrs.rel = 'noopener noreferrer';
	}
	return el('a', children, attrs);
}

// --- blocks

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)/;
const HEADING = /^ {0,3}(#{1,6})(?:\s+(.*?))?\s*#*\s*$/;
const RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])( +|$)(.*)$/;

const indentOf = (line) => /^ */.exec(line)[0].length;
const isBlank = (line) => line.trim() === '';

/** The cells of one table row. */
function cells(line) {
	let row = line.trim();
	if (row.startsWith('|')) row = row.slice(1);
	if (row.endsWith('|') && !row.endsWith('\\|')) row = row.slice(0, -1);
	const out = [];
	let cell = '';
	for (let i = 0; i < row.length; i++) {
		if (row[i] === '\\' && row[i + 1] === '|') {
			cell += '|';
			i++;
		} else if (row[i] === '|') {
			out.push(cell.trim());
			cell = '';
		} else cell += row[i];
	}
	out.push(cell.trim());
	return out;
}

const DELIMITER = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function isTableStart(lines, i) {
	return lines[i].includes('|') && i + 1 < lines.length && DELIMITER.test(lines[i + 1]) && lines[i + 1].includes('-');
}

function startsBlock(lines, i) {
	const line = lines[i];
	return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) || ITEM.test(line) || isTableStart(lines, i);
}

/** Block Markdown of `lines` appended to `parent`. */
function blocks(lines, parent) {
	let i = 0;
	while (i < lines.length) {
		const line = lines[i];
		if (isBlank(line)) {
			i++;
			continue;
		}
		let m;
		if ((m = FENCE.exec(line))) {
			const fence = m[1];
			const indent = indentOf(line);
			const code = [];
			for (i++; i < lines.length; i++) {
				const closing = new RegExp(`^ {0,3}${fence[0] === '`' ? '`' : '~'}{${fence.length},}\\s*$`);
				if (closing.test(lines[i])) {
					i++;
					break;
				}
				code.push(lines[i].slice(Math.min(indent, indentOf(lines[i]))));
			}
			const codeEl = el('code', [code.join('\n')]);
			if (m[2]) codeEl.className = `language-${m[2].replace(/[^\w-]/g, '')}`;
			parent.append(el('pre', [codeEl]));
			continue;
		}
		if ((m = HEADING.exec(line))) {
			parent.append(el(`h${m[1].length}`, inline(m[2] ?? '')));
			i++;
			continue;
		}
		if (RULE.test(line)) {
			parent.append(el('hr'));
			i++;
			continue;
		}
		if (QUOTE.test(line)) {
			const inner = [];
			while (i < lines.length && !isBlank(lines[i])) {
				const q = QUOTE.exec(lines[i]);
				if (q) inner.push(q[1]);
				else if (startsBlock(lines, i)) break;
				else inner.push(lines[i]);
				i++;
			}
			const quote = el('blockquote');
			blocks(inner, quote);
			parent.append(quote);
			continue;
		}
		if (ITEM.test(line)) {
			i = list(lines, i, parent);
			continue;
		}
		if (isTableStart(lines, i)) {
			i = table(lines, i, parent);
			continue;
		}
		const para = [];
		while (i < lines.length && !isBlank(lines[i]) && (para.length === 0 || !startsBlock(lines, i))) {
			para.push(lines[i].replace(/^ {0,3}/, ''));
			i++;
		}
		parent.append(el('p', inline(para.join('\n'))));
	}
}

function list(lines, i, parent) {
	const first = ITEM.exec(lines[i]);
	const ordered = /\d/.test(first[2]);
	const delimiter = first[2].slice(-1);
	const node = el(ordered ? 'ol' : 'ul');
	if (ordered && parseInt(first[2], 10) !== 1) node.setAttribute('start', String(parseInt(first[2], 10)));
	let loose = false;
	const items = [];
	while (i < lines.length) {
		const m = ITEM.exec(lines[i]);
		if (!m || /\d/.test(m[2]) !== ordered || m[2].slice(-1) !== delimiter) break;
		const contentIndent = m[1].length + m[2].length + Math.max(1, Math.min(m[3].length, 4));
		const body = [m[4]];
		i++;
		let blankBefore = false;
		while (i < lines.length) {
			const line = lines[i];
			if (isBlank(line)) {
				blankBefore = true;
				body.push('');
				i++;
				continue;
			}
			if (indentOf(line) >= contentIndent) {
				if (blankBefore) loose = true;
				body.push(line.slice(contentIndent));
				blankBefore = false;
				i++;
				continue;
			}
			// A lazy continuation of the item's paragraph.
			if (!blankBefore && !startsBlock(lines, i)) {
				body.push(line.trim());
				i++;
				continue;
			}
			break;
		}
		while (body.length && body[body.length - 1] === '') body.pop();
		items.push(body);
		if (blankBefore && i < lines.length && ITEM.test(lines[i])) loose = true;
		if (i < lines.length && !ITEM.test(lines[i])) break;
	}
	for (const body of items) {
		const li = el('li');
		const task = /^\[([ xX])\]\s+/.exec(body[0]);
		if (task) {
			body[0] = body[0].slice(task[0].length);
			const box = el('input', [], { type: 'checkbox', disabled: '' });
			box.checked = task[1] !== ' ';
			li.append(box, ' ');
			li.className = 'task';
		}
		const holder = el('div');
		blocks(body, holder);
		// Tight lists hold their paragraphs' text directly.
		for (const child of [...holder.childNodes]) {
			if (!loose && child.nodeName === 'P') li.append(...child.childNodes);
			else li.append(child);
		}
		node.append(li);
	}
	parent.append(node);
	return i;
}

function table(lines, i, parent) {
	const head = cells(lines[i]);
	const aligns = cells(lines[i + 1]).map((d) => (d.startsWith(':') && d.endsWith(':') ? 'center' : d.endsWith(':') ? 'right' : d.startsWith(':') ? 'left' : ''));
	const row = (values, tag) =>
		el(
			'tr',
			head.map((_, k) => {
				const cell = el(tag, inline(values[k] ?? ''));
				if (aligns[k]) cell.style.textAlign = aligns[k];
				return cell;
			})
		);
	const tbody = el('tbody');
	for (i += 2; i < lines.length && !isBlank(lines[i]) && lines[i].includes('|'); i++) tbody.append(row(cells(lines[i]), 'td'));
	const tableEl = el('table', [el('thead', [row(head, 'th')])]);
	if (tbody.childNodes.length) tableEl.append(tbody);
	parent.append(el('div', [tableEl], { class: 'table-wrap' }));
	return i;
}

/** The Markdown text as a fragment of safe DOM nodes. */
export function renderMarkdown(source) {
	const fragment = document.createDocumentFragment();
	const text = String(source ?? '')
		.replace(/\r\n?/g, '\n')
		.replace(/\t/g, '    ');
	blocks(text.split('\n'), fragment);
	return fragment;
}
