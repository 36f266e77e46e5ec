// The calendar's rules, free of the document: days, the weeks of a month, the
// filter that reads only the records touching them, and each record's entry.
//
// Days are counted as UTC day numbers of the local calendar date, so no zone
// offset or daylight-saving change moves an entry to another day.

import { cellText as text, dayDate, dayNumber } from '../../kit.js';

export { DAY_MS, dayDate, dayNumber } from '../../kit.js';

export const isoDay = (n) => dayDate(n).toISOString().slice(0, 10);

const pad = (n) => String(n).padStart(2, '0');

/**
 * The local calendar day and time of a date or date-time value: a date is its
 * own day; a time is shown in this browser's zone, one without a zone taken as
 * UTC (as the server writes them).
 * @returns {{day: number, time: string} | null} null for anything else
 */
export function when(value, withTime) {
	if (value === null || value === undefined || value === '') return null;
	const s = String(value);
	const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?\s*(Z|[+-]\d{2}:?\d{2})?)?/i.exec(s);
	if (!m) return null;
	const [y, mo, d] = [+m[1], +m[2], +m[3]];
	// Not a day of the calendar (2026-02-30): no entry rather than one on another day.
	const check = new Date(Date.UTC(y, mo - 1, d));
	if (check.getUTCMonth() !== mo - 1 || check.getUTCDate() !== d) return null;
	if (m[4] === undefined || !withTime) return { day: dayNumber(y, mo - 1, d), time: '' };
	// The server writes date-times as UTC without a zone: one without is UTC too.
	const t = new Date(m[6] ? s.replace(' ', 'T') : `${m[0].trim().replace(' ', 'T')}Z`);
	if (Number.isNaN(t.getTime())) return null;
	return { day: dayNumber(t.getFullYear(), t.getMonth(), t.getDate()), time: `${pad(t.getHours())}:${pad(t.getMinutes())}` };
}

/** The first and last day shown for a month: whole weeks, Monday first. */
export function weeksOf(year, month) {
	const first = dayNumber(year, month, 1);
	const last = dayNumber(year, month + 1, 0);
	const lead = (dayDate(first).getUTCDay() + 6) % 7;
	const trail = 6 - ((dayDate(last).getUTCDay() + 6) % 7);
	return [first - lead, last + trail];
}

/**
 * The record filter for the days from..to: the view's own filter (none when
 * empty) joined with "starts in the range, or starts before its end and ends
 * in or after it". A day more on each side, since a time with a zone may fall
 * on another local day; the entries are placed by day afterwards.
 */
export function rangeWhere(own, startName, endName, from, to) {
	const lo = isoDay(from - 1);
	const hi = isoDay(to + 2);
	const startsIn = { and: [{ col: startName, op: 'gte', val: lo }, { col: startName, op: 'lt', val: hi }] };
	const touches = endName
		? { or: [startsIn, { and: [{ col: startName, op: 'lt', val: hi }, { col: endName, op: 'gte', val: lo }] }] }
		: startsIn;
	return own && Object.keys(own).length ? { and: [own, touches] } : touches;
}

/**
 * One entry per record with a readable start: the days it covers (an end
 * before the start, or none, covers the start day alone) and its title.
 */
export function entriesOf(records, { start, end, title, pk }) {
	const out = [];
	for (const rec of records) {
		const s = when(rec[start.effective_name], start.ui_type === 'datetime');
		if (!s) continue;
		const e = end ? when(rec[end.effective_name], end.ui_type === 'datetime') : null;
		const last = e && e.day >= s.day ? e.day : s.day;
		const name = text(title ? rec[title.effective_name] : pk ? rec[pk] : '') || '(untitled)';
		out.push({ rec, first: s.day, last, time: s.time, name });
	}
	return out;
}
