// A look at a formula before it is saved. The server accepts names it does not
// know (they read as nil), so a misspelt column or a function the language
// lacks is stored and every cell stays empty; this finds them first. It reads
// the names the server's compiled program uses (the formula preview's
// `names`: {name, args, from, to}, `args` null for a variable, `from` and `to`
// bytes of the expression's UTF-8 text), never the text itself.

import { FORMULA_FUNCTIONS, FUNCTION_BY_NAME, argumentCount, takesArguments } from './formula_functions.js';

// The names of the functions a formula may call.
const FUNCTIONS = FORMULA_FUNCTIONS.map((f) => f.name);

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
 * @typedef {{name: string, args: number | null, from: number, to: number}} NameUse
 * @typedef {{uses: {from: number, to: number}[], text: string}} Fix every use
 *   of one name replaced by `text`
 * @typedef {{text: string, fix?: Fix, otherwise?: string}} Problem said as
 *   `text` (which offers the fix) once the server accepts the fixed formula,
 *   else as `otherwise`
 */

/**
 * The problems of a formula, from the names its compiled program uses.
 * @param {NameUse[]} names
 * @param {{name: string, effective_name: string}[]} columns the table's columns
 * @returns {Problem[]}
 */
export function formulaProblems(names, columns) {
	const columnNames = columns.map((c) => c.name);
	const known = new Set(columnNames);
	const problems = [];
	const said = new Set();
	const once = (problem) => {
		if (said.has(problem.text)) return;
		said.add(problem.text);
		problems.push(problem);
	};
	// Every use of a name the same way (called or read), for a fix of all of them.
	const usesOf = (n) => names.filter((u) => u.name === n.name && (u.args === null) === (n.args === null)).map((u) => ({ from: u.from, to: u.to }));
	for (const n of names) {
		if (n.args !== null) {
			const f = FUNCTION_BY_NAME.get(n.name);
			if (f) {
				if (takesArguments(n.name, n.args)) continue;
				const outcome = f.added ? ', so its cells stay empty' : ': the server refuses this formula';
				once({ text: `${f.signature} takes ${argumentCount(f)}, not ${n.args}${outcome}.` });
				continue;
			}
			const plain = `${n.name}() is not a function of the formula language.`;
			const hint = nearest(n.name, FUNCTIONS);
			if (hint && takesArguments(hint, n.args)) {
				once({ text: `${n.name}() is not a function of the formula language; did you mean ${hint}()?`, fix: { uses: usesOf(n), text: hint }, otherwise: plain });
			} else if (hint) {
				// A name is offered only where the call would then be accepted.
				const h = FUNCTION_BY_NAME.get(hint);
				once({ text: `${n.name}() is not a function of the formula language; the nearest, ${h.signature}, takes ${argumentCount(h)}, not ${n.args}.` });
			} else once({ text: plain });
			continue;
		}
		if (known.has(n.name)) continue;
		const unknown = `${n.name} is not a column of this table, so it reads as empty`;
		const byDisplay = columns.find((c) => c.effective_name === n.name && c.name !== n.name);
		if (byDisplay) {
			once({ text: `${n.name} is a display name; formulas use the column name ${byDisplay.name}.`, fix: { uses: usesOf(n), text: byDisplay.name }, otherwise: `${unknown}.` });
			continue;
		}
		const hint = nearest(n.name, columnNames);
		if (hint) once({ text: `${unknown}; did you mean ${hint}?`, fix: { uses: usesOf(n), text: hint }, otherwise: `${unknown}.` });
		else once({ text: `${unknown}.` });
	}
	return problems;
}

/**
 * The expression with `fix` applied: each use's bytes replaced.
 * @param {string} expr
 * @param {Fix} fix
 */
export function applyFix(expr, fix) {
	const bytes = new TextEncoder().encode(expr);
	const decoder = new TextDecoder();
	let out = '';
	let at = 0;
	for (const u of [...fix.uses].sort((a, b) => a.from - b.from)) {
		out += decoder.decode(bytes.subarray(at, u.from)) + fix.text;
		at = u.to;
	}
	return out + decoder.decode(bytes.subarray(at));
}

/**
 * Warnings about a formula, before it is saved: each problem with its fix
 * where `accepted(fix)` says the server takes the fixed formula.
 * @param {NameUse[]} names
 * @param {{name: string, effective_name: string}[]} columns the table's columns
 * @param {(fix: Fix) => boolean} accepted
 * @returns {string[]}
 */
export function formulaWarnings(names, columns, accepted = () => false) {
	return formulaProblems(names ?? [], columns).map((p) => (!p.fix || accepted(p.fix) ? p.text : p.otherwise ?? p.text));
}
