/** The input element type of each UI type's editor; text where not listed. */
export const INPUT_TYPES = { number: 'text', decimal: 'text', date: 'date', datetime: 'datetime-local' };

// Turning what a person typed into the value a record write takes, per UI type,
// and back into the text an editor starts from. A refusal names what is wrong,
// so the cell can say it before anything is sent.

/**
 * @param {string} uiType
 * @param {string | boolean} input the editor's value (a boolean for checkboxes)
 * @returns {{ ok: true, value: any } | { ok: false, message: string }}
 */
export function parseInput(uiType, input) {
	if (typeof input === 'boolean') return { ok: true, value: input };
	const text = String(input);
	switch (uiType) {
		case 'number': {
			const t = text.trim();
			if (t === '') return { ok: true, value: null };
			if (!/^[+-]?\d+$/.test(t)) return { ok: false, message: 'Enter a whole number.' };
			const n = Number(t);
			if (!Number.isSafeInteger(n)) return { ok: false, message: 'The number is too large.' };
			return { ok: true, value: n };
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
				// Stored as its canonical text, scalars included.
				return { ok: true, value: JSON.stringify(JSON.parse(text)) };
			} catch (e) {
				return { ok: false, message: `Not valid JSON: ${e instanceof Error ? e.message : e}` };
			}
		}
		default:
			return { ok: true, value: text };
	}
}

/** The text an editor starts from for a stored value. */
export function editText(uiType, value) {
	if (value === null || value === undefined) return '';
	if (uiType === 'datetime') {
		const d = instant(value);
		if (Number.isNaN(d.getTime())) return String(value);
		// datetime-local wants local time without a zone.
		const pad = (n) => String(n).padStart(2, '0');
		return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
	}
	if (uiType === 'date') return String(value).slice(0, 10);
	if (uiType === 'json' && typeof value !== 'string') return JSON.stringify(value, null, 2);
	if (uiType === 'json') {
		try {
			return JSON.stringify(JSON.parse(value), null, 2);
		} catch {
			return value;
		}
	}
	return typeof value === 'object' ? JSON.stringify(value) : String(value);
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
