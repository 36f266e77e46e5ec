// The chart's rules, free of the document: the day of a date value, the rows
// in display order (groups, then each record above its children) and the
// colour of a bar.

import { cellText, colorOf, dayNumber, formatConfig } from '../../kit.js';

const PALETTE = ['#2563eb', '#16a34a', '#d97706', '#9333ea', '#0d9488', '#db2777', '#ea580c', '#4f46e5'];

export const text = (value) => cellText(value);

/**
 * The local calendar day of a date or date-time value as a UTC day number: a
 * date is its own day, a time falls on this browser's day (one without a zone
 * taken as UTC, as the server writes them). Null for anything else.
 */
export function dayOf(value) {
	if (value === null || value === undefined || value === '') return null;
	const s = String(value);
	const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?\s*(Z|[+-]\d{2}:?\d{2})?)?/i.exec(s);
	if (!m) return null;
	const [y, mo, d] = [+m[1], +m[2], +m[3]];
	const check = new Date(Date.UTC(y, mo - 1, d));
	if (check.getUTCMonth() !== mo - 1 || check.getUTCDate() !== d) return null;
	const timed = /^\S+[T ]\d{2}:\d{2}/.test(s);
	if (timed) {
		// Without a zone the time is UTC, as the server writes it.
		const t = new Date(m[4] ? s.replace(' ', 'T') : `${m[0].trim().replace(' ', 'T')}Z`);
		if (!Number.isNaN(t.getTime())) return dayNumber(t.getFullYear(), t.getMonth(), t.getDate());
	}
	return dayNumber(y, mo - 1, d);
}

/**
 * The rows in display order: a heading row per group when there is a group
 * column (groups in the order the records bring them), then each record with
 * its children beneath it, depth-first. A record whose parent is not among the
 * records, lies in another group, or whose ancestors lead back to itself
 * stands at the top of its group. An end before the start ends on the start
 * day; a record without a readable start has no bar (start and end null).
 * @param {object[]} records
 * @param {{pk: string | null, start: object, end: object, title?: object, group?: object,
 *   parent?: object, pred?: object, progress?: object}} cols column objects by role
 */
export function layoutRows(records, cols) {
	const { pk, start, end, title, group, parent, pred, progress } = cols;
	const items = records.map((rec) => {
		const s = dayOf(rec[start.effective_name]);
		let e = dayOf(rec[end.effective_name]);
		if (s !== null && (e === null || e < s)) e = s;
		let p = progress ? rec[progress.effective_name] : null;
		p = p === null || p === undefined || p === '' ? NaN : Number(p);
		return {
			rec,
			key: pk ? text(rec[pk]) : '',
			name: text(title ? rec[title.effective_name] : pk ? rec[pk] : '') || '(untitled)',
			group: group ? text(rec[group.effective_name]) : '',
			parent: parent ? text(rec[parent.effective_name]) : '',
			pred: pred ? text(rec[pred.effective_name]) : '',
			start: s,
			end: s === null ? null : e,
			progress: Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : null,
			children: [],
			depth: 0
		};
	});
	const byKey = new Map(items.filter((i) => i.key !== '').map((i) => [i.key, i]));
	const roots = [];
	for (const it of items) {
		let up = it.parent ? byKey.get(it.parent) : null;
		// Climbing from the parent must never reach the item itself (bounded, as
		// the climb may also circle in a loop that does not hold it).
		for (let p = up, steps = 0; p && steps <= items.length; p = p.parent ? byKey.get(p.parent) : null, steps++) {
			if (p === it) {
				up = null;
				break;
			}
		}
		if (up && up.group === it.group) up.children.push(it);
		else roots.push(it);
	}
	const groups = new Map();
	for (const r of roots) {
		if (!groups.has(r.group)) groups.set(r.group, []);
		groups.get(r.group).push(r);
	}
	const rows = [];
	const walk = (it, depth) => {
		it.depth = depth;
		rows.push(it);
		for (const c of it.children) walk(c, depth + 1);
	};
	for (const [name, list] of groups) {
		if (group) rows.push({ heading: name || '(no group)' });
		for (const it of list) walk(it, 0);
	}
	return rows;
}

function hash(s) {
	let h = 0;
	for (let i = 0; i < s.length; i++) h = (h * 31 + s.charCodeAt(i)) | 0;
	return Math.abs(h);
}

/**
 * A bar's colour from the colour column's value: a #rrggbb colour or a label
 * colour name as it is, else the colour the column's label format gives the
 * value, else one of the palette picked by the value, the same one each time.
 */
export function barColor(value, column) {
	if (!column) return PALETTE[0];
	const v = text(value);
	const own = colorOf(v);
	if (own) return own;
	const named = formatConfig(column).colors?.[v];
	const labelled = named ? colorOf(named) : null;
	if (labelled) return labelled;
	return v ? PALETTE[hash(v) % PALETTE.length] : PALETTE[0];
}
