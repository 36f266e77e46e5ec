import { hasLongDigitRun, isBigIntegerText, stringifyExact } from '../api/json.js';

/** The input element type of each UI type's editor; text where not listed. */
export const INPUT_TYPES = { number: 'text', decimal: 'text', date: 'date', datetime: 'datetime-local' };

// Turning what a person typed into the value a record write takes, per UI type,
// and back into the text an editor starts from. A refusal names what is wrong,
// so the cell can say it before anything is sent.

/**
 * @param {string} uiType
 * @param {string | boolean} input the editor's value (a boolean for checkboxes)
 * @param {boolean} [zoned] whether a date-time names a moment (else a wall clock)
 * @returns {{ ok: true, value: any } | { ok: false, message: string }}
 */
export function parseInput(uiType, input, zoned = true) {
	if (typeof input === 'boolean') return { ok: true, value: input };
	const text = String(input);
	switch (uiType) {
		case 'number': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			if (!/^[+-]?\d+$/.test(t)) return { ok: false, message: 'Enter a whole number.' };
			const n = Number(t);
			if (Number.isSafeInteger(n)) return { ok: true, value: n };
			// Beyond 2^53 a double would round it: it goes out digit for digit.
			const big = BigInt(t);
			if (big > INT64_MAX || big < -INT64_MAX - 1n) return { ok: false, message: 'The number is too large.' };
			return { ok: true, value: big };
		}
		case 'decimal': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			// Sent as text, so no digit is lost on the way to a NUMERIC column.
			if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return { ok: false, message: 'Enter a number.' };
			return { ok: true, value: t };
		}
		case 'boolean': {
			const t = text.trim().toLowerCase();
			if (['true', '1', 'yes'].includes(t)) return { ok: true, value: true };
			if (['false', '0', 'no'].includes(t)) return { ok: true, value: false };
			if (t === '') return { ok: true, value: null };
			return { ok: false, message: 'Enter true or false.' };
		}
		case 'date': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			// A date before the common era is kept as the database wrote it.
			if (/^\d{4}-\d{2}-\d{2} BC$/.test(t)) return { ok: true, value: t };
			// The engine's parser rolls 30 February over into March; a real date
			// reads back as itself.
			const ms = Date.parse(`${t}T00:00:00Z`);
			if (!/^\d{4}-\d{2}-\d{2}$/.test(t) || Number.isNaN(ms) || new Date(ms).toISOString().slice(0, 10) !== t) {
				return { ok: false, message: 'Enter a date as YYYY-MM-DD.' };
			}
			return { ok: true, value: t };
		}
		case 'datetime': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			if (BC.test(t)) return { ok: true, value: t };
			if (!zoned) {
				// A column without a zone keeps the wall clock as typed, in the
				// form the server answers it.
				const p = timeParts(t);
				if (!p || p.zone || Number.isNaN(Date.parse(`${p.date}T${p.clock}Z`))) return { ok: false, message: 'Enter a date and time.' };
				return { ok: true, value: `${p.date}T${p.clock}${p.fraction}Z` };
			}
			// The editor gives local time without a zone; the server keeps UTC.
			const ms = Date.parse(t);
			if (Number.isNaN(ms)) return { ok: false, message: 'Enter a date and time.' };
			return { ok: true, value: new Date(ms).toISOString().replace('.000Z', 'Z') };
		}
		case 'uuid': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(t)) {
				return { ok: false, message: 'Enter a UUID (8-4-4-4-12 hexadecimal digits).' };
			}
			return { ok: true, value: t.toLowerCase() };
		}
		case 'json': {
			if (text.trim() === '') return { ok: true, value: null };
			try {
				// Stored as its canonical text, scalars included; a document holding
				// integers a double cannot carry goes as typed, so no digit changes.
				const parsed = JSON.parse(text);
				return { ok: true, value: hasLongDigitRun(text) ? text.trim() : JSON.stringify(parsed) };
			} catch (e) {
				return { ok: false, message: `Not valid JSON: ${e instanceof Error ? e.message : e}` };
			}
		}
		default:
			return { ok: true, value: text };
	}
}

const INT64_MAX = 9223372036854775807n;

/**
 * A value as a record write takes it. A whole number that came as text because
 * a double cannot hold it goes back as a number, digit for digit.
 */
export function wireValue(column, value) {
	if (column?.ui_type === 'number' && isBigIntegerText(value)) return BigInt(value);
	return value;
}

/** The text an editor starts from for a stored value. */
export function editText(uiType, value, zoned = true) {
	if (value === null || value === undefined) return '';
	if ((uiType === 'datetime' || uiType === 'date') && BC.test(String(value))) return String(value);
	if (uiType === 'datetime' && !zoned) {
		const p = timeParts(String(value));
		return p ? `${p.date}T${p.clock}` : String(value);
	}
	if (uiType === 'datetime') {
		const d = instant(value);
		if (Number.isNaN(d.getTime())) return String(value);
		// datetime-local wants local time without a zone.
		const pad = (n) => String(n).padStart(2, '0');
		return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
	}
	if (uiType === 'date') return String(value).slice(0, 10);
	if (uiType === 'json' && typeof value !== 'string') return stringifyExact(value, 2);
	if (uiType === 'json') {
		if (hasLongDigitRun(value)) return value;
		try {
			return JSON.stringify(JSON.parse(value), null, 2);
		} catch {
			return value;
		}
	}
	return typeof value === 'object' ? stringifyExact(value) : String(value);
}

/** A filter operand typed for the column, from the filter editor's text. */
export function filterValue(uiType, op, text) {
	if (op === 'is_null' || op === 'is_not_null') return undefined;
	if (op === 'in' || op === 'not_in') {
		return text
			.split(',')
			.map((s) => s.trim())
			.filter((s) => s !== '')
			.map((s) => scalar(uiType, s));
	}
	if (op === 'like') return text;
	return scalar(uiType, text);
}

function scalar(uiType, text) {
	if (uiType === 'number' || uiType === 'decimal') {
		if (isBigIntegerText(text.trim())) return BigInt(text.trim());
		const n = Number(text);
		return text.trim() !== '' && Number.isFinite(n) ? n : text;
	}
	if (uiType === 'boolean') {
		const t = text.trim().toLowerCase();
		if (t === 'true') return true;
		if (t === 'false') return false;
	}
	return text;
}

/**
 * The moment a stored date-time names. The server writes every date-time as
 * UTC without a zone, so a value without one is read as UTC: what was typed
 * reads back as typed, in any browser zone.
 * @param {unknown} value
 */
export function instant(value) {
	const text = String(value).trim();
	const zoneless = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(text);
	return new Date(zoneless ? `${text.replace(' ', 'T')}Z` : text);
}

const BC = /\sBC$/;

/**
 * The parts of a date-time as written: "YYYY-MM-DD", "HH:MM:SS", the fraction
 * with its dot (or ""), the zone as written (or "") and whether it lies before
 * the common era (the database's " BC" suffix). Null for other text.
 * @param {string} text
 */
export function timeParts(text) {
	const m = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?(\.\d+)?)?\s*(Z|[+-]\d{2}(?::?\d{2}(?::?\d{2})?)?)?(\s+BC)?$/i.exec(String(text).trim());
	if (!m) return null;
	const clock = m[2] === undefined ? '00:00:00' : `${m[2]}:${m[3]}:${m[4] ?? '00'}`;
	return { date: m[1], clock, fraction: m[5] ?? '', zone: m[6] ?? '', bc: !!m[7] };
}

/**
 * Whether a date-time column names moments (shown in the browser's zone) or
 * wall-clock values (shown as written). The server answers both with a "Z";
 * only the column's type tells them apart: PostgreSQL's "with time zone" types
 * and MySQL's TIMESTAMP, which the server reads in UTC, name moments; DATETIME,
 * "timestamp without time zone" and every SQLite text are wall clocks. Computed
 * columns stay moments, as they always were.
 * @param {{db_data_type?: string}} column
 * @param {string} [dbType] the data source's database type, where known
 */
export function zonedTime(column, dbType = '') {
	const t = String(column?.db_data_type ?? '').toLowerCase();
	// A computed column's date-times come from the server's evaluation, in UTC.
	if (t === 'virtual') return true;
	if (dbType === 'sqlite' || t.includes('without time zone')) return false;
	if (t.includes('with time zone') || t === 'timestamptz') return true;
	return (dbType === 'mysql' || dbType === 'mariadb') && t === 'timestamp';
}

/** Whether a column's date-times name moments; the page marks each column once it knows the data source. */
export const isZoned = (column) => (typeof column?.zoned === 'boolean' ? column.zoned : zonedTime(column));

/** The type of an editor's input for a value: a date before the common era has no picker. */
export function inputTypeFor(uiType, value) {
	if ((uiType === 'date' || uiType === 'datetime') && BC.test(String(value ?? ''))) return 'text';
	return INPUT_TYPES[uiType] ?? 'text';
}
