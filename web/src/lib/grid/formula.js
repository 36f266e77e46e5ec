// A look at a formula before it is saved. The server accepts names it does not
// know (they read as nil), so a misspelt column or a function the language
// lacks is stored and every cell stays empty; this finds them first.

/** The functions of the formula language, and the four the system adds. */
export const FUNCTIONS = [
	'all', 'none', 'any', 'one', 'filter', 'map', 'find', 'findIndex', 'findLast', 'findLastIndex', 'count', 'sum',
	'groupBy', 'sortBy', 'reduce', 'len', 'type', 'abs', 'ceil', 'floor', 'round', 'int', 'float', 'string', 'trim',
	'trimPrefix', 'trimSuffix', 'upper', 'lower', 'split', 'splitAfter', 'replace', 'repeat', 'join', 'indexOf',
	'lastIndexOf', 'hasPrefix', 'hasSuffix', 'max', 'min', 'mean', 'median', 'toJSON', 'fromJSON', 'toBase64',
	'fromBase64', 'now', 'duration', 'date', 'timezone', 'first', 'last', 'get', 'take', 'keys', 'values', 'toPairs',
	'fromPairs', 'uniq', 'sort', 'bitand', 'bitor', 'bitxor', 'bitnand', 'bitnot', 'bitshl', 'bitshr', 'bitushr',
	'IF', 'LEN', 'UPPER', 'LOWER'
];

const KEYWORDS = new Set(['and', 'or', 'not', 'in', 'matches', 'contains', 'startsWith', 'endsWith', 'true', 'false', 'nil', 'let', 'if', 'else']);
const FUNCTION_SET = new Set(FUNCTIONS);

function distance(a, b) {
	const d = Array.from({ length: b.length + 1 }, (_, j) => j);
	for (let i = 1; i <= a.length; i++) {
		let prev = d[0];
		d[0] = i;
		for (let j = 1; j <= b.length; j++) {
			const here = d[j];
			d[j] = Math.min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] === b[j - 1] ? 0 : 1));
			prev = here;
		}
	}
	return d[b.length];
}

function nearest(name, candidates) {
	const lower = name.toLowerCase();
	const same = candidates.find((c) => c.toLowerCase() === lower);
	if (same) return same;
	let best = null;
	let bestD = Math.max(1, Math.floor(name.length / 3));
	for (const c of candidates) {
		const d = distance(lower, c.toLowerCase());
		if (d <= bestD) {
			best = c;
			bestD = d - 1;
		}
	}
	return best;
}

/**
 * The names an expression uses, as the language reads them: `{name, call}`
 * for each variable and each called function, skipping string literals,
 * members after a dot, map keys and keywords.
 * @param {string} expr
 */
export function namesIn(expr) {
	const out = [];
	const braces = [];
	let prev = '';
	let i = 0;
	const at = (k) => expr[k] ?? '';
	const nextSignificant = (k) => {
		while (k < expr.length && /\s/.test(expr[k])) k++;
		return expr[k] ?? '';
	};
	while (i < expr.length) {
		const ch = expr[i];
		if (/\s/.test(ch)) {
			i++;
			continue;
		}
		if (ch === '"' || ch === "'" || ch === '`') {
			i++;
			while (i < expr.length && expr[i] !== ch) i += expr[i] === '\\' && ch !== '`' ? 2 : 1;
			i++;
			prev = 'literal';
			continue;
		}
		if (/[0-9]/.test(ch)) {
			while (/[0-9a-zA-Z_.]/.test(at(i)) && !(at(i) === '.' && at(i + 1) === '.')) i++;
			prev = 'literal';
			continue;
		}
		if (ch === '#') {
			// The element of a predicate (#, #index, #acc): no column.
			i++;
			while (/[A-Za-z0-9_]/.test(at(i))) i++;
			prev = 'literal';
			continue;
		}
		if (/[A-Za-z_$]/.test(ch)) {
			const start = i;
			while (/[A-Za-z0-9_$]/.test(at(i))) i++;
			const name = expr.slice(start, i);
			const next = nextSignificant(i);
			const member = prev === '.';
			const key = next === ':' && at(i + 1) !== ':' && braces.at(-1) === '{' && (prev === '{' || prev === ',');
			if (!member && !key && !KEYWORDS.has(name)) out.push({ name, call: next === '(' });
			if (name === 'let') {
				// `let x = …;` names a variable of its own.
				const m = /^\s*([A-Za-z_$][A-Za-z0-9_$]*)\s*=/.exec(expr.slice(i));
				if (m) {
					out.push({ name: m[1], defines: true });
					i += m[0].length;
					prev = '=';
					continue;
				}
			}
			prev = 'name';
			continue;
		}
		if (ch === '?' && at(i + 1) === '.') {
			prev = '.';
			i += 2;
			continue;
		}
		if (ch === '.' && at(i + 1) !== '.') {
			prev = '.';
			i++;
			continue;
		}
		if (ch === '{' || ch === '[' || ch === '(') braces.push(ch);
		if (ch === '}' || ch === ']' || ch === ')') braces.pop();
		prev = ch;
		i++;
	}
	return out;
}

/**
 * Warnings about an expression, before it is saved.
 * @param {string} expr
 * @param {{name: string, effective_name: string}[]} columns the table's columns
 * @returns {string[]}
 */
export function formulaWarnings(expr, columns) {
	const names = namesIn(expr ?? '');
	const columnNames = columns.map((c) => c.name);
	const known = new Set(columnNames);
	for (const n of names) if (n.defines) known.add(n.name);
	const warnings = [];
	const seen = new Set();
	for (const n of names) {
		if (n.defines || seen.has(n.name)) continue;
		seen.add(n.name);
		if (n.call) {
			if (FUNCTION_SET.has(n.name)) continue;
			const hint = nearest(n.name, FUNCTIONS);
			warnings.push(`${n.name}() is not a function of the formula language${hint ? `; did you mean ${hint}()?` : '.'}`);
			continue;
		}
		if (known.has(n.name)) continue;
		const byDisplay = columns.find((c) => c.effective_name === n.name && c.name !== n.name);
		if (byDisplay) {
			warnings.push(`${n.name} is a display name; formulas use the column name ${byDisplay.name}.`);
			continue;
		}
		const hint = nearest(n.name, columnNames);
		warnings.push(`${n.name} is not a column of this table, so it reads as empty${hint ? `; did you mean ${hint}?` : '.'}`);
	}
	return warnings;
}
