// The grid's pure rules: formula checks, pasted text, undo steps, the search
// filter and how values read in cells and group labels.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { searchWhere } from '../src/lib/grid/filter.js';
import { display, formatDataSize, formatDuration, selectOptions, textOn, valueText } from '../src/lib/grid/format.js';
import { readFileSync } from 'node:fs';
import { formulaWarnings, namesIn } from '../src/lib/grid/formula.js';
import { FORMULA_FUNCTIONS } from '../src/lib/grid/formula_functions.js';
import { EditHistory } from '../src/lib/grid/history.js';
import { parseTSV, tsvField } from '../src/lib/grid/tsv.js';

const columns = [
	{ name: 'price', effective_name: 'Price' },
	{ name: 'qty', effective_name: 'qty' },
	{ name: 'first_name', effective_name: 'first_name' },
	{ name: 'created_at', effective_name: 'created_at' }
];

test('formula warnings name unknown columns and functions, and nothing else', () => {
	const cases = [
		['price * qty', []],
		// A name is offered only where the call would then be accepted.
		['ROUND(price * qty, 2)', ['ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.']],
		['ROUND(price * qty)', ['ROUND() is not a function of the formula language; did you mean round()?']],
		['ROUND(budgt * 1.19, 2)', ['ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.', 'budgt is not a column of this table, so it reads as empty.']],
		// Calls of the language's functions with a number of arguments it refuses.
		['round(price, 2)', ['round(number) takes 1 argument, not 2: the server refuses this formula.']],
		['now(1) + len()', ['now() takes 0 arguments, not 1: the server refuses this formula.', 'len(value) takes 1 argument, not 0: the server refuses this formula.']],
		['replace(first_name, "a", "b", 1, 2)', ['replace(text, old, new[, count]) takes 3 to 4 arguments, not 5: the server refuses this formula.']],
		['max(qty, price, 3) + round(max([1, 2], qty),) + trim("a, b", ",") + IF(qty > 1, {a: 1, b: [2, 3]})', ['IF(condition, then, otherwise) takes 3 arguments, not 2, so its cells stay empty.']],
		['replace(first_name, "(", ")") + sortBy([1], #, "desc") + date("x", "y", "UTC")', []],
		['price * qtty', ['qtty is not a column of this table, so it reads as empty; did you mean qty?']],
		['Price * 2', ['Price is a display name; formulas use the column name price.']],
		// Strings, members, map keys, predicates and keywords are no names.
		['first_name + " price " + "nope"', []],
		["created_at.Format('2006') + created_at?.Year()", []],
		['{a: qty, "b": price}.a', []],
		['filter([1, 2], # > qty) and not (qty in [1, 2]) or nil == nil', []],
		['map([{x: 1}], .x * price)', []],
		['qty > 0 ? "yes" : "no"', []],
		['IF(qty > 1, LEN(first_name), UPPER(first_name)) ?? LOWER("x")', []],
		['let total = price * qty; total * 2', []],
		['rond(price) + maximum(qty)', ['rond() is not a function of the formula language; did you mean round()?', 'maximum() is not a function of the formula language.']],
		['1..5 | 3e2 + 0x1F', []]
	];
	for (const [expr, want] of cases) assert.deepEqual(formulaWarnings(expr, columns), want, expr);
	assert.deepEqual(
		namesIn('round(price) + x.y').map((n) => n.name),
		['round', 'price', 'x']
	);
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
