// Syntax colouring for the code editor: a text becomes HTML whose visible text
// is exactly the input, with spans around comments, strings, keywords and the
// like. The editor lays it under a transparent textarea, so any character lost
// or added here would shift the caret against what is shown.

const JS_KEYWORDS =
	'async await break case catch class const continue debugger default delete do else export extends false finally for function if import in instanceof let new null of return static super switch this throw true try typeof undefined var void while with yield';
const SQL_KEYWORDS =
	'add all alter and as asc begin between by case check column commit constraint create cross default delete desc distinct drop else end exists explain false foreign from full group having if in index inner insert into is join key left like limit not null offset on or order outer pragma primary references replace returning right rollback select set show table then to transaction true union unique update using values view when where with';

const words = (list) => new Set(list.split(' '));

/** @typedef {[string, RegExp]} Rule a class name and a sticky pattern */

/** @type {Record<string, {rules: Rule[], keywords: Set<string>, caseless: boolean}>} */
const LANGUAGES = {
	js: {
		rules: [
			['comment', /\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/y],
			['string', /'(?:[^'\\\n]|\\.)*'?|"(?:[^"\\\n]|\\.)*"?|`(?:[^`\\]|\\[\s\S])*`?/y],
			['number', /\b(?:0[xob][\da-f_]+|\d[\d_]*(?:\.\d+)?(?:e[+-]?\d+)?)n?\b/iy],
			['word', /[A-Za-z_$][\w$]*/y]
		],
		keywords: words(JS_KEYWORDS),
		caseless: false
	},
	sql: {
		rules: [
			['comment', /--[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/y],
			['string', /'(?:[^']|'')*'?/y],
			['ident', /"(?:[^"]|"")*"?|`(?:[^`]|``)*`?/y],
			['number', /\b\d+(?:\.\d+)?(?:e[+-]?\d+)?\b/iy],
			['word', /[A-Za-z_][\w$]*/y]
		],
		keywords: words(SQL_KEYWORDS),
		caseless: true
	},
	// HTML with the template tags of document templates.
	html: {
		rules: [
			['comment', /<!--[\s\S]*?(?:-->|$)|\{#[\s\S]*?(?:#\}|$)/y],
			['template', /\{\{[\s\S]*?(?:\}\}|$)|\{%[\s\S]*?(?:%\}|$)/y],
			['tag', /<\/?[A-Za-z][\w:-]*|\/?>/y],
			['attr', /\s[A-Za-z_:][\w:.-]*(?==)/y],
			['string', /"[^"]*"?|'[^']*'?/y]
		],
		keywords: new Set(),
		caseless: false
	}
};

const escapeHTML = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * @param {string} language "js", "sql" or "html"; anything else gives plain text
 * @param {string} text
 * @returns {string} HTML
 */
export function highlight(language, text) {
	const lang = LANGUAGES[language];
	if (!lang) return escapeHTML(text);
	let out = '';
	let plain = '';
	let pos = 0;
	const flush = () => {
		out += escapeHTML(plain);
		plain = '';
	};
	while (pos < text.length) {
		let matched = false;
		for (const [cls, re] of lang.rules) {
			re.lastIndex = pos;
			const m = re.exec(text);
			if (!m || m[0] === '') continue;
			let kind = cls;
			if (cls === 'word') {
				const w = lang.caseless ? m[0].toLowerCase() : m[0];
				if (!lang.keywords.has(w)) {
					plain += m[0];
					pos += m[0].length;
					matched = true;
					break;
				}
				kind = 'keyword';
			}
			flush();
			out += `<span class="tok-${kind}">${escapeHTML(m[0])}</span>`;
			pos += m[0].length;
			matched = true;
			break;
		}
		if (!matched) plain += text[pos++];
	}
	flush();
	return out;
}
