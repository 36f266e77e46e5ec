// The pure rules of the tool screens: syntax colouring that keeps the text
// exactly as typed, which statements the SQL editor asks about, where a
// database error points, the names a document template reaches fields by,
// the file name of a download, and a CSV file read, checked and written again
// as the server's import reads it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dispositionName } from '../src/lib/api/core.js';
import { isAdminScreen } from '../src/lib/navigation.js';
import { highlight } from '../src/lib/tools/highlight.js';
import { badCells, cellFits, detectDelimiter, parseCSV, writeCSV } from '../src/lib/tools/csvcheck.js';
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

test('a CSV file is read into the records the server reads, numbered from the header as 1', () => {
	const cases = [
		['semicolons win', 'a;b;c\n1;2;3\n', ';', [['1', '2', '3']]],
		['a tie goes to the comma', 'a,b;c\nx,y;z\n', ',', [['x', 'y;z']]],
		['commas inside quotes do not count', '"a,b";c\n1;2', ';', [['1', '2']]],
		['one column', 'only\nx\n', ',', [['x']]],
		['CRLF, blank lines and a missing last line end', 'a,b\r\n\r\n1,2\r\n\n3,4', ',', [['1', '2'], ['3', '4']]],
		['quoted delimiters, line breaks and doubled quotes', 'a,b\n"x,y","line\nbreak ""q"""\n', ',', [['x,y', 'line\nbreak "q"']]],
		['lenient quotes are kept as text', 'a,b\nsay "hi",x\n"open "q" end",z\n', ',', [['say "hi"', 'x'], ['open "q" end', 'z']]],
		['a quote left open ends the file', 'a,b\n1,"never closed\n2,3', ',', [['1', 'never closed\n2,3']]],
		['a carriage return inside a field is text', 'a,b\nx\ry,z\n', ',', [['x\ry', 'z']]],
		['a trailing delimiter is an empty field', 'a,b\n1,\n', ',', [['1', '']]],
		['ragged records are kept', 'a,b\n1\n1,2,3\n', ',', [['1'], ['1', '2', '3']]]
	];
	for (const [name, text, delimiter, records] of cases) {
		const parsed = parseCSV(text);
		assert.equal(parsed.delimiter, delimiter, name);
		assert.deepEqual(
			parsed.records.map((r) => r.fields),
			records,
			name
		);
		assert.deepEqual(
			parsed.records.map((r) => r.number),
			records.map((_, i) => i + 2),
			name
		);
	}
	assert.equal(parseCSV(''), null);
	assert.equal(parseCSV('\na,b\n1,2'), null, 'a blank first line is an empty file');
	assert.deepEqual(parseCSV(' a , b\n1,2').headers, ['a', 'b']);
	assert.equal(detectDelimiter('a\tb\tc,d'), '\t');
});

test('cells are checked as the import converts them', () => {
	const cases = [
		['number', ['42', ' 42 ', '-7', '+7', '9223372036854775807', '-9223372036854775808', ''], ['4.2', '9223372036854775808', 'n/a', '1e3', '0x10', '- 1']],
		['decimal', ['1.5', '-.5', '5.', '1e10', '2E-3', '0x1.8p3', '-0X1P-2', '1e-400'], ['n/a', '.', '1e', 'e5', '1e400', 'inf', 'nan', '0x1.8', '1,5']],
		['boolean', ['true', 'FALSE', ' True '], ['yes', 'maybe', '1', 't']],
		[
			'date',
			['2026-12-17', '2024-02-29', '17.12.2026', '12/17/2026', '2026-12-17 9:05:00', '2026-12-17T09:05:00.123', '2026-12-17T09:05:00Z', '2026-12-17T09:05:00,5+01:30', '0050-01-01'],
			['2026-02-30', '2023-02-29', '1/2/2026', '2026-12-17T24:00:00', '2026-12-17T09:60:00', '2026-12-17T09:05', '2026-12-17T09:05:00+1:00', '2026-12-17 09:05:00Z', 'tomorrow', '2026-13-01']
		],
		['datetime', ['2026-12-17T09:05:00Z'], ['2026-12-17T09:05:00+24:00']],
		['text', ['anything', 'n/a'], []]
	];
	for (const [type, good, bad] of cases) {
		for (const cell of good) assert.equal(cellFits(cell, type), true, `${type} takes ${JSON.stringify(cell)}`);
		for (const cell of bad) assert.equal(cellFits(cell, type), false, `${type} refuses ${JSON.stringify(cell)}`);
	}
});

test('every bad cell of every column is found, and the file is written again with the chosen ones empty', () => {
	const rows = Array.from({ length: 3000 }, (_, i) => `${i},${i % 2 ? 'true' : 'false'},${i * 2},"note, ${i}"`);
	rows[1500] = '1500,maybe,3000,"note, 1500"';
	rows[2500] = '2500,false,n/a,"say ""hi"""';
	rows[2600] = '2600,maybe,n/a,';
	const text = `id,flag,amount,note\n${rows.join('\n')}\n`;
	const parsed = parseCSV(text);
	const types = ['number', 'boolean', 'number', 'text'];
	const bad = badCells(parsed, types);
	assert.deepEqual([...bad.keys()], [1, 2]);
	assert.deepEqual(bad.get(1), [
		{ row: 1502, value: 'maybe' },
		{ row: 2602, value: 'maybe' }
	]);
	assert.deepEqual(bad.get(2), [
		{ row: 2502, value: 'n/a' },
		{ row: 2602, value: 'n/a' }
	]);
	const written = writeCSV(parsed, new Map([[2, new Set(bad.get(2).map((c) => c.row))]]));
	const again = parseCSV(written);
	assert.equal(again.delimiter, ',');
	assert.deepEqual(again.headers, parsed.headers);
	assert.equal(again.records.length, parsed.records.length);
	for (const [i, r] of again.records.entries()) {
		const want = parsed.records[i].fields.map((f, c) => (c === 2 && (r.number === 2502 || r.number === 2602) ? '' : f));
		assert.deepEqual(r.fields, want, `row ${r.number}`);
	}
	assert.deepEqual([...badCells(again, types).keys()], [1]);
	// Semicolons, tabs and lone empty fields survive the writing too.
	for (const original of ['a;b\n"x,y";1\n', 'one\n""\nz\n', 'a\tb\n"q ""t"""\t2\n']) {
		const p = parseCSV(original);
		const q = parseCSV(writeCSV(p, new Map()));
		assert.equal(q.delimiter, p.delimiter, original);
		assert.deepEqual(q.records, p.records, original);
	}
});
