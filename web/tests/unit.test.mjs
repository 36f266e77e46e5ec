// The interface's pure rules: what an editor's text becomes on the wire, the
// `where` tree the filter editor builds, and what display formats may output.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseJSON, stringifyExact, stringifyJSON } from '../src/lib/api/json.js';
import { fromWhere, operatorsFor, toWhere } from '../src/lib/grid/filter.js';
import { display, formatDataSize, formatDate, formatDuration, markdownToHTML, plainText } from '../src/lib/grid/format.js';
import { editText, parseInput, zonedTime } from '../src/lib/grid/values.js';

process.env.TZ = 'Europe/Berlin';

test('answers keep integers beyond 2^53 exactly, as text; everything else parses as JSON does', () => {
	for (const [text, want] of [
		['{"id": 9007199254740993, "n": 42}', { id: '9007199254740993', n: 42 }],
		['[-9223372036854775808, 9223372036854775807]', ['-9223372036854775808', '9223372036854775807']],
		// Safe integers, fractions and exponents stay numbers.
		['[9007199254740991, 12345678901234567.5, 1e300, -0.5]', [9007199254740991, 12345678901234567.5, 1e300, -0.5]],
		// Digits inside strings, escaped quotes included, are left alone.
		['{"s": "9007199254740993", "t": "a \\" 9007199254740993 \\" b", "k": 9007199254740993}', { s: '9007199254740993', t: 'a " 9007199254740993 " b', k: '9007199254740993' }],
		['{"nested": {"a": [1, {"b": 18446744073709551616}]}}', { nested: { a: [1, { b: '18446744073709551616' }] } }],
		['{"9007199254740993": true}', { '9007199254740993': true }]
	]) {
		assert.deepEqual(parseJSON(text), want, text);
	}
	assert.throws(() => parseJSON('{"a": 9007199254740993'));
	// Wherever in the answer the long integer stands, it is found.
	for (let pad = 0; pad <= 17; pad++) {
		const text = `[${' '.repeat(pad)}123456789012345, -9007199254740993]`;
		assert.deepEqual(parseJSON(text), [123456789012345, '-9007199254740993'], text);
	}
});

test('request bodies send BigInt values as bare number literals', () => {
	for (const [value, want] of [
		[{ id: 9007199254740993n, name: 'x' }, '{"id":9007199254740993,"name":"x"}'],
		[{ where: { col: 'n', op: 'in', val: [-9223372036854775808n, 1] } }, '{"where":{"col":"n","op":"in","val":[-9223372036854775808,1]}}'],
		// Text that looks like the stand-in is still sent as text.
		[{ s: '\u0000bigint:1', n: 2n ** 63n - 1n }, '{"s":"\\u0000bigint:1","n":9223372036854775807}'],
		[{ plain: 1 }, '{"plain":1}']
	]) {
		assert.equal(stringifyJSON(value), want);
	}
	assert.deepEqual(parseJSON(stringifyJSON({ id: 9007199254740993n })), { id: '9007199254740993' });
});

test('editor input becomes the value a write takes, or a refusal', () => {
	const cases = [
		['number', '42', 42],
		['number', ' -7 ', -7],
		['number', '', null],
		['number', '1.5', 'refused'],
		// Beyond 2^53 a whole number goes out digit for digit, up to the 64-bit range.
		['number', '9007199254740993', 9007199254740993n],
		['number', '-9223372036854775808', -9223372036854775808n],
		['number', '9223372036854775808', 'refused'],
		['number', '12abc', 'refused'],
		// Decimals travel as text so that no digit is lost.
		['decimal', '12.50', '12.50'],
		['decimal', '0.1000000000000000055511', '0.1000000000000000055511'],
		['decimal', '1,5', 'refused'],
		['boolean', 'yes', true],
		['boolean', 'maybe', 'refused'],
		['date', '2026-02-28', '2026-02-28'],
		['date', '2026-02-30', 'refused'],
		['date', '28.02.2026', 'refused'],
		['datetime', '2026-07-01T12:30:00', '2026-07-01T10:30:00Z'],
		['uuid', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'],
		['uuid', 'a0eebc99', 'refused'],
		// JSON is stored as its canonical text, scalars included.
		['json', '{ "a": [1, 2] }', '{"a":[1,2]}'],
		['json', '"text"', '"text"'],
		['json', '{a: 1}', 'refused'],
		['text', '  spaced  ', '  spaced  ']
	];
	for (const [type, input, want] of cases) {
		const got = parseInput(type, input);
		if (want === 'refused') assert.equal(got.ok, false, `${type} ${input}`);
		else assert.deepEqual(got, { ok: true, value: want }, `${type} ${input}`);
	}
	assert.deepEqual(parseInput('boolean', false), { ok: true, value: false });
});

test('a date-time without a zone is the UTC the server writes, shown in the browser zone', () => {
	for (const stored of ['2026-07-01T10:30:00', '2026-07-01 10:30:00']) {
		assert.equal(editText('datetime', stored), '2026-07-01T12:30:00', stored);
		assert.deepEqual(parseInput('datetime', editText('datetime', stored)), { ok: true, value: '2026-07-01T10:30:00Z' });
		assert.equal(formatDate(stored, {}, true), '2026-07-01 12:30', stored);
	}
	// Across midnight, the day moves with the zone.
	assert.equal(formatDate('2026-07-01T23:30:00', {}, true), '2026-07-02 01:30');
});

test('a date-time column without a zone shows and keeps its wall clock, in any browser zone', () => {
	// The server answers wall-clock values with a "Z" too; they are not moments.
	const stored = '2024-03-31T02:30:00Z';
	assert.equal(formatDate(stored, {}, true, false), '2024-03-31 02:30');
	assert.equal(formatDate(stored, { date_format: 'gb' }, true, false), '31/03/2024, 02:30');
	assert.equal(editText('datetime', stored, false), '2024-03-31T02:30:00');
	assert.deepEqual(parseInput('datetime', '2024-03-31T02:30:00', false), { ok: true, value: stored });
	assert.deepEqual(parseInput('datetime', '2024-03-31T02:30', false), { ok: true, value: stored });
	assert.equal(parseInput('datetime', 'soon', false).ok, false);
	// The same text in a zoned column is a moment, shown in Berlin's summer time.
	assert.equal(formatDate(stored, {}, true, true), '2024-03-31 04:30');
	assert.equal(display({ ui_type: 'datetime', db_data_type: 'timestamp without time zone' }, stored).text, '2024-03-31 02:30');
	assert.equal(display({ ui_type: 'datetime', db_data_type: 'timestamp with time zone' }, stored).text, '2024-03-31 04:30');
});

test('which date-time columns name moments, by database and type', () => {
	for (const [type, dbType, zoned] of [
		['timestamp with time zone', 'postgres', true],
		['timestamp without time zone', 'postgres', false],
		['timestamp', 'mysql', true],
		['timestamp', 'mariadb', true],
		['datetime', 'mariadb', false],
		['TIMESTAMP', 'sqlite', false],
		['timestamptz', 'sqlite', false],
		['DATETIME', '', false],
		['virtual', 'sqlite', true]
	]) {
		assert.equal(zonedTime({ db_data_type: type }, dbType), zoned, `${dbType} ${type}`);
	}
});

test('dates before the common era keep their BC, and are edited as written', () => {
	for (const [stored, withTime, shown] of [
		['0044-03-15 BC', false, '0044-03-15 BC'],
		['0044-03-15 12:30:00 BC', true, '0044-03-15 12:30 BC'],
		['0044-03-15 12:30:00+00 BC', true, '0044-03-15 12:30 BC']
	]) {
		assert.equal(formatDate(stored, {}, withTime, true), shown, stored);
		assert.equal(formatDate(stored, {}, withTime, false), shown, stored);
		const type = withTime ? 'datetime' : 'date';
		assert.deepEqual(parseInput(type, editText(type, stored)), { ok: true, value: stored }, stored);
	}
});

test('editor text of stored values reads back to the same value', () => {
	for (const [type, stored] of [
		['datetime', '2026-07-01T10:30:00Z'],
		['date', '2026-02-28'],
		['json', '{"a":[1,2]}'],
		['number', 7]
	]) {
		const back = parseInput(type, editText(type, stored));
		assert.deepEqual(back, { ok: true, value: stored }, type);
	}
});

test('a JSON document read from an answer is shown, edited and written back with its big integers as numbers', () => {
	// As PostgreSQL answers a jsonb column: the document inside the record.
	const answer = parseJSON(
		'{"records": [{"id": 1, "doc": {"n": 9007199254740993, "s": "9007199254740993", "list": [18446744073709551616, 2], "deep": {"k": -9223372036854775808}}}]}'
	);
	const doc = answer.records[0].doc;
	const want = '{"n":9007199254740993,"s":"9007199254740993","list":[18446744073709551616,2],"deep":{"k":-9223372036854775808}}';
	assert.equal(stringifyExact(doc), want);
	assert.equal(plainText(doc), want);
	// The editor starts from the document as stored; saving it unchanged sends
	// the same numbers, and a string of digits stays a string.
	const text = editText('json', doc);
	assert.equal(JSON.stringify(JSON.parse(text)), JSON.stringify(JSON.parse(want)));
	assert.match(text, /"n": 9007199254740993,/);
	assert.match(text, /"s": "9007199254740993"/);
	assert.deepEqual(parseInput('json', text), { ok: true, value: text });
	// A value put in place of one, by the interface, is written as it now is.
	const changed = { ...doc, n: 'nine' };
	assert.equal(stringifyExact(changed), want.replace('9007199254740993,"s"', '"nine","s"'));
	// Outside a parsed answer nothing is taken for a number, and request bodies
	// are as they were.
	assert.equal(stringifyExact({ n: '9007199254740993' }), '{"n":"9007199254740993"}');
	assert.equal(stringifyJSON(answer.records[0].id), '1');
	assert.equal(stringifyJSON(doc.n), '"9007199254740993"');
});

const columns = new Map([
	['qty', { ui_type: 'number' }],
	['status', { ui_type: 'text' }],
	['done', { ui_type: 'boolean' }]
]);
const columnOf = (n) => columns.get(n);

test('the filter editor builds the where tree, typed per column', () => {
	const group = {
		conj: 'and',
		children: [
			{ col: 'status', op: 'in', text: 'open, waiting,' },
			{ col: 'done', op: 'eq', text: 'true' },
			{
				conj: 'or',
				children: [
					{ col: 'qty', op: 'gt', text: '10' },
					{ col: 'qty', op: 'is_null', text: 'ignored' },
					{ conj: 'and', children: [] }
				]
			},
			{ col: '', op: 'eq', text: 'no column' }
		]
	};
	assert.deepEqual(toWhere(group, columnOf), {
		and: [
			{ col: 'status', op: 'in', val: ['open', 'waiting'] },
			{ col: 'done', op: 'eq', val: true },
			{ or: [{ col: 'qty', op: 'gt', val: 10 }, { col: 'qty', op: 'is_null' }] }
		]
	});
	assert.equal(toWhere({ conj: 'and', children: [{ conj: 'or', children: [] }] }, columnOf), null);
	// A stored tree opens in the editor as it was saved.
	const tree = toWhere(group, columnOf);
	assert.deepEqual(toWhere(fromWhere(tree), columnOf), tree);
	// The legacy array form of older views is read too.
	assert.deepEqual(toWhere(fromWhere([{ Column: 'qty', Op: 'lt', Value: 3 }]), columnOf), { and: [{ col: 'qty', op: 'lt', val: 3 }] });
});

test('each column offers the operators of its kind, by name, and keeps a saved one', () => {
	const ops = (column, current) => operatorsFor(column, current).map(([op]) => op);
	const names = (column) => operatorsFor(column).map(([, name]) => name);
	const cases = [
		[{ ui_type: 'text' }, ['eq', 'neq', 'like', 'in', 'not_in', 'is_null', 'is_not_null']],
		[{ ui_type: 'long_text' }, ['eq', 'neq', 'like', 'in', 'not_in', 'is_null', 'is_not_null']],
		[{ ui_type: 'number', is_foreign_key: true }, ['eq', 'neq', 'like', 'in', 'not_in', 'is_null', 'is_not_null']],
		[{ ui_type: 'decimal' }, ['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'not_in', 'is_null', 'is_not_null']],
		[{ ui_type: 'auto_number' }, ['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'in', 'not_in', 'is_null', 'is_not_null']],
		[{ ui_type: 'datetime' }, ['eq', 'neq', 'gt', 'gte', 'lt', 'lte', 'is_null', 'is_not_null']],
		[{ ui_type: 'boolean' }, ['eq', 'neq', 'is_null', 'is_not_null']]
	];
	for (const [column, want] of cases) assert.deepEqual(ops(column), want, JSON.stringify(column));
	assert.deepEqual(names({ ui_type: 'text' }), ['is', 'is not', 'contains', 'is any of', 'is none of', 'is empty', 'is not empty']);
	assert.deepEqual(names({ ui_type: 'date' }).slice(2, 6), ['is after', 'is on or after', 'is before', 'is on or before']);
	assert.deepEqual(names({ ui_type: 'number' }).slice(2, 6), ['is greater than', 'is at least', 'is less than', 'is at most']);
	// A saved view's operator stays choosable, and so shown, where it is unusual.
	assert.deepEqual(ops({ ui_type: 'boolean' }, 'gt'), ['eq', 'neq', 'is_null', 'is_not_null', 'gt']);
	assert.deepEqual(ops({ ui_type: 'boolean' }, 'bogus'), ['eq', 'neq', 'is_null', 'is_not_null']);
});

test('display formats never make an unsafe link', () => {
	const href = (format, value, ui_type = 'text') => display({ display_format: format, ui_type, format_config: {} }, value).href;
	assert.equal(href('url', 'javascript:alert(1)'), null);
	assert.equal(href('url', 'example.com/a'), 'https://example.com/a');
	assert.equal(href('email', 'a@b.example'), 'mailto:a@b.example');
	assert.equal(href('phone', '+41 (44) 123'), 'tel:+4144123');
	assert.equal(href('button', 'data:text/html,<b>x</b>'), null);
});

test('Markdown keeps no markup of its own text', () => {
	const cases = [
		['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
		['[x](javascript:alert(1))', '<p>x</p>'],
		['[x](https://a.example/?a=1&b=2)', '<p><a href="https://a.example/?a=1&amp;b=2" rel="noopener noreferrer" target="_blank">x</a></p>'],
		['# Title\n- **one**\n- `two`', '<h1>Title</h1><ul><li><strong>one</strong></li><li><code>two</code></li></ul>'],
		['"quoted" <img src=x onerror=alert(1)>', '<p>&quot;quoted&quot; &lt;img src=x onerror=alert(1)&gt;</p>']
	];
	for (const [md, html] of cases) assert.equal(markdownToHTML(md), html, md);
});

test('data sizes and durations: bytes and milliseconds, shown in the unit', () => {
	assert.equal(formatDataSize(1536, 'KB'), '1.5 KB');
	assert.equal(formatDataSize(512 * 1024, 'MB'), '0.5 MB');
	assert.equal(formatDuration(3725000, 's'), '3,725 s');
	assert.equal(formatDuration(5400000, 'h'), '1.5 h');
	assert.equal(formatDuration(0, 'min'), '0 min');
});
