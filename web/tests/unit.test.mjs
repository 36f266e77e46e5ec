// The interface's pure rules: what an editor's text becomes on the wire, the
// `where` tree the filter editor builds, and what display formats may output.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fromWhere, operatorsFor, toWhere } from '../src/lib/grid/filter.js';
import { display, formatDataSize, formatDate, formatDuration, markdownToHTML } from '../src/lib/grid/format.js';
import { editText, parseInput } from '../src/lib/grid/values.js';

process.env.TZ = 'Europe/Berlin';

test('editor input becomes the value a write takes, or a refusal', () => {
	const cases = [
		['number', '42', 42],
		['number', ' -7 ', -7],
		['number', '', null],
		['number', '1.5', 'refused'],
		['number', '9007199254740993', 'refused'],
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
