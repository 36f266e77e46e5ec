// How a value is shown, by the column's display format and its configuration.
// Everything returns plain data ({kind, text, ...}) that the cell component
// renders with text nodes; only the Markdown renderer builds HTML, and it
// escapes every character of the input before adding its own few tags.

import { isBigIntegerText, stringifyExact } from '../api/json.js';
import { instant, isZoned, timeParts } from './values.js';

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
	if (typeof value === 'object') return stringifyExact(value);
	return String(value);
}

function itemText(item) {
	if (item === null || typeof item !== 'object') return String(item);
	for (const key of ['display_value', 'display', 'label', 'name', 'original_filename', 'filename', 'id']) {
		if (item[key] !== undefined && item[key] !== null) return String(item[key]);
	}
	return stringifyExact(item);
}

const DATE_LOCALES = { iso: null, de: 'de-DE', us: 'en-US', gb: 'en-GB', long: 'en-GB' };

/**
 * A date or date-time as the column's format shows it. A moment (`zoned`) is
 * shown in the browser's zone; a wall-clock value as written, whatever the
 * zone the browser is in. A date before the common era keeps its " BC".
 */
export function formatDate(value, cfg, withTime, zoned = true) {
	const text = String(value);
	const parts = timeParts(text);
	if (parts?.bc) {
		const [h, m] = parts.clock.split(':');
		return `${parts.date}${withTime ? ` ${h}:${m}` : ''} BC`;
	}
	// Read as UTC and shown in UTC, the digits stay as written.
	const wall = !withTime || !zoned;
	const d = withTime && zoned ? instant(text) : parts ? new Date(`${parts.date}T${withTime ? parts.clock : '00:00:00'}Z`) : new Date(NaN);
	if (Number.isNaN(d.getTime())) return text;
	const df = cfg.date_format ?? 'iso';
	const hour12 = cfg.time_format === '12h';
	if (df === 'iso') {
		if (!withTime) return parts.date;
		const pad = (n) => String(n).padStart(2, '0');
		const [year, month, day, h, min] = wall
			? [d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes()]
			: [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes()];
		const time = hour12 ? `${pad(((h + 11) % 12) + 1)}:${pad(min)} ${h < 12 ? 'AM' : 'PM'}` : `${pad(h)}:${pad(min)}`;
		return `${String(year).padStart(4, '0')}-${pad(month + 1)}-${pad(day)} ${time}`;
	}
	const opts = df === 'long' ? { year: 'numeric', month: 'long', day: 'numeric' } : { year: 'numeric', month: '2-digit', day: '2-digit' };
	const zone = wall ? { timeZone: 'UTC' } : {};
	if (!withTime) return new Intl.DateTimeFormat(DATE_LOCALES[df], { ...opts, ...zone }).format(d);
	return new Intl.DateTimeFormat(DATE_LOCALES[df], { ...opts, hour: '2-digit', minute: '2-digit', hour12, ...zone }).format(d);
}

export function formatNumber(value, cfg) {
	// A whole number beyond 2^53 is formatted from its digits, not a rounded double.
	const big = typeof value === 'bigint' || isBigIntegerText(value);
	const n = big ? BigInt(value) : typeof value === 'number' ? value : Number(value);
	if (!big && !Number.isFinite(n)) return String(value);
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

// Stored values are bytes and milliseconds; the unit of the format is the one
// the number is shown in.
const SIZE_BYTES = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };
const DURATION_MS = { s: 1000, min: 60000, h: 3600000, d: 86400000 };

function inUnit(value, size, unit) {
	const n = Number(value);
	if (!Number.isFinite(n) || (typeof value === 'string' && value.trim() === '')) return String(value);
	return `${new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 }).format(n / size)} ${unit}`;
}

/** A byte count in the configured unit (MB by default). */
export function formatDataSize(value, unit) {
	const u = SIZE_BYTES[unit] ? unit : 'MB';
	return inUnit(value, SIZE_BYTES[u], u);
}

/** A duration in milliseconds in the configured unit (seconds by default). */
export function formatDuration(value, unit) {
	const u = DURATION_MS[unit] ? unit : 's';
	return inUnit(value, DURATION_MS[u], u);
}

/** Black or white, whichever reads better on a background colour (#rrggbb). */
export function textOn(hex) {
	const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex ?? '');
	if (!m) return '#ffffff';
	const lin = (h) => {
		const c = parseInt(h, 16) / 255;
		return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
	};
	const l = 0.2126 * lin(m[1]) + 0.7152 * lin(m[2]) + 0.0722 * lin(m[3]);
	// The contrast with white is 1.05 / (l + 0.05), with black (l + 0.05) / 0.05.
	return 1.05 / (l + 0.05) >= (l + 0.05) / 0.05 ? '#ffffff' : '#111827';
}

/**
 * What to show for a value.
 * @returns {{kind: string, text: string, href?: string | null, target?: string, color?: string, tags?: {text: string, color: string}[]}}
 */
export function display(column, value) {
	if (value === null || value === undefined || value === '') return { kind: 'empty', text: '' };
	if (column.field_kind === 'child_records' && Array.isArray(value)) return { kind: 'children', text: childrenText(value), items: value.map(childText) };
	if (column.field_kind === 'attachment' && Array.isArray(value)) return { kind: 'files', text: plainText(value), files: value };
	const cfg = config(column);
	const fmt = column.display_format || 'plain';
	const text = typeof value === 'object' ? plainText(value) : String(value);
	switch (fmt) {
		case 'label': {
			const color = labelColor(cfg.colors?.[text]);
			return { kind: 'tags', text, tags: [{ text, color, fg: textOn(color) }] };
		}
		case 'tags': {
			const tags = text
				.split(',')
				.map((s) => s.trim())
				.filter(Boolean)
				.map((t) => {
					const color = labelColor(cfg.colors?.[t]);
					return { text: t, color, fg: textOn(color) };
				});
			return { kind: 'tags', text, tags };
		}
		case 'date_format':
			return { kind: 'text', text: formatDate(value, cfg, column.ui_type === 'datetime', isZoned(column)) };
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
		case 'date':
			return { kind: 'text', text: formatDate(value, {}, false) };
		case 'datetime':
			return { kind: 'text', text: formatDate(value, {}, true, isZoned(column)) };
	}
	return { kind: 'text', text };
}

/** One child row as a line: its values in order, without its key. */
export function childText(row) {
	if (row === null || typeof row !== 'object') return plainText(row);
	return Object.entries(row)
		.filter(([k]) => k !== '__pk')
		.map(([, v]) => plainText(v))
		.filter((t) => t !== '')
		.join(' · ');
}

function childrenText(rows) {
	if (!rows.length) return '';
	const first = rows.slice(0, 3).map(childText).join(', ');
	return rows.length > 3 ? `${rows.length}: ${first}, …` : first;
}

/**
 * The options of a single-select column: a label format's values, in its
 * order when one is set. Empty when the column is no select.
 * @returns {string[]}
 */
export function selectOptions(column) {
	if (column.display_format !== 'label') return [];
	const cfg = config(column);
	if (Array.isArray(cfg.order) && cfg.order.length) return cfg.order.map(String);
	return Object.keys(cfg.colors ?? {});
}

/** How a value reads outside its cell (group labels, summaries): as the cell shows it. */
export function valueText(column, value, fkLabel) {
	if (value === null || value === undefined || value === '') return '(empty)';
	if (fkLabel !== undefined && fkLabel !== null) return plainText(fkLabel);
	if (column?.ui_type === 'boolean') {
		return value === true || value === 1 || value === '1' || value === 'true' ? 'yes' : 'no';
	}
	return column ? display(column, value).text : plainText(value);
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
