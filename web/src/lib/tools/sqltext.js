// What the SQL editor works out from a statement's text before and after it
// runs: whether it may change the database (so that the editor asks first),
// and where in the text an error message points.

const READ_KINDS = new Set(['SELECT', 'WITH', 'EXPLAIN', 'SHOW', 'PRAGMA']);
const READING_PRAGMA_CALLS = new Set([
	'TABLE_INFO',
	'TABLE_XINFO',
	'INDEX_LIST',
	'INDEX_INFO',
	'INDEX_XINFO',
	'FOREIGN_KEY_LIST',
	'FOREIGN_KEY_CHECK',
	'INTEGRITY_CHECK',
	'QUICK_CHECK',
	'TABLE_LIST'
]);
const WRITING_PRAGMAS = new Set(['OPTIMIZE', 'WAL_CHECKPOINT', 'INCREMENTAL_VACUUM', 'SHRINK_MEMORY']);

/** The text without its leading comments and white space. */
export function stripLeadingComments(sql) {
	let s = sql;
	for (;;) {
		s = s.trim();
		if (s.startsWith('--')) {
			const nl = s.indexOf('\n');
			s = nl < 0 ? '' : s.slice(nl + 1);
		} else if (s.startsWith('/*')) {
			const end = s.indexOf('*/');
			s = end < 0 ? '' : s.slice(end + 2);
		} else {
			return s;
		}
	}
}

/** The statement's kind, its first word in upper case ("" for none). */
export function statementKind(sql) {
	return stripLeadingComments(sql).split(/\s+/)[0].toUpperCase();
}

/** Whether `c` occurs outside single-quoted strings. */
function outsideQuotes(s, c) {
	let quoted = false;
	for (const ch of s) {
		if (ch === "'") quoted = !quoted;
		else if (ch === c && !quoted) return true;
	}
	return false;
}

/**
 * Whether the server will run the statement as a write: anything but a plain
 * read, and the reads that change something (a WITH around an INSERT, UPDATE,
 * DELETE or MERGE; a PRAGMA that sets a value).
 */
export function mayWrite(sql) {
	const kind = statementKind(sql);
	if (!READ_KINDS.has(kind)) return true;
	const body = stripLeadingComments(sql);
	if (kind === 'WITH') {
		return body
			.replace(/'(?:[^']|'')*'/g, ' ')
			.toUpperCase()
			.split(/[^A-Z0-9_]+/)
			.some((w) => w === 'INSERT' || w === 'UPDATE' || w === 'DELETE' || w === 'MERGE');
	}
	if (kind === 'PRAGMA') {
		if (outsideQuotes(body, '=')) return true;
		const name = (/^PRAGMA\s+(?:\w+\.)?(\w+)/i.exec(body)?.[1] ?? '').toUpperCase();
		if (WRITING_PRAGMAS.has(name)) return true;
		if (outsideQuotes(body, '(')) return !READING_PRAGMA_CALLS.has(name);
	}
	return false;
}

/**
 * Where an error message of the database points in the statement, as a
 * character offset with its line and column (both from 1), or null. The
 * databases name the text at the error rather than its position: PostgreSQL
 * "at or near "x"", SQLite "near "x": syntax error", MySQL and MariaDB
 * "near 'x' at line n" (the rest of the statement from the error on).
 * @param {string} sql
 * @param {string} message
 * @returns {{offset: number, length: number, line: number, column: number} | null}
 */
export function errorPosition(sql, message) {
	let offset = -1;
	let length = 0;
	const mysql = /near '([\s\S]*)' at line (\d+)/.exec(message);
	if (mysql) {
		const text = mysql[1];
		const lineStart = lineOffset(sql, Number(mysql[2]));
		if (text === '') {
			offset = sql.trimEnd().length;
		} else if (lineStart >= 0) {
			offset = sql.indexOf(text, lineStart);
			if (offset < 0) offset = sql.indexOf(text.split('\n')[0], lineStart);
		}
		length = firstToken(text).length;
	} else {
		const near = /near "((?:[^"]|"")*)"/.exec(message);
		if (!near) return null;
		const text = near[1].replace(/""/g, '"');
		offset = findToken(sql, text);
		length = text.length;
	}
	if (offset < 0) return null;
	const before = sql.slice(0, offset).split('\n');
	return { offset, length: Math.max(length, 1), line: before.length, column: before[before.length - 1].length + 1 };
}

/** The offset where line `n` (from 1) begins, or -1. */
function lineOffset(text, n) {
	let at = 0;
	for (let i = 1; i < n; i++) {
		at = text.indexOf('\n', at);
		if (at < 0) return -1;
		at++;
	}
	return at;
}

const firstToken = (text) => /^\S*/.exec(text)[0] || text;

/** The first place `token` stands as a whole word (or at all), case-insensitively. */
function findToken(sql, token) {
	const lower = sql.toLowerCase();
	const t = token.toLowerCase();
	if (t === '') return -1;
	const wordy = /^\w/.test(t) && /\w$/.test(t);
	for (let at = lower.indexOf(t); at >= 0; at = lower.indexOf(t, at + 1)) {
		if (!wordy) return at;
		const before = at === 0 ? '' : lower[at - 1];
		const after = lower[at + t.length] ?? '';
		if (!/\w/.test(before) && !/\w/.test(after)) return at;
	}
	return lower.indexOf(t);
}
