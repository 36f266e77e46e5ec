// The kit the shipped view modules import (modules/views/kit.js), without a
// browser: cell texts, colours, format settings, the record reads through
// the host, which read is the latest and the one load a batch of inputs gives
// an element.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
	cellText,
	colorOf,
	columnOf,
	dayDate,
	dayNumber,
	formatConfig,
	LatestRead,
	listParams,
	plainText,
	readRecords,
	recordPage,
	singleKey,
	TEXT_KEYS,
	ViewInputs
} from '../../modules/views/kit.js';

test('cell text of every kind of value', () => {
	const cases = [
		[null, ''],
		[undefined, ''],
		['', ''],
		[0, '0'],
		[12.5, '12.5'],
		[true, 'Yes'],
		[false, 'No'],
		[{ display_value: 'Shown', name: 'Named', id: 7 }, 'Shown'],
		[{ display_value: null, label: 'Label', id: 7 }, 'Label'],
		[{ name: '', id: 7 }, ''],
		[{ id: 0 }, '0'],
		[{ other: 1 }, '{"other":1}'],
		[[1, { name: 'b' }, [true, null]], '1, b, Yes, '],
		[[], '']
	];
	for (const [value, want] of cases) assert.equal(cellText(value), want, JSON.stringify(value));
	// Other names go for nested values too.
	const keys = [...TEXT_KEYS.slice(0, -1), 'original_filename', 'id'];
	assert.equal(cellText([{ original_filename: 'a.pdf', id: 'f1' }, { id: 'f2' }], keys), 'a.pdf, f2');
	assert.equal(cellText({ original_filename: 'a.pdf', id: 'f1' }), 'f1');
});

test('plain text keeps objects as JSON', () => {
	const cases = [
		[null, ''],
		[undefined, ''],
		[false, 'false'],
		[3, '3'],
		[{ name: 'x' }, '{"name":"x"}'],
		[['a', 1], '["a",1]']
	];
	for (const [value, want] of cases) assert.equal(plainText(value), want, JSON.stringify(value));
});

test('colours: label names and #rrggbb only', () => {
	const cases = [
		['green', '#16a34a'],
		['gray', '#6b7280'],
		['#A1b2C3', '#A1b2C3'],
		['#abc', null],
		['#a1b2c3 ', null],
		['Green', null],
		['', null],
		[null, null],
		[undefined, null]
	];
	for (const [name, want] of cases) assert.equal(colorOf(name), want, String(name));
});

test('format settings as an object, whichever way they came', () => {
	const cases = [
		[{ format_config: { colors: { a: 'red' } } }, { colors: { a: 'red' } }],
		[{ format_config: '{"order":["x"]}' }, { order: ['x'] }],
		[{ format_config: '{not json' }, {}],
		[{ format_config: '' }, {}],
		[{ format_config: null }, {}],
		[{}, {}],
		[null, {}]
	];
	for (const [column, want] of cases) assert.deepEqual(formatConfig(column), want, JSON.stringify(column));
});

test('columns a view names, and the single primary key', () => {
	const table = {
		columns: [
			{ id: 'c1', effective_name: 'id', is_primary_key: true },
			{ id: 'c2', effective_name: 'title' }
		]
	};
	const view = { module_config: { title_column_id: 'c2', gone_column_id: 'c9', empty_column_id: '' } };
	assert.equal(columnOf(view, table, 'title_column_id'), table.columns[1]);
	for (const key of ['gone_column_id', 'empty_column_id', 'unset_column_id']) assert.equal(columnOf(view, table, key), null, key);
	assert.equal(columnOf(undefined, table, 'title_column_id'), null);

	assert.equal(singleKey(table.columns), table.columns[0]);
	assert.equal(singleKey([...table.columns, { id: 'c3', is_primary_key: true }]), null);
	assert.equal(singleKey([]), null);
});

test('days as numbers: whole UTC days, months from 0 and overflowing', () => {
	const cases = [
		[[1970, 0, 1], 0, '1970-01-01'],
		[[2026, 0, 31], 20484, '2026-01-31'],
		[[2026, 1, 29], 20513, '2026-03-01'],
		[[2026, 2, 0], 20512, '2026-02-28'],
		[[1969, 11, 31], -1, '1969-12-31']
	];
	for (const [ymd, n, iso] of cases) {
		assert.equal(dayNumber(...ymd), n, ymd.join('-'));
		assert.equal(dayDate(n).toISOString().slice(0, 10), iso, ymd.join('-'));
	}
});

test('record-list parameters of a view', () => {
	const cases = [
		[undefined, { where: null, sort: [] }],
		[{ filters: {}, sorts: [] }, { where: null, sort: [] }],
		[
			{ filters: { and: [{ col: 'a', op: 'eq', val: 1 }] }, sorts: [{ col: 'a' }, { col: 'b', desc: true }] },
			{ where: { and: [{ col: 'a', op: 'eq', val: 1 }] }, sort: ['a', '-b'] }
		]
	];
	for (const [view, want] of cases) assert.deepEqual(listParams(view), want, JSON.stringify(view));
});

/** A host over `rows` answering as the public API does; `refuse` makes the nth call (from 0) fail. */
function fakeHost(rows, { totalRows = rows.length, refuse = -1, message = 'no access' } = {}) {
	const calls = [];
	return {
		calls,
		async listRecords(params, signal) {
			calls.push({ ...params, signal });
			if (calls.length - 1 === refuse) return { ok: false, status: 403, error: message === null ? {} : { message } };
			const records = rows.slice(params.offset, params.offset + params.limit);
			return { ok: true, data: { records, pageInfo: { totalRows, hasMore: params.offset + records.length < rows.length } } };
		}
	};
}

const numbered = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1 }));

test('reading a whole view a page at a time', async () => {
	const cases = [
		{ name: 'fewer than a page', rows: 3, page: 5, max: 100, offsets: [0], got: 3, total: 3 },
		{ name: 'a short last page ends it', rows: 12, page: 5, max: 100, offsets: [0, 5, 10], got: 12, total: 12 },
		// A full last page: the count tells there is no more.
		{ name: 'whole pages', rows: 10, page: 5, max: 100, offsets: [0, 5], got: 10, total: 10 },
		{ name: 'stopped at the most asked for', rows: 30, page: 5, max: 10, offsets: [0, 5], got: 10, total: 30 },
		{ name: 'an empty view', rows: 0, page: 5, max: 100, offsets: [0], got: 0, total: 0 }
	];
	for (const c of cases) {
		const host = fakeHost(numbered(c.rows));
		const signal = new AbortController().signal;
		const read = await readRecords(host, { sort: ['-id'], where: { col: 'id' } }, { page: c.page, max: c.max }, signal);
		assert.deepEqual(
			host.calls.map((p) => p.offset),
			c.offsets,
			c.name
		);
		for (const p of host.calls) {
			assert.deepEqual([p.limit, p.sort, p.where, p.signal], [c.page, ['-id'], { col: 'id' }, signal], c.name);
		}
		assert.deepEqual(read, { records: numbered(c.got), total: c.total }, c.name);
	}
	// Without a count, what was read is all there is.
	const uncounted = fakeHost(numbered(4));
	uncounted.listRecords = async () => ({ ok: true, data: { records: numbered(4) } });
	assert.deepEqual(await readRecords(uncounted, {}, { page: 4, max: 100 }, new AbortController().signal), { records: numbered(4), total: 4 });
});

test('a refused or aborted read', async () => {
	const refused = fakeHost(numbered(12), { refuse: 1 });
	assert.deepEqual(await readRecords(refused, {}, { page: 5, max: 100 }, new AbortController().signal), { error: { message: 'no access' } });

	// Aborted while a page was on its way: nothing comes back, whatever the answer.
	const abort = new AbortController();
	const host = fakeHost(numbered(12), { refuse: 0 });
	const inner = host.listRecords;
	host.listRecords = async (params, signal) => {
		abort.abort();
		return inner(params, signal);
	};
	assert.equal(await readRecords(host, {}, { page: 5, max: 100 }, abort.signal), null);
	assert.equal(host.calls.length, 1);
});

test('one page through the host', async () => {
	const signal = new AbortController().signal;
	const host = fakeHost(numbered(3));
	const page = await recordPage(host, { limit: 2, offset: 1 }, signal);
	assert.deepEqual(page.records, [{ id: 2 }, { id: 3 }]);
	assert.equal(host.calls[0].signal, signal);
	await assert.rejects(recordPage(fakeHost([], { refuse: 0 }), { limit: 1, offset: 0 }), { message: 'no access' });
	await assert.rejects(recordPage(fakeHost([], { refuse: 0, message: null }), { limit: 1, offset: 0 }), {
		message: 'The records could not be read.'
	});
});

const turn = () => new Promise((resolve) => setTimeout(resolve, 0));

test('an element loads once per batch of inputs, when attached with all three', async () => {
	const cases = [
		{ name: 'all three in one turn: one load', connected: true, steps: [['table', 1], ['view', 2], ['host', 3]], loads: 1 },
		{ name: 'one missing: no load', connected: true, steps: [['table', 1], ['view', 2]], loads: 0 },
		{ name: 'not attached: no load', connected: false, steps: [['table', 1], ['view', 2], ['host', 3]], loads: 0 },
		{ name: 'one unset again: no load', connected: true, steps: [['table', 1], ['view', 2], ['host', 3], ['view', undefined]], loads: 0 },
		{ name: 'a batch per turn: a load per turn', connected: true, steps: [['table', 1], ['view', 2], ['host', 3], 'turn', ['view', 4]], loads: 2 }
	];
	for (const c of cases) {
		const element = { isConnected: c.connected };
		let loads = 0;
		const inputs = new ViewInputs(element, () => loads++);
		for (const step of c.steps) {
			if (step === 'turn') await turn();
			else inputs.set(...step);
		}
		await turn();
		assert.equal(loads, c.loads, c.name);
	}
	// Attaching schedules the load the inputs were waiting for.
	const element = { isConnected: false };
	let loads = 0;
	const inputs = new ViewInputs(element, () => loads++);
	inputs.set('table', {});
	inputs.set('view', {});
	inputs.set('host', {});
	await turn();
	assert.equal(loads, 0);
	assert.equal(inputs.ready, false);
	element.isConnected = true;
	assert.equal(inputs.ready, true);
	inputs.schedule();
	inputs.schedule();
	await turn();
	assert.equal(loads, 1);
	assert.equal(inputs.view !== null && inputs.table !== null && inputs.host !== null, true);
});

test('only the latest read goes on', () => {
	const reads = new LatestRead();
	reads.stop(); // nothing under way: nothing to abort
	const first = reads.start();
	assert.equal(first.aborted, false);
	const second = reads.start();
	assert.deepEqual([first.aborted, second.aborted], [true, false]);
	reads.stop();
	assert.equal(second.aborted, true);
	assert.equal(reads.start().aborted, false);
});
