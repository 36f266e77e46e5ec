// How a value is shown, by the column's display format and its configuration.
// Everything returns plain data ({kind, text, ...}) that the cell component
// renders with text nodes; only the Markdown renderer builds HTML, and it
// escapes every character of the input before adding its own few tags.

import { instant } from './values.js';

const LABEL_COLORS = {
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

export const labelColor = (name) => LABEL_COLORS[name] ?? (/^#[0-9a-f]{6}$/i.test(name ?? '') ? name : LABEL_COLORS.gray);

function config(column) {
	const c = column.format_config;
	if (c && typeof c === 'object') return c;
	if (typeof c === 'string' && c !== '') {
		try {
			return JSON.parse(c);
		} catch {
			return {};
		}
	}
	return {};
}

/** Only these schemes ever become a link target. */
export function safeHref(url) {
	const t = String(url ?? '').trim();
	return /^(https?:|mailto:|tel:)/i.test(t) ? t : null;
}

/** Text of a computed or nested value: linked rows, child rows, attachments, JSON. */
export function plainText(value) {
	if (value === null || value === undefined) return '';
	if (Array.isArray(value)) return value.map(itemText).join(', ');
	if (typeof value === 'object') return JSON.stringify(value);
	return String(value);
}

function itemText(item) {
	if (item === null || typeof item !== 'object') return String(item);
	for (const key of ['display_value', 'display', 'label', 'name', 'original_filename', 'filename', 'id']) {
		if (item[key] !== undefined && item[key] !== null) return String(item[key]);
	}
	return JSON.stringify(item);
}

const DATE_LOCALES = { iso: null, de: 'de-DE', us: 'en-US', gb: 'en-GB', long: 'en-GB' };

export function formatDate(value, cfg, withTime) {
	const text = String(value);
	const d = withTime ? instant(text) : new Date(`${text.slice(0, 10)}T00:00:00Z`);
	if (Number.isNaN(d.getTime())) return text;
	const df = cfg.date_format ?? 'iso';
	const hour12 = cfg.time_format === '12h';
	if (df === 'iso') {
		if (!withTime) return text.slice(0, 10);
		const pad = (n) => String(n).padStart(2, '0');
		const h = d.getHours();
		const time = hour12 ? `${pad(((h + 11) % 12) + 1)}:${pad(d.getMinutes())} ${h < 12 ? 'AM' : 'PM'}` : `${pad(h)}:${pad(d.getMinutes())}`;
		return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
	}
	const opts = df === 'long' ? { year: 'numeric', month: 'long', day: 'numeric' } : { year: 'numeric', month: '2-digit', day: '2-digit' };
	if (!withTime) return new Intl.DateTimeFormat(DATE_LOCALES[df], { ...opts, timeZone: 'UTC' }).format(d);
	return new Intl.DateTimeFormat(DATE_LOCALES[df], { ...opts, hour: '2-digit', minute: '2-digit', hour12 }).format(d);
}

export function formatNumber(value, cfg) {
	const n = typeof value === 'number' ? value : Number(value);
	if (!Number.isFinite(n)) return String(value);
	const decimals = Number.isInteger(cfg.decimals) ? cfg.decimals : undefined;
	const opts = {
		useGrouping: cfg.thousands_separator !== false,
		minimumFractionDigits: decimals,
		maximumFractionDigits: decimals ?? 20
	};
	switch (cfg.style) {
		case 'currency':
			return new Intl.NumberFormat(undefined, { ...opts, style: 'currency', currency: cfg.currency || 'EUR' }).format(n);
		case 'percent':
			return `${new Intl.NumberFormat(undefined, opts).format(n)} %`;
		case 'temperature':
			return `${new Intl.NumberFormat(undefined, opts).format(n)} ${cfg.temperature_unit === 'fahrenheit' ? '°F' : '°C'}`;
		default:
			return new Intl.NumberFormat(undefined, opts).format(n);
	}
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function formatDataSize(value, unit) {
	let n = Number(value);
	if (!Number.isFinite(n)) return String(value);
	let i = Math.max(0, SIZE_UNITS.indexOf(unit || 'MB'));
	while (Math.abs(n) >= 1024 && i < SIZE_UNITS.length - 1) {
		n /= 1024;
		i++;
	}
	while (Math.abs(n) > 0 && Math.abs(n) < 1 && i > 0) {
		n *= 1024;
		i--;
	}
	return `${Number(n.toFixed(2))} ${SIZE_UNITS[i]}`;
}

const DURATION_SECONDS = { s: 1, min: 60, h: 3600, d: 86400 };

export function formatDuration(value, unit) {
	const n = Number(value);
	if (!Number.isFinite(n)) return String(value);
	let s = Math.round(n * (DURATION_SECONDS[unit] ?? 1));
	const sign = s < 0 ? '-' : '';
	s = Math.abs(s);
	const parts = [];
	for (const [name, size] of [['d', 86400], ['h', 3600], ['m', 60], ['s', 1]]) {
		if (s >= size || (name === 's' && parts.length === 0)) {
			parts.push(`${Math.floor(s / size)}${name}`);
			s %= size;
		}
	}
	return sign + parts.join(' ');
}

/**
 * What to show for a value.
 * @returns {{kind: string, text: string, href?: string | null, target?: string, color?: string, tags?: {text: string, color: string}[]}}
 */
export function display(column, value) {
	if (value === null || value === undefined || value === '') return { kind: 'empty', text: '' };
	const cfg = config(column);
	const fmt = column.display_format || 'plain';
	const text = typeof value === 'object' ? plainText(value) : String(value);
	switch (fmt) {
		case 'label': {
			const color = labelColor(cfg.colors?.[text]);
			return { kind: 'tags', text, tags: [{ text, color }] };
		}
		case 'tags': {
			const tags = text
				.split(',')
				.map((s) => s.trim())
				.filter(Boolean)
				.map((t) => ({ text: t, color: labelColor(cfg.colors?.[t]) }));
			return { kind: 'tags', text, tags };
		}
		case 'date_format':
			return { kind: 'text', text: formatDate(value, cfg, column.ui_type === 'datetime') };
		case 'number_format':
			return { kind: 'number', text: formatNumber(value, cfg) };
		case 'email':
			return { kind: 'link', text, href: safeHref(`mailto:${text}`), target: cfg.target ?? '_blank' };
		case 'phone':
			return { kind: 'link', text, href: safeHref(`tel:${text.replace(/[^\d+]/g, '')}`), target: cfg.target ?? '_blank' };
		case 'url':
			return { kind: 'link', text, href: safeHref(/^[a-z]+:/i.test(text) ? text : `https://${text}`), target: cfg.target ?? '_blank' };
		case 'button':
			return { kind: 'button', text: cfg.label || text, href: safeHref(text), target: cfg.target ?? '_blank' };
		case 'data_size':
			return { kind: 'number', text: formatDataSize(value, cfg.unit) };
		case 'duration':
			return { kind: 'number', text: formatDuration(value, cfg.unit) };
		case 'color':
			return { kind: 'color', text, color: /^#[0-9a-f]{6}$/i.test(text) ? text : undefined };
		case 'markdown':
			return { kind: 'markdown', text: markdownToText(text) };
	}
	switch (column.ui_type) {
		case 'boolean':
			return { kind: 'boolean', text: value === true || value === 1 || value === '1' || value === 'true' ? '✓' : '✗' };
		case 'number':
		case 'decimal':
			return { kind: 'number', text };
		case 'datetime':
			return { kind: 'text', text: formatDate(value, {}, true) };
	}
	return { kind: 'text', text };
}

const escapeHTML = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

/** Markdown flattened to one line of text for a cell. */
export function markdownToText(md) {
	return md
		.replace(/```[\s\S]*?```/g, ' ')
		.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
		.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
		.replace(/[*_`#>~]/g, '')
		.replace(/\s+/g, ' ')
		.trim();
}

function inline(escaped) {
	return escaped
		.replace(/`([^`]+)`/g, '<code>$1</code>')
		.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
		.replace(/\*([^*]+)\*/g, '<em>$1</em>')
		.replace(/\[([^\]]+)\]\(((?:[^()\s]|\([^()\s]*\))+)\)/g, (all, text, url) => {
			// The URL was escaped with the rest; only safe schemes become links.
			const href = safeHref(url.replace(/&amp;/g, '&'));
			return href ? `<a href="${escapeHTML(href)}" rel="noopener noreferrer" target="_blank">${text}</a>` : text;
		});
}

/**
 * A small, safe subset of Markdown (headings, paragraphs, lists, code, emphasis,
 * links) as HTML. The input is escaped first, so no tag or attribute of the
 * text survives; raw HTML in the source shows as text.
 */
export function markdownToHTML(md) {
	const out = [];
	const lines = escapeHTML(String(md)).split(/\r?\n/);
	let list = null;
	let para = [];
	const flush = () => {
		if (para.length) out.push(`<p>${inline(para.join(' '))}</p>`);
		para = [];
		if (list) out.push(`</${list}>`);
		list = null;
	};
	for (let i = 0; i < lines.length; i++) {
		const line = lines[i];
		if (line.startsWith('```')) {
			flush();
			const code = [];
			for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
			out.push(`<pre><code>${code.join('\n')}</code></pre>`);
			continue;
		}
		const h = /^(#{1,6})\s+(.*)$/.exec(line);
		const ul = /^\s*[-*+]\s+(.*)$/.exec(line);
		const ol = /^\s*\d+[.)]\s+(.*)$/.exec(line);
		if (h) {
			flush();
			out.push(`<h${h[1].length}>${inline(h[2])}</h${h[1].length}>`);
		} else if (ul || ol) {
			const kind = ul ? 'ul' : 'ol';
			if (para.length) {
				out.push(`<p>${inline(para.join(' '))}</p>`);
				para = [];
			}
			if (list !== kind) {
				if (list) out.push(`</${list}>`);
				out.push(`<${kind}>`);
				list = kind;
			}
			out.push(`<li>${inline((ul ?? ol)[1])}</li>`);
		} else if (line.trim() === '') {
			flush();
		} else {
			if (list) {
				out.push(`</${list}>`);
				list = null;
			}
			para.push(line);
		}
	}
	flush();
	return out.join('');
}
