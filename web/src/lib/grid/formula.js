// A look at a formula before it is saved. The server accepts names it does not
// know (they read as nil), so a misspelt column or a function the language
// lacks is stored and every cell stays empty; this finds them first.

import { FORMULA_FUNCTIONS, FUNCTION_BY_NAME, argumentCount, takesArguments } from './formula_functions.js';

/** The names of the functions a formula may call. */
export const FUNCTIONS = FORMULA_FUNCTIONS.map((f) => f.name);

const KEYWORDS = new Set(['and', 'or', 'not', 'in', 'matches', 'contains', 'startsWith', 'endsWith', 'true', 'false', 'nil', 'let', 'if', 'else']);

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

// The number of arguments of the call whose "(" is at `open`: the commas at
// its own level, a trailing one not counted (as the language reads it).
function argumentsAt(expr, open) {
	let depth = 0;
	let count = 0;
	let pending = false;
	for (let i = open + 1; i < expr.length; i++) {
		const ch = expr[i];
		if (ch === '"' || ch === "'" || ch === '`') {
			i++;
			while (i < expr.length && expr[i] !== ch) i += expr[i] === '\\' && ch !== '`' ? 2 : 1;
			if (depth === 0) pending = true;
			continue;
		}
		if (ch === '(' || ch === '[' || ch === '{') depth++;
		else if (ch === ')' || ch === ']' || ch === '}') {
			if (depth === 0) return count + (pending ? 1 : 0);
			depth--;
		} else if (ch === ',' && depth === 0) {
			if (pending) count++;
			pending = false;
			continue;
		} else if (/\s/.test(ch)) continue;
		if (depth >= 0) pending = true;
	}
	return count + (pending ? 1 : 0);
}

/**
 * The names an expression uses, as the language reads them: `{name, call}`
 * for each variable and each called function (with `args`, its number of
 * arguments), skipping string literals, members after a dot, map keys and
 * keywords.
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
			if (!member && !key && !KEYWORDS.has(name)) {
				if (next === '(') out.push({ name, call: true, args: argumentsAt(expr, expr.indexOf('(', i)) });
				else out.push({ name, call: false });
			}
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
	const said = new Set();
	const once = (text) => {
		if (said.has(text)) return;
		said.add(text);
		warnings.push(text);
	};
	for (const n of names) {
		if (n.defines) continue;
		if (n.call) {
			const known = FUNCTION_BY_NAME.get(n.name);
			if (known) {
				if (takesArguments(n.name, n.args)) continue;
				const outcome = known.added ? ', so its cells stay empty' : ': the server refuses this formula';
				once(`${known.signature} takes ${argumentCount(known)}, not ${n.args}${outcome}.`);
				continue;
			}
			// A name is offered only where the call would then be accepted.
			const hint = nearest(n.name, FUNCTIONS);
			if (hint && takesArguments(hint, n.args)) once(`${n.name}() is not a function of the formula language; did you mean ${hint}()?`);
			else if (hint) {
				const f = FUNCTION_BY_NAME.get(hint);
				once(`${n.name}() is not a function of the formula language; the nearest, ${f.signature}, takes ${argumentCount(f)}, not ${n.args}.`);
			} else once(`${n.name}() is not a function of the formula language.`);
			continue;
		}
		if (seen.has(n.name)) continue;
		seen.add(n.name);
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
