// A CSV file read in the browser the way the server reads it on import, so
// that every cell can be checked against the chosen column types before the
// file is sent, and the file written again with chosen cells left empty.
// The rules mirror the server's reader and cell conversion: the delimiter
// taken from the header line, records ending at a line feed (a carriage
// return before it dropped), blank lines skipped, lenient double quotes, the
// header as record 1.

const CANDIDATES = [',', ';', '\t'];

/** The delimiter of a header line: the most frequent of , ; tab outside quotes, the earliest on a tie. */
export function detectDelimiter(/** @type {string} */ line) {
	const counts = new Map(CANDIDATES.map((c) => [c, 0]));
	let quoted = false;
	for (const ch of line) {
		if (ch === '"') quoted = !quoted;
		else if (!quoted && counts.has(ch)) counts.set(ch, counts.get(ch) + 1);
	}
	let best = ',';
	for (const c of CANDIDATES) if (counts.get(c) > counts.get(best)) best = c;
	return best;
}

/**
 * The records of `text`: {delimiter, header (as written), headers (trimmed),
 * records: [{number, fields}]},
 * numbered as the server numbers them (the header is 1), or null when the
 * server would refuse the file as empty.
 */
export function parseCSV(/** @type {string} */ text) {
	const lf = text.indexOf('\n');
	const firstLine = lf < 0 ? text : text.slice(0, lf + 1);
	if (trimSpace(firstLine) === '') return null;
	const delimiter = detectDelimiter(firstLine);
	const all = readRecords(text, delimiter);
	if (!all.length) return null;
	const headers = all[0].map(trimSpace);
	const records = all.slice(1).map((fields, i) => ({ number: i + 2, fields }));
	return { delimiter, header: all[0], headers, records };
}

function readRecords(text, delim) {
	const out = [];
	const n = text.length;
	let i = 0;
	while (i < n) {
		// Blank lines are no records.
		if (text[i] === '\n') {
			i++;
			continue;
		}
		if (text[i] === '\r' && (i + 1 === n || text[i + 1] === '\n')) {
			i += i + 1 === n ? 1 : 2;
			continue;
		}
		const fields = [];
		let ended = false;
		while (!ended) {
			let field = '';
			if (i < n && text[i] === '"') {
				i++;
				let closed = false;
				while (i < n) {
					const c = text[i++];
					if (c !== '"') {
						field += c;
						continue;
					}
					if (i >= n) {
						ended = true;
						break;
					}
					const next = text[i];
					if (next === '"') {
						field += '"';
						i++;
					} else if (next === delim) {
						i++;
						closed = true;
						break;
					} else if (next === '\n') {
						i++;
						ended = true;
						break;
					} else if (next === '\r' && (i + 1 === n || text[i + 1] === '\n')) {
						i += i + 1 === n ? 1 : 2;
						ended = true;
						break;
					} else {
						field += '"';
					}
				}
				if (!closed && !ended) ended = true; // a quote left open ends the file
				fields.push(field);
				continue;
			}
			for (;;) {
				if (i >= n) {
					ended = true;
					break;
				}
				const c = text[i];
				if (c === delim) {
					i++;
					break;
				}
				if (c === '\n') {
					i++;
					ended = true;
					break;
				}
				if (c === '\r') {
					if (i + 1 === n) {
						i++;
						ended = true;
						break;
					}
					if (text[i + 1] === '\n') {
						i += 2;
						ended = true;
						break;
					}
				}
				field += c;
				i++;
			}
			fields.push(field);
		}
		out.push(fields);
	}
	return out;
}

const SPACE = /^[ \t\n\r\v\f]+|[ \t\n\r\v\f]+$/g;
const trimSpace = (/** @type {string} */ s) => s.replace(SPACE, '');

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

function isWholeNumber(t) {
	if (!/^[+-]?[0-9]+$/.test(t)) return false;
	const v = BigInt(t);
	return v >= INT64_MIN && v <= INT64_MAX;
}

const DECIMAL = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;
const HEX_FLOAT = /^[+-]?0[xX]([0-9a-fA-F]*)(?:\.([0-9a-fA-F]*))?[pP]([+-]?[0-9]+)$/;

function isNumber(t) {
	if (DECIMAL.test(t)) return Number.isFinite(Number(t));
	const m = HEX_FLOAT.exec(t);
	if (!m || !(m[1] + (m[2] ?? ''))) return false;
	const digits = m[1] + (m[2] ?? '');
	const mantissa = parseInt(digits.slice(0, 13) || '0', 16) * 16 ** Math.max(0, digits.length - 13);
	return Number.isFinite((mantissa / 16 ** (m[2]?.length ?? 0)) * 2 ** Number(m[3]));
}

function validDate(y, m, d) {
	const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
	const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
	return days !== undefined && d >= 1 && d <= days;
}

const TIME = '([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:[.,][0-9]+)?';
const DATE_FORMS = [
	[new RegExp(`^([0-9]{4})-([0-9]{2})-([0-9]{2})T${TIME}(?:Z|[+-]([0-9]{2}):([0-9]{2}))$`), 'ymd', true],
	[new RegExp(`^([0-9]{4})-([0-9]{2})-([0-9]{2}) ${TIME}$`), 'ymd', false],
	[new RegExp(`^([0-9]{4})-([0-9]{2})-([0-9]{2})T${TIME}$`), 'ymd', false],
	[/^([0-9]{4})-([0-9]{2})-([0-9]{2})$/, 'ymd', false],
	[/^([0-9]{2})\.([0-9]{2})\.([0-9]{4})$/, 'dmy', false],
	[/^([0-9]{2})\/([0-9]{2})\/([0-9]{4})$/, 'mdy', false]
];

function isDate(t) {
	return DATE_FORMS.some(([re, order, zone]) => {
		const m = re.exec(t);
		if (!m) return false;
		const [a, b, c] = [1, 2, 3].map((k) => Number(m[k]));
		const [y, mo, d] = order === 'ymd' ? [a, b, c] : order === 'dmy' ? [c, b, a] : [c, a, b];
		if (!validDate(y, mo, d)) return false;
		if (m[4] !== undefined && (Number(m[4]) >= 24 || Number(m[5]) >= 60 || Number(m[6]) >= 60)) return false;
		if (zone && m[7] !== undefined && (Number(m[7]) >= 24 || Number(m[8]) >= 60)) return false;
		return true;
	});
}

const FITS = {
	number: isWholeNumber,
	decimal: isNumber,
	boolean: (t) => t.toLowerCase() === 'true' || t.toLowerCase() === 'false',
	date: isDate,
	datetime: isDate
};

/** What a column of `uiType` takes, in words, for the list of cells that do not fit. */
export const EXPECTED = {
	number: 'a whole number',
	decimal: 'a number',
	boolean: 'true or false',
	date: 'a date',
	datetime: 'a date'
};

/** Whether the import stores `cell` in a column of `uiType` (an empty cell is stored empty). */
export function cellFits(/** @type {string} */ cell, /** @type {string} */ uiType) {
	const t = trimSpace(cell);
	return t === '' || !FITS[uiType] || FITS[uiType](t);
}

/**
 * The cells of every record that do not fit their column's type, per column
 * index: [{row, value}] in file order. Records of the wrong length are left
 * to the server, which refuses them by number.
 */
export function badCells(/** @type {{records: {number: number, fields: string[]}[], headers: string[]}} */ parsed, /** @type {string[]} */ types) {
	/** @type {Map<number, {row: number, value: string}[]>} */
	const out = new Map();
	const width = parsed.headers.length;
	const checked = types.map((u, i) => [i, u]).filter(([, u]) => FITS[u]);
	for (const { number, fields } of parsed.records) {
		if (fields.length !== width) continue;
		for (const [i, u] of checked) {
			if (cellFits(fields[i], u)) continue;
			if (!out.has(i)) out.set(i, []);
			out.get(i).push({ row: number, value: fields[i] });
		}
	}
	return out;
}

function quoteField(field, alone) {
	// A lone empty field would be a blank line, which is no record.
	return /[",;\t\r\n]/.test(field) || (alone && field === '') ? `"${field.replaceAll('"', '""')}"` : field;
}

/**
 * The file again, each record as it was read, with the cells of `empty`
 * (column index → set of record numbers) left empty. Every field that holds
 * a quote, a line break or any of the candidate delimiters is quoted, so the
 * server finds the same delimiter and the same fields.
 */
export function writeCSV(/** @type {{delimiter: string, header: string[], records: {number: number, fields: string[]}[]}} */ parsed, /** @type {Map<number, Set<number>>} */ empty) {
	const line = (fields) => fields.map((f) => quoteField(f, fields.length === 1)).join(parsed.delimiter);
	const lines = [line(parsed.header)];
	for (const { number, fields } of parsed.records) {
		lines.push(line(fields.map((f, i) => (empty.get(i)?.has(number) ? '' : f))));
	}
	return lines.join('\n') + '\n';
}
