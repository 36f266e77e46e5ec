// The pure rules of the tool screens: syntax colouring that keeps the text
// exactly as typed, which statements the SQL editor asks about, where a
// database error points, the names a document template reaches fields by,
// and the file name of a download.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dispositionName } from '../src/lib/api/core.js';
import { isAdminScreen } from '../src/lib/navigation.js';
import { highlight } from '../src/lib/tools/highlight.js';
import { templateIdentifier } from '../src/lib/tools/identifier.js';
import { errorPosition, mayWrite, statementKind } from '../src/lib/tools/sqltext.js';

const unescape = (html) => html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

test('colouring keeps every character, escapes markup and marks the tokens', () => {
	const texts = {
		js: ['const a = "x<y" + `t ${1}` // c\n/* open', "return 'unclosed\nnext", 'if (a && b) { x = 0x1F; }'],
		sql: ["SELECT * FROM \"we\"\"ird\" WHERE a = 'it''s' -- <b>\nAND b", "/* open comment\nselect", 'select `x` from t where n > 1.5e3'],
		html: ['<p class="a">{{ name|upper }}</p>{% if x %}&amp;{% endif %}', '<!-- note', '{# hidden #}<b>x</b>'],
		none: ['<script>alert(1)</script> & more']
	};
	for (const [lang, list] of Object.entries(texts)) {
		for (const text of list) {
			const html = highlight(lang, text);
			assert.equal(unescape(html), text, `${lang}: ${text}`);
			assert.ok(!/<(?!\/?span)/.test(html), `${lang} leaves only spans: ${html}`);
		}
	}
	assert.equal(highlight('sql', 'select 1'), '<span class="tok-keyword">select</span> <span class="tok-number">1</span>');
	assert.equal(highlight('js', 'selection'), 'selection');
	assert.match(highlight('html', '{{ a }}'), /^<span class="tok-template">\{\{ a \}\}<\/span>$/);
	assert.match(highlight('js', '// x <b>'), /tok-comment">\/\/ x &lt;b&gt;</);
});

test('the editor asks before a statement that may write', () => {
	const cases = [
		['SELECT 1', false],
		['  select * from t', false],
		['-- note\n/* more */ SELECT 1', false],
		['EXPLAIN SELECT 1', false],
		['WITH x AS (SELECT 1) SELECT * FROM x', false],
		["WITH x AS (SELECT 'insert' AS w) SELECT * FROM x", false],
		['WITH x AS (SELECT inserted_at FROM t) SELECT * FROM x', false],
		['with d as (delete from t returning id) select count(*) from d', true],
		['PRAGMA table_info(t)', false],
		['PRAGMA user_version', false],
		['PRAGMA journal_mode = WAL', true],
		['PRAGMA foreign_keys(1)', true],
		['PRAGMA optimize', true],
		['(SELECT 1)', true],
		['UPDATE t SET a = 1', true],
		['-- only a comment', true],
		['', true]
	];
	for (const [sql, want] of cases) assert.equal(mayWrite(sql), want, sql);
	assert.equal(statementKind('/* x */ delete from t'), 'DELETE');
});

// The messages as the drivers word them: SQLite's own, PostgreSQL's severity
// and primary text with the SQLSTATE, MySQL's and MariaDB's with their code.
test('an error message points at its line and column', () => {
	const cases = [
		['SELEC 1', 'near "SELEC": syntax error', { line: 1, column: 1, length: 5 }],
		['SELECT name,\n  qty\nFROM items\nORDER BY qty DESK', 'near "DESK": syntax error', { line: 4, column: 14, length: 4 }],
		// A whole word is preferred over the same letters inside another.
		['SELECT fromage FROM FROM t', 'ERROR: syntax error at or near "FROM" (SQLSTATE 42601)', { line: 1, column: 16, length: 4 }],
		['SELECT a\nFRM t', "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 't' at line 2", { line: 2, column: 5, length: 1 }],
		['SELECT a FROM t WHERE', "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your MySQL server version for the right syntax to use near '' at line 1", { line: 1, column: 22, length: 1 }]
	];
	for (const [sql, message, want] of cases) {
		const got = errorPosition(sql, message);
		assert.deepEqual(got && { line: got.line, column: got.column, length: got.length }, want, message);
		assert.equal(sql.slice(got.offset, got.offset + got.length).toLowerCase(), sql.slice(got.offset, got.offset + want.length).toLowerCase());
	}
	assert.equal(errorPosition('SELECT x FROM t', 'no such column: x'), null);
	assert.equal(errorPosition('SELECT 1', 'near "zzz": syntax error'), null);
});

test('template field names follow the server rule', () => {
	const cases = [
		['Größe (kg)', 'Groesse_kg_'],
		['Über uns', 'Ueber_uns'],
		['2024', '_2024'],
		['', '_'],
		['café', 'caf_'],
		['a--b', 'a_b'],
		['plain_name', 'plain_name']
	];
	for (const [name, want] of cases) assert.equal(templateIdentifier(name), want, name);
});

test('a download keeps the name the server suggests', () => {
	assert.equal(dispositionName('attachment; filename="items.csv"'), 'items.csv');
	assert.equal(dispositionName('attachment; filename="a \\"b\\".csv"'), 'a "b".csv');
	assert.equal(dispositionName('attachment; filename=plain.db'), 'plain.db');
	assert.equal(dispositionName(null), '');
});

test('the screens for administrators only, and those a viewer may use', () => {
	const cases = [
		['/sql', true],
		['/scripts', true],
		['/webhooks', true],
		['/documents', true],
		['/remote', true],
		['/settings', true],
		['/admin/users', true],
		['/datasources/new', true],
		// What a viewer is offered: the exports, the file library, the tables.
		['/imports', false],
		['/files', false],
		['/tables/3', false],
		['/account/tokens', false],
		['/', false],
		// A path that only starts like an administrators' screen is not one.
		['/sqlite', false],
		['/settings-help', false]
	];
	for (const [path, want] of cases) assert.equal(isAdminScreen(path), want, path);
});
