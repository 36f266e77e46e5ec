// JSON that keeps 64-bit integers exact. The server answers keys and values of
// BIGINT columns as plain JSON numbers; a double holds integers only up to
// 2^53, so JSON.parse would turn 9007199254740993 into …992 and the grid would
// show, and write to, another row. Integers beyond that come out of `parseJSON`
// as their decimal text; a BigInt given to `stringifyJSON` goes out as a bare
// number literal, digit for digit. Inside a JSON column's document the text
// alone would not say whether the number was a number: `stringifyExact` writes
// such a document back with them as numbers again.

const isDigit = (/** @type {number} */ c) => c >= 48 && c <= 57;

/**
 * Whether `text` holds a run of sixteen digits or more. Fifteen digits are
 * always safe, so an answer without such a run parses as it is. A run that
 * long covers one of every sixteenth characters: only those are looked at,
 * and the digits around one found there, so that this costs a fraction of the
 * parse it spares (a regular expression tries each digit as a start).
 * @param {string} text
 */
export function hasLongDigitRun(text) {
	const n = text.length;
	for (let k = 15; k < n; k += 16) {
		if (!isDigit(text.charCodeAt(k))) continue;
		let from = k;
		let to = k + 1;
		while (from > 0 && isDigit(text.charCodeAt(from - 1))) from--;
		while (to < n && isDigit(text.charCodeAt(to))) to++;
		if (to - from >= 16) return true;
	}
	return false;
}

/**
 * @param {string} text
 * @returns {any}
 */
export function parseJSON(text) {
	if (!hasLongDigitRun(text)) return JSON.parse(text);
	return JSON.parse(quoteUnsafeIntegers(text, BIG_MARK), noteBigInteger);
}

// A lone low surrogate opens no string of a well-formed answer, so a string
// that starts with one is an integer `quoteUnsafeIntegers` put in quotes.
const BIG_MARK = '\\udc00';
/** For each object or array parsed, the keys whose integers came as text. */
const bigIntegerKeys = new WeakMap();

/** @this {any} */
function noteBigInteger(key, value) {
	if (typeof value !== 'string' || value.charCodeAt(0) !== 0xdc00) return value;
	let keys = bigIntegerKeys.get(this);
	if (!keys) bigIntegerKeys.set(this, (keys = new Set()));
	keys.add(key);
	return value.slice(1);
}

/**
 * The text with every integer literal outside ±(2^53 - 1) put in quotes, so that
 * it parses as a string. Strings are skipped, so digits inside them stay as
 * they are; literals with a fraction or an exponent are left to be doubles.
 * @param {string} text
 */
export function quoteUnsafeIntegers(text, mark = '') {
	let out = '';
	let from = 0;
	const n = text.length;
	for (let i = 0; i < n; i++) {
		const ch = text.charCodeAt(i);
		if (ch === 34 /* " */) {
			for (i++; i < n; i++) {
				const c = text.charCodeAt(i);
				if (c === 92 /* \ */) i++;
				else if (c === 34) break;
			}
			continue;
		}
		if (ch !== 45 /* - */ && (ch < 48 || ch > 57)) continue;
		let end = i + 1;
		while (end < n && isNumberChar(text.charCodeAt(end))) end++;
		// Shorter literals are safe, and most are: no copy of them is made.
		if (end - i >= 16 && isBigIntegerText(text.slice(i, end))) {
			out += `${text.slice(from, i)}"${mark}${text.slice(i, end)}"`;
			from = end;
		}
		i = end - 1;
	}
	return from === 0 ? text : out + text.slice(from);
}

const isNumberChar = (c) => (c >= 48 && c <= 57) || c === 46 || c === 101 || c === 69 || c === 43 || c === 45;

/**
 * JSON text of a request body; BigInt values become number literals.
 * @param {unknown} value
 */
export function stringifyJSON(value) {
	return stringify(value, false);
}

/**
 * JSON text of a value read from an answer, as the server sent it: an integer
 * that `parseJSON` had to keep as text is written as the number it was, while
 * a string of digits stays a string.
 * @param {unknown} value
 * @param {number} [space] indentation, as JSON.stringify takes it
 */
export function stringifyExact(value, space) {
	return stringify(value, true, space);
}

function stringify(value, exact, space) {
	// A BigInt stands in as text with a mark made up for this call, which no
	// string of the body can hold by chance; JSON.stringify escapes its U+0000.
	const mark = `\u0000${Math.random().toString(36).slice(2)}:`;
	let marked = false;
	const text = JSON.stringify(
		value,
		function (key, v) {
			if (exact && typeof v === 'string' && bigIntegerKeys.get(this)?.has(key) && isBigIntegerText(v)) v = BigInt(v);
			if (typeof v !== 'bigint') return v;
			marked = true;
			return mark + v.toString();
		},
		space
	);
	if (!marked) return text;
	const escaped = JSON.stringify(mark).slice(1, -1).replace(/\\/g, '\\\\');
	return text.replace(new RegExp(`"${escaped}(-?\\d+)"`, 'g'), '$1');
}

/** Whether a value is an integer given as text because a double cannot hold it. */
export const isBigIntegerText = (v) => typeof v === 'string' && /^-?\d{16,}$/.test(v) && !Number.isSafeInteger(Number(v));
