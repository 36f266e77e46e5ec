// The rules of the view modules shipped in modules/views, without a browser:
// the kanban board's lanes and card order, the calendar's days and record
// filter, the gantt chart's rows and colours.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { lanesOf, orderWrites } from '../../modules/views/kanban/frontend/board.js';
import { dayNumber, entriesOf, isoDay, rangeWhere, weeksOf, when } from '../../modules/views/calendar/frontend/dates.js';
import { barColor, dayOf, layoutRows } from '../../modules/views/gantt/frontend/layout.js';

// A zone with daylight saving, so that a day boundary can move under a time.
process.env.TZ = 'Europe/Berlin';

// A newer Node guesses the module kind from the syntax; Node 18, Debian 12's
// own, goes by the nearest package.json only and reads the rest as CommonJS.
test('every browser script of a module is an ES module by its package.json', () => {
	const modules = fileURLToPath(new URL('../../modules', import.meta.url));
	const kindOf = (dir) => {
		for (; dir.startsWith(modules); dir = dirname(dir)) {
			const pkg = join(dir, 'package.json');
			if (existsSync(pkg)) return JSON.parse(readFileSync(pkg, 'utf8')).type ?? 'commonjs';
		}
		return 'commonjs';
	};
	const scripts = readdirSync(modules, { recursive: true }).filter((f) => f.endsWith('.js'));
	assert.ok(scripts.length > 0);
	for (const f of scripts) assert.equal(kindOf(dirname(join(modules, f))), 'module', f);
});

const col = (name, more = {}) => ({ id: `c-${name}`, effective_name: name, ui_type: 'text', ...more });
const day = (iso) => dayNumber(+iso.slice(0, 4), +iso.slice(5, 7) - 1, +iso.slice(8, 10));

test('kanban lanes: the label order first, then values as met, empty last', () => {
	const labelled = col('status', {
		display_format: 'label',
		format_config: { colors: { Done: 'green', 'To do': 'gray', Doing: 'blue' }, order: ['To do', 'Doing', 'Done'] }
	});
	const cases = [
		{
			name: 'label format with an order',
			column: labelled,
			records: [{ status: 'Done' }, { status: 'Blocked' }, { status: null }, { status: '' }],
			want: [
				['To do', 'To do', '#6b7280'],
				['Doing', 'Doing', '#2563eb'],
				['Done', 'Done', '#16a34a'],
				['Blocked', 'Blocked', null],
				['', null, null]
			]
		},
		{
			name: 'colours without an order: the keys of the colours',
			column: col('status', { format_config: '{"colors":{"b":"red","a":"#123456"}}' }),
			records: [{ status: 'c' }],
			want: [
				['b', 'b', '#dc2626'],
				['a', 'a', '#123456'],
				['c', 'c', null]
			]
		},
		{
			name: 'no format: values in the order the records bring them, no empty lane without empties',
			column: col('status'),
			records: [{ status: 'x' }, { status: 'y' }, { status: 'x' }],
			want: [
				['x', 'x', null],
				['y', 'y', null]
			]
		},
		{
			// A moved card must be given the column's type: 3, not "3".
			name: 'a number column keeps the records typed values',
			column: col('stage', { ui_type: 'number', format_config: { colors: { 1: 'red', 3: 'green' } } }),
			records: [{ stage: 3 }, { stage: 2 }, { stage: true }],
			want: [
				['1', '1', '#dc2626'],
				['3', 3, '#16a34a'],
				['2', 2, null],
				['Yes', true, null]
			]
		}
	];
	for (const c of cases) {
		const got = lanesOf(c.column, c.records).map((l) => [l.key, l.value, l.color]);
		assert.deepEqual(got, c.want, c.name);
	}
});

test('kanban order: a value between the neighbours, or the lane numbered afresh', () => {
	const dec = col('rank', { ui_type: 'decimal' });
	const whole = col('rank', { ui_type: 'number' });
	const r = (rank, id) => ({ id, rank });
	const cases = [
		{ name: 'empty lane', order: dec, rest: [], at: 0, want: [['m', 1]] },
		{ name: 'on top', order: dec, rest: [r(5, 'a')], at: 0, want: [['m', 4]] },
		{ name: 'at the end', order: dec, rest: [r(5, 'a')], at: 1, want: [['m', 6]] },
		{ name: 'between decimals, text as NUMERIC reads', order: dec, rest: [r('1.50', 'a'), r('2', 'b')], at: 1, want: [['m', 1.75]] },
		{ name: 'between whole numbers with room', order: whole, rest: [r(1, 'a'), r(4, 'b')], at: 1, want: [['m', 2]] },
		{
			name: 'whole numbers one apart: renumbered, unchanged cards not written',
			order: whole,
			rest: [r(10, 'a'), r(11, 'b'), r(30, 'c')],
			at: 1,
			want: [
				['m', 20],
				['b', 30],
				['c', 40]
			]
		},
		{
			name: 'equal decimals: renumbered',
			order: dec,
			rest: [r(1, 'a'), r(1, 'b')],
			at: 1,
			want: [
				['m', 20],
				['a', 10],
				['b', 30]
			]
		},
		{
			name: 'a neighbour without an order: renumbered',
			order: dec,
			rest: [r(null, 'a'), r(3, 'b')],
			at: 1,
			want: [
				['m', 20],
				['a', 10],
				['b', 30]
			]
		},
		{ name: 'after the last card with an order', order: dec, rest: [r(null, 'a'), r(3, 'b')], at: 2, want: [['m', 4]] }
	];
	for (const c of cases) {
		const moved = r(99, 'm');
		const got = orderWrites(c.rest, c.at, moved, c.order).map(([rec, v]) => [rec.id, v]);
		assert.deepEqual(got, c.want, c.name);
	}
});

test('calendar days of date and time values in the browser zone', () => {
	const cases = [
		['2026-03-05', false, '2026-03-05', ''],
		// A date column's value with a time still names its own day.
		['2026-03-05T23:30:00Z', false, '2026-03-05', ''],
		// A time with a zone falls on the local day: in Berlin a new year already.
		['2026-12-31T23:30:00Z', true, '2027-01-01', '00:30'],
		// Across the switch to summer time (01:00 UTC on 29 March 2026).
		['2026-03-29T00:30:00Z', true, '2026-03-29', '01:30'],
		['2026-03-29T01:30:00+00:00', true, '2026-03-29', '03:30'],
		// Without a zone: UTC, as the server writes date-times.
		['2026-05-01 10:15:00', true, '2026-05-01', '12:15'],
		['2026-05-01T10:15', true, '2026-05-01', '12:15'],
		['2026-05-01T23:15:00', true, '2026-05-02', '01:15'],
		['2026-02-30', false, null, null],
		['next week', true, null, null],
		['', true, null, null],
		[null, true, null, null]
	];
	for (const [value, withTime, wantDay, wantTime] of cases) {
		const got = when(value, withTime);
		if (wantDay === null) assert.equal(got, null, String(value));
		else assert.deepEqual({ day: isoDay(got.day), time: got.time }, { day: wantDay, time: wantTime }, String(value));
	}
});

test('calendar weeks of a month: whole weeks, Monday first', () => {
	const cases = [
		[2026, 11, '2026-11-30', '2027-01-03'],
		// February 2027 begins on a Monday and ends on a Sunday: four weeks exactly.
		[2027, 1, '2027-02-01', '2027-02-28'],
		[2026, 0, '2025-12-29', '2026-02-01']
	];
	for (const [y, m, from, to] of cases) {
		assert.deepEqual(weeksOf(y, m).map(isoDay), [from, to], `${y}-${m + 1}`);
	}
});

test('calendar record filter: the view filter joined with the weeks shown', () => {
	const from = day('2026-11-30');
	const to = day('2027-01-03');
	const startsIn = {
		and: [
			{ col: 'starts', op: 'gte', val: '2026-11-29' },
			{ col: 'starts', op: 'lt', val: '2027-01-05' }
		]
	};
	const spans = {
		or: [
			startsIn,
			{
				and: [
					{ col: 'starts', op: 'lt', val: '2027-01-05' },
					{ col: 'ends', op: 'gte', val: '2026-11-29' }
				]
			}
		]
	};
	const own = { and: [{ col: 'done', op: 'eq', val: false }] };
	assert.deepEqual(rangeWhere(null, 'starts', undefined, from, to), startsIn);
	assert.deepEqual(rangeWhere({}, 'starts', 'ends', from, to), spans);
	assert.deepEqual(rangeWhere(own, 'starts', 'ends', from, to), { and: [own, spans] });
});

test('calendar entries cover their days; an end before the start covers the start', () => {
	const cols = { start: col('s', { ui_type: 'date' }), end: col('e', { ui_type: 'date' }), title: col('t'), pk: 'id' };
	const records = [
		{ id: 1, t: 'span', s: '2026-12-30', e: '2027-01-02' },
		{ id: 2, t: 'backwards', s: '2026-12-10', e: '2026-12-01' },
		{ id: 3, t: '', s: '2026-12-11', e: null },
		{ id: 4, t: 'no start', s: null, e: '2026-12-12' }
	];
	const got = entriesOf(records, cols).map((e) => [e.name, isoDay(e.first), isoDay(e.last)]);
	assert.deepEqual(got, [
		['span', '2026-12-30', '2027-01-02'],
		['backwards', '2026-12-10', '2026-12-10'],
		['(untitled)', '2026-12-11', '2026-12-11']
	]);
});

test('gantt rows: groups, children under their parent, every record once', () => {
	const cols = {
		pk: 'id',
		start: col('s'),
		end: col('e'),
		title: col('t'),
		group: col('g'),
		parent: col('p')
	};
	const rec = (id, g, p) => ({ id, t: `r${id}`, g, p, s: '2026-01-01', e: '2026-01-02' });
	const records = [
		rec(1, 'A', null),
		rec(2, 'A', 1),
		rec(3, 'A', 2),
		// A loop of two: neither is the other's child, both stand at the top.
		rec(4, 'A', 5),
		rec(5, 'A', 4),
		// A child of a record in the loop is still shown, under it.
		rec(6, 'A', 4),
		// A parent in another group, or not read at all: at the top of its own group.
		rec(7, 'B', 1),
		rec(8, 'B', 99),
		rec(9, '', null)
	];
	const rows = layoutRows(records, cols).map((r) => (r.heading ? `# ${r.heading}` : `${'  '.repeat(r.depth)}${r.name}`));
	assert.deepEqual(rows, ['# A', 'r1', '  r2', '    r3', 'r4', '  r6', 'r5', '# B', 'r7', 'r8', '# (no group)', 'r9']);
	// A record that is its own parent.
	assert.deepEqual(
		layoutRows([rec(1, 'A', 1)], { ...cols, group: undefined }).map((r) => [r.name, r.depth]),
		[['r1', 0]]
	);
});

test('gantt bars: days, progress and colours', () => {
	const cols = { pk: 'id', start: col('s'), end: col('e'), progress: col('p') };
	const cases = [
		[{ s: '2026-01-05', e: '2026-01-09', p: '40' }, '2026-01-05', '2026-01-09', 40],
		[{ s: '2026-01-05', e: '2026-01-01', p: 150 }, '2026-01-05', '2026-01-05', 100],
		[{ s: '2026-01-05', e: null, p: -3 }, '2026-01-05', '2026-01-05', 0],
		[{ s: '2026-01-05T23:30:00Z', e: '2026-01-06', p: null }, '2026-01-06', '2026-01-06', null],
		// The server's UTC form without a zone moves with the browser zone too.
		[{ s: '2026-01-05 23:30:00', e: '2026-01-06', p: null }, '2026-01-06', '2026-01-06', null],
		[{ s: '2026-01-05 22:30', e: '2026-01-06', p: null }, '2026-01-05', '2026-01-06', null],
		[{ s: null, e: '2026-01-06', p: '' }, null, null, null],
		[{ s: 'soon', e: '2026-01-06', p: 'half' }, null, null, null]
	];
	for (const [fields, start, end, progress] of cases) {
		const [row] = layoutRows([{ id: 1, ...fields }], cols);
		const iso = (n) => (n === null ? null : isoDay(n));
		assert.deepEqual([iso(row.start), iso(row.end), row.progress], [start, end, progress], JSON.stringify(fields));
	}
	assert.equal(dayOf('2026-13-01'), null);
	const status = col('status', { format_config: { colors: { Active: 'green', Odd: 'nope' } } });
	assert.equal(barColor('#AABBCC', status), '#AABBCC');
	assert.equal(barColor('purple', status), '#9333ea');
	assert.equal(barColor('Active', status), '#16a34a');
	// Any other value: one colour of the palette, the same each time.
	assert.match(barColor('Odd', status), /^#[0-9a-f]{6}$/);
	assert.equal(barColor('Planned', status), barColor('Planned', status));
	assert.equal(barColor('Active', null), barColor('', status));
});
