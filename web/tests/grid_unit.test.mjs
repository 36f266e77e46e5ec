// The grid's pure rules: formula checks, pasted text, undo steps, the save
// queue, the key map, the selection, the search filter and how values read in cells and
// group labels.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { searchWhere } from '../src/lib/grid/filter.js';
import { display, formatDataSize, formatDuration, selectOptions, textOn, valueText } from '../src/lib/grid/format.js';
import { readFileSync } from 'node:fs';
import { applyFix, formulaProblems, formulaWarnings } from '../src/lib/grid/formula.js';
import { FORMULA_FUNCTIONS } from '../src/lib/grid/formula_functions.js';
import { copyText, pasteBlock, pasteChanges, pasteNotice } from '../src/lib/grid/clipboard.js';
import { EditHistory } from '../src/lib/grid/history.js';
import { keyAction } from '../src/lib/grid/keys.js';
import { SaveQueue, cellKey } from '../src/lib/grid/saves.js';
import { moveSelection, pickRows, selectionRange } from '../src/lib/grid/selection.js';
import { parseTSV, tsvField } from '../src/lib/grid/tsv.js';

const columns = [
	{ name: 'price', effective_name: 'Price' },
	{ name: 'qty', effective_name: 'qty' },
	{ name: 'first_name', effective_name: 'first_name' },
	{ name: 'created_at', effective_name: 'created_at' }
];

// A name as the server's compiled program reports it: [name, args (null for
// a variable), from]; `to` follows from the name's UTF-8 bytes.
const uses = (list) => list.map(([name, args, from]) => ({ name, args, from, to: from + Buffer.byteLength(name) }));

test('formula warnings name unknown columns and functions from the server\'s names, and nothing else', () => {
	// Each case: the expression, the names the server's compiled program
	// gives for it, and the warnings with every fix accepted. The server
	// refuses some of them outright (a call of its own function with another
	// number of arguments, a type its check rejects, a syntax error): those
	// have no program and so no names; the editor shows the refusal itself.
	const cases = [
		['price * qty', [['price', null, 0], ['qty', null, 8]], []],
		// A name is offered only where the call would then be accepted.
		['ROUND(price * qty, 2)', [['ROUND', 2, 0], ['price', null, 6], ['qty', null, 14]], ['ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.']],
		['ROUND(price * qty)', [['ROUND', 1, 0], ['price', null, 6], ['qty', null, 14]], ['ROUND() is not a function of the formula language; did you mean round()?']],
		['ROUND(budgt * 1.19, 2)', [['ROUND', 2, 0], ['budgt', null, 6]], ['ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.', 'budgt is not a column of this table, so it reads as empty.']],
		// Refused by the server: "invalid number of arguments for round (got 2)", and so on.
		['round(price, 2)', [], []],
		['now(1) + len()', [], []],
		['replace(first_name, "a", "b", 1, 2)', [], []],
		['max(qty, price, 3) + round(max([1, 2], qty),) + trim("a, b", ",") + IF(qty > 1, {a: 1, b: [2, 3]})', [['max', 3, 0], ['qty', null, 4], ['price', null, 9], ['round', 1, 21], ['max', 2, 27], ['qty', null, 39], ['trim', 2, 48], ['IF', 2, 68], ['qty', null, 71]], ['IF(condition, then, otherwise) takes 3 arguments, not 2, so its cells stay empty.']],
		// Refused: a text added to a list.
		['replace(first_name, "(", ")") + sortBy([1], #, "desc") + date("x", "y", "UTC")', [], []],
		['price * qtty', [['price', null, 0], ['qtty', null, 8]], ['qtty is not a column of this table, so it reads as empty; did you mean qty?']],
		['Price * 2', [['Price', null, 0]], ['Price is a display name; formulas use the column name price.']],
		// Strings, members, map keys, predicates and keywords are no names.
		['first_name + " price " + "nope"', [['first_name', null, 0]], []],
		["created_at.Format('2006') + created_at?.Year()", [['created_at', null, 0], ['created_at', null, 28]], []],
		['{a: qty, "b": price}.a', [['qty', null, 4], ['price', null, 14]], []],
		// Refused: a list joined by "and".
		['filter([1, 2], # > qty) and not (qty in [1, 2]) or nil == nil', [], []],
		['map([{x: 1}], .x * price)', [['map', 2, 0], ['price', null, 19]], []],
		['qty > 0 ? "yes" : "no"', [['qty', null, 0]], []],
		['IF(qty > 1, LEN(first_name), UPPER(first_name)) ?? LOWER("x")', [['IF', 3, 0], ['qty', null, 3], ['LEN', 1, 12], ['first_name', null, 16], ['UPPER', 1, 29], ['first_name', null, 35], ['LOWER', 1, 51]], []],
		// Refused: the language has no `let`.
		['let total = price * qty; total * 2', [], []],
		['rond(price) + maximum(qty)', [['rond', 1, 0], ['price', null, 5], ['maximum', 1, 14], ['qty', null, 22]], ['rond() is not a function of the formula language; did you mean round()?', 'maximum() is not a function of the formula language.']],
		// Refused: no pipes.
		['1..5 | 3e2 + 0x1F', [], []]
	];
	for (const [expr, names, want] of cases) assert.deepEqual(formulaWarnings(uses(names), columns, () => true), want, expr);
});

test('a formula fix is offered only when the server takes the fixed formula, and replaces every use', () => {
	const expr = 'ROUND(größe * prise + prise)';
	const names = uses([['ROUND', 1, 0], ['größe', null, 6], ['prise', null, 16], ['prise', null, 24]]);
	const cols = [...columns, { name: 'größe', effective_name: 'Größe' }];
	const problems = formulaProblems(names, cols);
	const fixed = problems.map((p) => (p.fix ? applyFix(expr, p.fix) : null));
	assert.deepEqual(fixed, ['round(größe * prise + prise)', 'ROUND(größe * price + price)']);
	// Refused fixes are said without them.
	const refused = new Set(['round(größe * prise + prise)']);
	assert.deepEqual(formulaWarnings(names, cols, (fix) => !refused.has(applyFix(expr, fix))), [
		'ROUND() is not a function of the formula language.',
		'prise is not a column of this table, so it reads as empty; did you mean price?'
	]);
	// Without an answer about a fix (the grid's marks) none is offered.
	assert.deepEqual(formulaWarnings(uses([['Price', null, 0]]), columns), ['Price is not a column of this table, so it reads as empty.']);
});

test("the formula help lists the server's functions with the numbers of arguments it takes", () => {
	const source = (path) => readFileSync(new URL(`../../${path}`, import.meta.url), 'utf8');
	// The language's table: {"name", Builtin::kX, min, max, predicate, pure}.
	const table = [...source('src/lib/expr/builtins.cpp').matchAll(/\{"(\w+)", Builtin::k\w+, (-?\d+), (-?\d+),/g)].map((m) => ({
		name: m[1],
		min: Number(m[2]),
		max: Number(m[3])
	}));
	assert.ok(table.some((f) => f.name === 'round'), 'the table of the language was read');
	// The system's own additions: {"NAME", Function}.
	const added = source('src/compute/formula.cpp');
	const addedNames = [...added.slice(added.indexOf('kAddedFunctions[]')).matchAll(/\{"(\w+)", \w+\}/g)].map((m) => m[1]);
	assert.deepEqual(addedNames.sort(), ['IF', 'LEN', 'LOWER', 'UPPER']);
	const ours = new Map(FORMULA_FUNCTIONS.map((f) => [f.name, f]));
	assert.equal(ours.size, FORMULA_FUNCTIONS.length, 'each function once');
	assert.deepEqual([...ours.keys()].sort(), [...table.map((f) => f.name), ...addedNames].sort());
	for (const f of table) assert.deepEqual([ours.get(f.name).min, ours.get(f.name).max], [f.min, f.max], f.name);
	for (const f of FORMULA_FUNCTIONS) assert.ok(f.signature.startsWith(`${f.name}(`), f.signature);
});

test('pasted text splits into rows and fields as spreadsheets copy them', () => {
	const cases = [
		['a\tb\nc\td\n', [['a', 'b'], ['c', 'd']]],
		['a\tb\r\nc\td', [['a', 'b'], ['c', 'd']]],
		['one', [['one']]],
		['"x\ty"\t"line\nbreak"\t"say ""hi"""', [['x\ty', 'line\nbreak', 'say "hi"']]],
		['a\t\tc', [['a', '', 'c']]],
		['', []]
	];
	for (const [text, want] of cases) assert.deepEqual(parseTSV(text), want, JSON.stringify(text));
	for (const field of ['plain', 'tab\there', 'quote "q"', 'two\nlines']) assert.deepEqual(parseTSV(tsvField(field)), [[field]]);
});

test('undo and redo walk the steps back and forth; a new edit drops the redo', () => {
	const h = new EditHistory(3);
	assert.equal(h.undo(), null);
	h.record([{ pk: 1, column: 'a', before: 'x', after: 'y' }]);
	h.record([
		{ pk: 1, column: 'b', before: 1, after: 2 },
		{ pk: 2, column: 'b', before: 3, after: 4 }
	]);
	assert.deepEqual(h.undo(), [
		{ pk: 1, column: 'b', value: 1, expect: 2 },
		{ pk: 2, column: 'b', value: 3, expect: 4 }
	]);
	assert.deepEqual(h.redo(), [
		{ pk: 1, column: 'b', value: 2, expect: 1 },
		{ pk: 2, column: 'b', value: 4, expect: 3 }
	]);
	h.undo();
	h.record([{ pk: 3, column: 'c', before: null, after: 'z' }]);
	assert.equal(h.canRedo, false);
	// The oldest steps go beyond the limit.
	h.record([{ pk: 4, column: 'c', before: 0, after: 1 }]);
	h.record([{ pk: 5, column: 'c', before: 0, after: 1 }]);
	assert.equal(h.size, 3);
	// A failed write puts the step back.
	h.undo();
	h.restoreUndo();
	assert.equal(h.size, 3);
	assert.equal(h.canRedo, false);
	// The grid's own history goes back at least 50 steps.
	const grid = new EditHistory();
	for (let i = 0; i < 60; i++) grid.record([{ pk: i, column: 'a', before: i, after: i + 1 }]);
	let undone = 0;
	while (grid.undo()) undone++;
	assert.ok(undone >= 50, `${undone} steps undone`);
});

test('a search looks in text columns and foreign keys, joined with the filter', () => {
	const cols = [
		{ effective_name: 'name', field_kind: 'physical', ui_type: 'text' },
		{ effective_name: 'notes', field_kind: 'physical', ui_type: 'long_text' },
		{ effective_name: 'qty', field_kind: 'physical', ui_type: 'number' },
		{ effective_name: 'item', field_kind: 'physical', ui_type: 'number', is_foreign_key: true, fk_target_table_id: 't' },
		{ effective_name: 'double', field_kind: 'formula', ui_type: 'text' }
	];
	const any = { or: ['name', 'notes', 'item'].map((col) => ({ col, op: 'like', val: 'ab' })) };
	assert.deepEqual(searchWhere(null, '  ab ', cols), any);
	assert.deepEqual(searchWhere({ col: 'qty', op: 'gt', val: 1 }, 'ab', cols), { and: [{ col: 'qty', op: 'gt', val: 1 }, any] });
	assert.equal(searchWhere(null, '   ', cols), null);
});

test('stored bytes and milliseconds read in the unit of the format', () => {
	assert.equal(formatDuration(5400000, 'h'), '1.5 h');
	assert.equal(formatDuration(90000, 'min'), '1.5 min');
	assert.equal(formatDuration(2500, undefined), '2.5 s');
	assert.equal(formatDuration(86400000 * 3, 'd'), '3 d');
	assert.equal(formatDataSize(1536, 'KB'), '1.5 KB');
	assert.equal(formatDataSize(5 * 1024 ** 3, 'GB'), '5 GB');
	assert.equal(formatDataSize(1024 ** 2, undefined), '1 MB');
	assert.equal(formatDuration('n/a', 'h'), 'n/a');
});

test('label chips get the text colour that reads on them', () => {
	const contrast = (a, b) => {
		const l = (hex) => {
			const ch = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
			return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
		};
		const [x, y] = [l(a), l(b)].sort((p, q) => q - p);
		return (x + 0.05) / (y + 0.05);
	};
	for (const bg of ['#6b7280', '#dc2626', '#ea580c', '#d97706', '#ca8a04', '#16a34a', '#0d9488', '#2563eb', '#4f46e5', '#9333ea', '#db2777', '#ffffff', '#000000', '#8B5E3C']) {
		assert.ok(contrast(bg, textOn(bg)) >= 4.5, `${bg} on ${textOn(bg)}: ${contrast(bg, textOn(bg)).toFixed(2)}`);
	}
});

test('selects, dates, child rows and group labels read as people expect', () => {
	const status = { display_format: 'label', format_config: { colors: { Active: 'green', Done: 'gray' }, order: ['Done', 'Active'] } };
	assert.deepEqual(selectOptions(status), ['Done', 'Active']);
	assert.deepEqual(selectOptions({ display_format: 'label', format_config: { colors: { A: 'red', B: 'blue' } } }), ['A', 'B']);
	assert.deepEqual(selectOptions({ display_format: 'plain', format_config: {} }), []);
	// A date from a server database arrives as a time at midnight UTC.
	assert.equal(display({ ui_type: 'date', display_format: 'plain' }, '2026-03-04T00:00:00Z').text, '2026-03-04');
	assert.equal(display({ ui_type: 'date', display_format: 'plain' }, '2026-03-04').text, '2026-03-04');
	const children = display({ field_kind: 'child_records', ui_type: 'child_records' }, [
		{ __pk: 10, product: 'Tea', qty: 2 },
		{ __pk: 11, product: 'Cake', qty: 1 }
	]);
	assert.equal(children.text, 'Tea · 2, Cake · 1');
	assert.doesNotMatch(children.text, /__pk|\{/);
	assert.equal(valueText({ ui_type: 'boolean' }, 1), 'yes');
	assert.equal(valueText({ ui_type: 'boolean' }, 0), 'no');
	assert.equal(valueText({ ui_type: 'uuid' }, '5f0c…', 'Ada Lovelace'), 'Ada Lovelace');
	assert.equal(valueText({ ui_type: 'text' }, null), '(empty)');
});

// A fake server for the save queue: answers each write when told to, in any order.
function fakeServer() {
	const calls = [];
	const rows = new Map();
	return {
		calls,
		rows,
		write: (pk, fields) =>
			new Promise((resolve) => {
				calls.push({ pk, fields, answer: (ok, message = 'refused') => resolve(ok ? { ok, data: { id: pk, ...fields } } : { ok, error: { message } }) });
			}),
		place: (pk, rec) => rows.set(pk, rec)
	};
}
const tick = () => new Promise((r) => setTimeout(r, 0));

test('the save queue shows edits while saved, keeps refused ones, and undoes written steps only', async () => {
	const server = fakeServer();
	const saves = new SaveQueue({ write: server.write, place: server.place, wire: (c, v) => (c === 'n' ? `wire:${v}` : v) });
	const action = saves.apply(
		new Map([
			[1, [{ column: 'a', value: 'x', before: 'old' }, { column: 'n', value: 5, before: 4 }]],
			[2, [{ column: 'a', value: 'y', before: 'older' }]]
		])
	);
	await tick();
	// One write per record, with the values as a write takes them, shown meanwhile.
	assert.deepEqual(server.calls.map((c) => [c.pk, c.fields]), [
		[1, { a: 'x', n: 'wire:5' }],
		[2, { a: 'y' }]
	]);
	assert.deepEqual([...saves.pending.values()].map((p) => [p.pkValue, p.column, p.value, p.saving]), [
		[1, 'a', 'x', true],
		[1, 'n', 5, true],
		[2, 'a', 'y', true]
	]);
	// Undo waits for the action: it is not a step before its writes are answered.
	const undo = saves.undo();
	server.calls[1].answer(false, 'too long');
	server.calls[0].answer(true);
	await action;
	assert.deepEqual([...saves.pending.entries()], [[cellKey(2, 'a'), { value: 'y', error: 'too long', saving: false, column: 'a', pkValue: 2 }]]);
	assert.deepEqual(server.rows.get(1), { id: 1, a: 'x', n: 'wire:5' });
	await tick();
	// Only the written record is changed back.
	assert.deepEqual(server.calls.slice(2).map((c) => [c.pk, c.fields]), [[1, { a: 'old', n: 'wire:4' }]]);
	server.calls[2].answer(true);
	assert.equal(await undo, true);
	assert.equal(saves.canUndo, false);
	assert.equal(saves.canRedo, true);
	// A redo the server refuses stays to be redone.
	const redo = saves.redo();
	await tick();
	server.calls[3].answer(false);
	assert.equal(await redo, false);
	assert.equal(saves.canRedo, true);
	assert.equal(await new SaveQueue({ write: server.write, place: server.place }).undo(), null);
});

test('the save queue reads a record again where the write answer lacks what the grid shows', async () => {
	const placed = [];
	const saves = new SaveQueue({
		write: async (pk, fields) => ({ ok: true, data: { id: pk, ...fields } }),
		reread: (pk) => (pk === 1 ? Promise.resolve({ ok: true, data: { id: 1, a: 'x', label: 'computed' } }) : null),
		place: (pk, rec) => placed.push([pk, rec])
	});
	await saves.apply(new Map([[1, [{ column: 'a', value: 'x', before: null }]]]));
	await saves.apply(new Map([[2, [{ column: 'a', value: 'z', before: null }]]]));
	assert.deepEqual(placed, [
		[1, { id: 1, a: 'x', label: 'computed' }],
		[2, { id: 2, a: 'z' }]
	]);
	assert.equal(saves.pending.size, 0);
	saves.clearHistory();
	assert.equal(saves.canUndo, false);
});

test('the key map turns keys into the grid actions', () => {
	const s = { active: { r: 5, c: 2 }, rows: 100, columns: 4, pageRows: 20, column: { ui_type: 'text' }, toggles: false };
	const move = (r, c, extend = false) => ({ type: 'move', r, c, extend });
	const cases = [
		[{ key: 'ArrowDown' }, move(6, 2)],
		[{ key: 'ArrowDown', shiftKey: true }, move(6, 2, true)],
		[{ key: 'ArrowDown', ctrlKey: true }, move(99, 2)],
		[{ key: 'ArrowUp', metaKey: true }, move(0, 2)],
		[{ key: 'ArrowRight', ctrlKey: true }, move(5, 3)],
		[{ key: 'ArrowLeft' }, move(5, 1)],
		[{ key: 'PageDown' }, move(25, 2)],
		[{ key: 'PageUp', shiftKey: true }, move(-15, 2, true)],
		[{ key: 'Home' }, move(5, 0)],
		[{ key: 'Home', ctrlKey: true }, move(0, 0)],
		[{ key: 'End', ctrlKey: true, shiftKey: true }, move(99, 3, true)],
		[{ key: 'Tab' }, move(5, 3)],
		[{ key: 'Tab', shiftKey: true }, move(5, 1)],
		[{ key: 'Enter' }, { type: 'edit' }],
		[{ key: 'F2' }, { type: 'edit' }],
		[{ key: 'Enter', shiftKey: true }, { type: 'open' }],
		[{ key: 'Escape' }, { type: 'escape' }],
		[{ key: 'z', ctrlKey: true }, { type: 'undo' }],
		[{ key: 'Z', ctrlKey: true, shiftKey: true }, { type: 'redo' }],
		[{ key: 'y', metaKey: true }, { type: 'redo' }],
		[{ key: ' ', shiftKey: true }, { type: 'pick' }],
		// Space scrolls unless the cell is a switch.
		[{ key: ' ' }, null],
		[{ key: 'Delete' }, { type: 'clear' }],
		[{ key: 'Backspace' }, { type: 'clear' }],
		[{ key: 'q' }, { type: 'type', text: 'q' }],
		[{ key: 'c', ctrlKey: true }, null],
		[{ key: 'x', altKey: true }, null],
		[{ key: 'Shift', shiftKey: true }, null]
	];
	for (const [e, want] of cases) assert.deepEqual(keyAction(s, e), want, JSON.stringify(e));
	// Tab wraps to the next row, and leaves the grid past its last cell.
	assert.deepEqual(keyAction({ ...s, active: { r: 5, c: 3 } }, { key: 'Tab' }), move(6, 0));
	assert.deepEqual(keyAction({ ...s, active: { r: 5, c: 0 } }, { key: 'Tab', shiftKey: true }), move(4, 3));
	assert.equal(keyAction({ ...s, active: { r: 99, c: 3 } }, { key: 'Tab' }), null);
	assert.equal(keyAction({ ...s, active: { r: 0, c: 0 } }, { key: 'Tab', shiftKey: true }), null);
	assert.deepEqual(keyAction({ ...s, column: { ui_type: 'boolean' }, toggles: true }, { key: ' ' }), { type: 'toggle' });
	// Dates and switches do not start typing; no column, no typing.
	for (const ui_type of ['boolean', 'date', 'datetime']) assert.equal(keyAction({ ...s, column: { ui_type } }, { key: '1' }), null, ui_type);
	assert.equal(keyAction({ ...s, column: null }, { key: 'a' }), null);
});

test('a paste lands at the selection, fills a range with one value, and says what it left out', () => {
	const one = { r0: 2, r1: 2, c0: 1, c1: 1 };
	assert.equal(pasteBlock('', one, 10, 1000), null);
	assert.deepEqual(pasteBlock('a\tb\nc\td', one, 10, 1000), { block: [['a', 'b'], ['c', 'd']], last: 3, cut: 0 });
	// One value over a range fills it.
	assert.deepEqual(pasteBlock('v', { r0: 0, r1: 1, c0: 0, c1: 2 }, 10, 1000).block, [
		['v', 'v', 'v'],
		['v', 'v', 'v']
	]);
	// Rows past the last record, or past the cap, are cut.
	assert.deepEqual(pasteBlock('1\n2\n3\n4', { r0: 8, r1: 8, c0: 0, c1: 0 }, 10, 1000), { block: [['1'], ['2'], ['3'], ['4']], last: 9, cut: 2 });
	assert.deepEqual(pasteBlock('1\n2\n3', one, 100, 2), { block: [['1'], ['2'], ['3']], last: 3, cut: 1 });

	const columns = [
		{ effective_name: 'id', is_primary_key: true },
		{ effective_name: 'name' },
		{ effective_name: 'qty' },
		{ effective_name: 'total', computed: true }
	];
	const recs = [{ id: 'k1', name: 'a', qty: 1 }, undefined, { id: 'k3', name: 'c', qty: 3 }];
	const plan = pasteChanges(
		{ block: [['a', 'x', '9'], ['b', 'y', '2'], ['c', 'nope', '3', '7']], last: 2 },
		{ r: 0, c: 0 },
		{
			rowAt: (r) => recs[r],
			columns,
			pk: 'id',
			editable: (c) => !c.is_primary_key && !c.computed,
			check: (c, text) => (c.effective_name === 'qty' && !/^\d+$/.test(text) ? { ok: false, message: 'Enter a whole number.' } : { ok: true, value: c.effective_name === 'qty' ? Number(text) : text }),
			valueOf: (rec, c) => rec[c.effective_name],
			same: (a, b) => String(a) === String(b)
		}
	);
	// The unread row is passed over, unchanged cells are not written, keys and computed columns are skipped.
	assert.deepEqual([...plan.byRow], [
		['k1', [{ column: 'name', value: 'x', before: 'a' }, { column: 'qty', value: 9, before: 1 }]],
		['k3', [{ column: 'name', value: 'nope', before: 'c' }]]
	]);
	assert.deepEqual(plan.refused, []);
	assert.equal(plan.skipped, 3);
	const refused = pasteChanges({ block: [['', 'n/a']], last: 0 }, { r: 0, c: 1 }, {
		rowAt: (r) => recs[r],
		columns,
		pk: 'id',
		editable: () => true,
		check: (c, text) => (c.effective_name === 'qty' && !/^\d+$/.test(text) ? { ok: false, message: 'Enter a whole number.' } : { ok: true, value: text }),
		valueOf: (rec, c) => rec[c.effective_name],
		same: (a, b) => String(a) === String(b)
	});
	assert.deepEqual(refused.refused, [{ r: 0, c: 2, text: 'n/a', message: 'Enter a whole number.' }]);
	assert.deepEqual([...refused.byRow], [['k1', [{ column: 'name', value: '', before: 'a' }]]]);
	for (const [cut, skipped, want] of [
		[0, 0, ''],
		[1, 0, '1 pasted row lies past the last record and was left out.'],
		[2, 3, '2 pasted rows lie past the last record and were left out; 3 cells fall on computed or read-only columns and were left out.']
	]) {
		assert.equal(pasteNotice(cut, skipped), want);
	}
	assert.equal(copyText({ r0: 0, r1: 1, c0: 1, c1: 2 }, (r) => recs[r], columns, (rec, c) => rec[c.effective_name]), 'a\t1\n\t');
});

test('the selection moves inside the grid, grows with Shift, and picks rows by key', () => {
	const at = { active: { r: 3, c: 1 }, anchor: null };
	assert.deepEqual(selectionRange(at), { r0: 3, r1: 3, c0: 1, c1: 1 });
	for (const [r, c, extend, want] of [
		[4, 1, false, { active: { r: 4, c: 1 }, anchor: null }],
		[5, 3, true, { active: { r: 5, c: 3 }, anchor: { r: 3, c: 1 } }],
		// Kept inside the grid's 10 rows and 4 columns.
		[-6, 9, false, { active: { r: 0, c: 3 }, anchor: null }],
		[42, -1, true, { active: { r: 9, c: 0 }, anchor: { r: 3, c: 1 } }]
	]) {
		assert.deepEqual(moveSelection(at, r, c, 10, 4, extend), want, `${r},${c}`);
	}
	// A range grows from the first anchor, in any direction.
	const grown = moveSelection(moveSelection(at, 5, 3, 10, 4, true), 1, 0, 10, 4, true);
	assert.deepEqual(selectionRange(grown), { r0: 1, r1: 3, c0: 0, c1: 1 });
	const keys = ['a', 'b', undefined, 'd', 'e'];
	const keyAt = (r) => keys[r];
	assert.deepEqual(pickRows(new Set(), null, 1, true, keyAt), { on: true, keys: ['b'] });
	// With Shift from the last clicked row: the rows read so far, all to the clicked one's new state.
	assert.deepEqual(pickRows(new Set(['b']), 1, 4, true, keyAt), { on: true, keys: ['b', 'd', 'e'] });
	assert.deepEqual(pickRows(new Set(['b', 'd', 'e']), 4, 3, true, keyAt), { on: false, keys: ['d', 'e'] });
	assert.deepEqual(pickRows(new Set(['b']), 1, 1, false, keyAt), { on: false, keys: ['b'] });
});

test("the index page's first script digests answers and the table's layout as the grid's plan does", async () => {
	const { digest, layoutDigest } = await import('../src/lib/grid/startplan.js');
	// The script's own functions, run over the same storage.
	const html = readFileSync(new URL('../src/app.html', import.meta.url), 'utf8');
	const fn = (name) => {
		const at = html.indexOf(`function ${name}(`);
		assert.ok(at >= 0, `${name} is not in the first script`);
		let depth = 0;
		for (let i = html.indexOf('{', at); i < html.length; i++) {
			if (html[i] === '{') depth++;
			else if (html[i] === '}' && --depth === 0) return html.slice(at, i + 1);
		}
		throw new Error(`${name} does not end`);
	};
	const storage = (entries) => ({
		get length() {
			return entries.length;
		},
		key: (i) => entries[i]?.[0] ?? null,
		getItem: (k) => entries.find((e) => e[0] === k)?.[1] ?? null
	});
	const script = (store, id) => new Function('localStorage', 'id', `${fn('digest')}\n${fn('layoutDigest')}\nreturn { digest, layoutDigest };`)(store, id);
	for (const text of ['', '{"id":"a"}', 'Zoë – 東京 😀'.repeat(40)]) assert.equal(script(storage([]), 't').digest(text), digest(text), text);
	assert.notEqual(digest('{"id":"a"}'), digest('{"id":"b"}'));

	const t = '7f3e';
	const base = [
		[`oxvane-view-${t}`, 'v1'],
		[`oxvane-widths-${t}:v1`, '{"c1":150}'],
		['oxvane-theme', 'dark'],
		[`oxvane-first-page-${t}`, '{"limit":200}'],
		[`oxvane-first-page-path-${t}`, `/tables/${t}/records?limit=200`]
	];
	const same = layoutDigest(storage(base), t);
	assert.equal(script(storage(base), t).layoutDigest(), same);
	// The order of the storage does not count, nor what is not the table's layout.
	assert.equal(layoutDigest(storage([...base].reverse()), t), same);
	for (const extra of [['oxvane-view-other', 'v9'], [`oxvane-start-plan-${t}`, '{}'], ['unrelated', t], ['oxvane-theme', 'light']]) {
		const others = [...base.filter((e) => e[0] !== extra[0]), extra];
		assert.equal(layoutDigest(storage(others), t), same, extra[0]);
	}
	// Any change of the table's view, widths or columns does.
	for (const change of [[`oxvane-view-${t}`, 'v2'], [`oxvane-widths-${t}:v1`, '{"c1":151}'], [`oxvane-columns-${t}:v1`, '[]']]) {
		const changed = [...base.filter((e) => e[0] !== change[0]), change];
		assert.notEqual(layoutDigest(storage(changed), t), same, change[0]);
		assert.equal(script(storage(changed), t).layoutDigest(), layoutDigest(storage(changed), t), change[0]);
	}
});

test("a first visit's plain first page stands for the page a table opens on only when that asks for nothing else", async () => {
	const { PLAIN_FIRST_PAGE, answersAsPlain, pageParams } = await import('../src/lib/grid/pages.js');
	const { recordsPath } = await import('../src/lib/api/tables.js');
	// The index page's first script asks for it by the address the interface reads it by.
	const html = readFileSync(new URL('../src/app.html', import.meta.url), 'utf8');
	const body = /function plainPath\(table\) \{([^}]*)\}/.exec(html);
	assert.ok(body, 'plainPath is not in the first script');
	const plainPath = new Function('table', body[1]);
	for (const id of ['7f3e', 'a b/c?d', 'Zoë 東京']) assert.equal(plainPath('/tables/' + encodeURIComponent(id)), recordsPath(id, PLAIN_FIRST_PAGE), id);

	const q = (over = {}) => ({ sort: [], where: null, groupBy: [], summary: {}, ...over });
	for (const [what, params, pk, want] of [
		['no settings, ordered by the key', pageParams(q(), 'id', 0, true), 'id', true],
		['no settings, a table without a single key', pageParams(q(), null, 0, true), null, true],
		['the key ascending, as the view sorts', pageParams(q({ sort: ['id'] }), 'id', 0, true), 'id', true],
		['the key descending', pageParams(q({ sort: ['-id'] }), 'id', 0, true), 'id', false],
		['another order', pageParams(q({ sort: ['title'] }), 'id', 0, true), 'id', false],
		['another order without a key', pageParams(q({ sort: ['title'] }), null, 0, true), null, false],
		['a filter', pageParams(q({ where: { col: 'qty', op: 'gt', val: 1 } }), 'id', 0, true), 'id', false],
		['a grouping', pageParams(q({ groupBy: ['status'] }), 'id', 0, true), 'id', false],
		['a summary', pageParams(q({ summary: { qty: 'SUM' } }), 'id', 0, true), 'id', false],
		['a later page', pageParams(q(), 'id', 1, false), 'id', false],
		['chosen fields', { ...pageParams(q(), 'id', 0, true), fields: ['id'] }, 'id', false],
		['a saved view', { ...pageParams(q(), 'id', 0, true), view: 'v1' }, 'id', false]
	]) {
		assert.equal(answersAsPlain(params, pk), want, what);
	}
});

test('kept plans of the first paint are bounded to the tables kept last', async () => {
	const { KEPT_PLANS, layoutDigest, storePlan } = await import('../src/lib/grid/startplan.js');
	// A storage as the browser's: keys in the order they came, and a quota.
	const storage = (quota = Infinity) => {
		const m = new Map();
		return {
			map: m,
			get length() {
				return m.size;
			},
			key: (i) => [...m.keys()][i] ?? null,
			getItem: (k) => (m.has(k) ? m.get(k) : null),
			setItem(k, v) {
				const used = [...m].reduce((n, [a, b]) => n + (a === k ? 0 : a.length + b.length), 0);
				if (used + k.length + v.length > quota) throw new Error('QuotaExceededError');
				m.set(k, String(v));
			},
			removeItem: (k) => m.delete(k)
		};
	};
	const plans = (s) => [...s.map.keys()].filter((k) => k.startsWith('oxvane-start-plan-')).map((k) => k.slice('oxvane-start-plan-'.length));
	const s = storage();
	s.setItem('oxvane-view-t3', 'v1');
	s.setItem('oxvane-first-page-path-t3', '/tables/t3/records?limit=200');
	const n = KEPT_PLANS + 5;
	for (let i = 0; i < n; i++) storePlan(s, `t${i}`, `{"plan":${i}}`);
	assert.deepEqual(plans(s).sort(), Array.from({ length: KEPT_PLANS }, (_, i) => `t${i + 5}`).sort());
	// What is not a plan stays.
	assert.equal(s.getItem('oxvane-view-t3'), 'v1');
	assert.equal(s.getItem('oxvane-first-page-path-t3'), '/tables/t3/records?limit=200');
	// A plan kept again is the newest: the oldest other one goes next.
	storePlan(s, 't5', '{"plan":"again"}');
	storePlan(s, 'new', '{}');
	assert.equal(s.getItem('oxvane-start-plan-t5'), '{"plan":"again"}');
	assert.equal(s.getItem('oxvane-start-plan-t6'), null);
	assert.equal(plans(s).length, KEPT_PLANS);

	// Plans kept before the list of them existed stay, after those it names, up to the bound.
	const old = storage();
	for (const id of ['b', 'a', 'c']) old.setItem(`oxvane-start-plan-${id}`, '{}');
	storePlan(old, 'x', '{}', 3);
	assert.deepEqual(plans(old).sort(), ['a', 'b', 'x']);
	storePlan(old, 'y', '{}', 3);
	assert.deepEqual(plans(old).sort(), ['a', 'x', 'y']);

	// A storage too full for the plan keeps none of it, not even the one before, and names it no longer.
	const full = storage(400);
	storePlan(full, 'big', '{"v":1}');
	storePlan(full, 'other', '{}');
	storePlan(full, 'big', 'x'.repeat(500));
	assert.equal(full.getItem('oxvane-start-plan-big'), null);
	assert.deepEqual(plans(full), ['other']);
	assert.doesNotMatch(full.getItem('oxvane-start-plans'), /big/);
	storePlan(full, 'big', '{"v":2}');
	assert.equal(full.getItem('oxvane-start-plan-big'), '{"v":2}');

	// The list of plans is no part of any table's layout.
	const before = layoutDigest(s, 't3');
	storePlan(s, 't3', '{}');
	assert.equal(layoutDigest(s, 't3'), before);
});
