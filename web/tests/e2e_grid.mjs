// The grid as a person who knows spreadsheet-like databases uses it, in
// Chromium against the real server: record labels instead of keys, pickers,
// formula help, undo, paste, row selection, search, CSV in and out, layouts
// that stay, a phone and a small laptop screen, assistive technology, the
// demo workspace's formats and a viewer at an administrator's address.
// Fails on any console error, failed answer or CSP violation not provoked
// on purpose.
//
// usage: node e2e_grid.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, gzipSync } from 'node:zlib';
import { args, launchBrowser, pageApi as harnessPageApi, runTest, sqlite, startServer, until, watchConsole } from './harness.mjs';

const { binary, artefacts } = args('e2e_grid.mjs');

const ADMIN = { email: 'grid-admin@example.com', password: 'grid admin password 1' };
const VIEWER = { email: 'grid-viewer@example.com', password: 'grid viewer password 1' };
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const PNG = readFileSync(fileURLToPath(new URL('../static/favicon.png', import.meta.url)));

const UUID = {
	ada: '6f1c2a52-1b7e-4c55-9a51-0f3f6a1d2e01',
	grace: '9b2e7c10-44d2-4e8b-8f0e-5d8a3c1b7a02',
	alan: 'c3d4e5f6-0718-4a9b-8c7d-6e5f4a3b2c03'
};

const steps = [];
const step = (name, fn) => steps.push({ name, fn });

// The demo workspace is built at start for the administrator of the
// environment; the shop below is added to it.
const server = await startServer(binary, {
	// The demo needs the view modules shipped in the repository.
	VIEW_MODULES_DIR: fileURLToPath(new URL('../../modules/views', import.meta.url)),
	ADMIN_EMAIL: ADMIN.email,
	ADMIN_PASSWORD: ADMIN.password,
	INSTALL_DEMO: 'true',
	INSTALL_MANUAL: 'false'
});
const db = join(server.dir, 'projects.db');
sqlite(
	db,
	`
CREATE TABLE customers (id TEXT PRIMARY KEY, name TEXT NOT NULL, city TEXT, vip BOOLEAN);
INSERT INTO customers VALUES
  ('${UUID.ada}', 'Ada Lovelace', 'London', 1),
  ('${UUID.grace}', 'Grace Hopper', 'New York', 0),
  ('${UUID.alan}', 'Alan Turing', 'Manchester', 0);
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT,
  customer_id TEXT REFERENCES customers(id),
  due DATE,
  budget NUMERIC,
  notes TEXT
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
INSERT INTO projects (id, title, status, customer_id, due, budget, notes)
SELECT i, 'Project ' || printf('%02d', i),
       CASE i % 3 WHEN 0 THEN 'Active' WHEN 1 THEN 'Planned' ELSE 'Done' END,
       CASE i % 3 WHEN 0 THEN '${UUID.ada}' WHEN 1 THEN '${UUID.grace}' ELSE '${UUID.alan}' END,
       printf('2026-03-%02d', i), i * 100.5, CASE WHEN i = 7 THEN 'needs a kiln' END
FROM n;
-- A date as server databases send them: midnight UTC.
UPDATE projects SET due = '2026-03-04T00:00:00Z' WHERE id = 4;
CREATE TABLE lines (id INTEGER PRIMARY KEY, project_id INTEGER REFERENCES projects(id), product TEXT, qty INTEGER);
INSERT INTO lines VALUES (1, 1, 'Tea', 2), (2, 1, 'Cake', 1), (3, 2, 'Coffee', 5);
CREATE TABLE labels (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO labels SELECT i, 'Label ' || printf('%02d', i) FROM n;
-- Keys and values a double cannot hold: ...992 and ...993 are one double.
CREATE TABLE "ledger entries" (id INTEGER PRIMARY KEY, name TEXT, amount INTEGER);
INSERT INTO "ledger entries" VALUES
  (9007199254740992, 'Even', 1), (9007199254740993, 'Odd', 9007199254740995), (9223372036854775807, 'Top', -9223372036854775808);
-- Wall-clock times as people store them in SQLite, one before the common era.
CREATE TABLE shifts (id INTEGER PRIMARY KEY, who TEXT, starts DATETIME);
INSERT INTO shifts VALUES (1, 'Night', '2024-03-31 02:30:00'), (2, 'Late', '2024-11-03 23:45:00'), (3, 'Caesar', '0044-03-15 10:00:00 BC');
-- A key of two columns: no record of it can be named by one key.
CREATE TABLE stock (warehouse TEXT, sku TEXT, qty INTEGER, PRIMARY KEY (warehouse, sku));
INSERT INTO stock VALUES ('north', 'A-1', 4), ('south', 'A-1', 7);
`
);

const browser = await launchBrowser();
const problems = [];
const allowed = [];
const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, acceptDownloads: true });
const page = await context.newPage();
watchConsole(page, problems, allowed);
const shot = (name, p = page) => p.screenshot({ path: join(artefacts, `${name}.png`) });

const grid = (p = page) => p.getByRole('grid', { name: 'Records' });
const cell = (row, col, p = page) => p.locator(`#cell-${row}-${col}`);
const header = (name, p = page) => p.getByRole('columnheader').filter({ has: p.getByRole('button', { name: new RegExp(`^${name}`) }) });
const footerCount = (p = page) => p.locator('.foot .gutter').innerText();
const waitCount = (n, p = page) => p.waitForFunction((want) => document.querySelector('.foot .gutter')?.textContent === want, String(n));
const waitSaved = (p = page) => p.waitForFunction(() => !document.querySelector('.cell.saving'));

async function colIndex(name, p = page) {
	const idx = await header(name, p).getAttribute('aria-colindex');
	const grouped = await p.locator('.hrow .group').count();
	return Number(idx) - 2 - grouped;
}

/** A call of the API with the page's session; the parsed answer. */
const pageApi = (method, path, body) => harnessPageApi(page, method, path, body);

async function must(method, path, body) {
	const r = await pageApi(method, path, body);
	assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${JSON.stringify(r.data)}`);
	return r.data;
}

/** While `fn` runs, the reads of `pattern` are answered `ms` late: a slow server or network. */
async function slowReads(pattern, fn, ms = 1000) {
	const slow = async (route) => {
		if (route.request().method() === 'GET') await new Promise((r) => setTimeout(r, ms));
		await route.continue().catch(() => {});
	};
	await page.route(pattern, slow);
	try {
		return await fn();
	} finally {
		await page.unroute(pattern, slow);
	}
}

/** Resolves once the page has taken in the answer that `response` resolves to. */
async function takenIn(response) {
	await (await response).finished();
	await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

const tables = {};
async function table(source, name) {
	const sources = await must('GET', '/datasources');
	const ds = sources.datasources.find((d) => d.name === source);
	const list = await must('GET', `/datasources/${ds.id}/tables`);
	const id = list.tables.find((t) => t.table_name === name).id;
	const t = await must('GET', `/tables/${id}`);
	tables[name] = { id, cols: Object.fromEntries(t.columns.map((c) => [c.name, c.id])) };
	return tables[name];
}

// By address: the demo has tables of the same names.
async function openTable(name, p = page) {
	await p.locator(`nav a[href="/tables/${tables[name].id}"]`).click();
	await p.getByRole('heading', { name, level: 1 }).waitFor();
	await cell(0, 0, p).filter({ hasText: /./ }).waitFor();
}

async function signIn(p, who) {
	await p.goto(`${server.url}/login`);
	await p.getByLabel('E-mail').fill(who.email);
	await p.getByLabel('Password').fill(who.password);
	await p.getByRole('button', { name: 'Sign in' }).click();
	await p.getByRole('button', { name: 'Sign out' }).waitFor();
}

/** A dialog's text, answered with `accept`; resolves with the text once it came. */
function nextDialog(accept, p = page) {
	return new Promise((done) => {
		p.once('dialog', async (d) => {
			const text = d.message();
			if (accept) await d.accept();
			else await d.dismiss();
			done(text);
		});
	});
}

step('the administrator of the environment signs in to the demo workspace and adds a database', async () => {
	await signIn(page, ADMIN);
	await page.goto(`${server.url}/datasources/new`);
	await page.getByLabel('Database type').selectOption('sqlite');
	await page.getByLabel('Name', { exact: true }).fill('Studio');
	await page.getByLabel('Path of the file on the server').fill(db);
	await page.getByRole('button', { name: 'Add and connect' }).click();
	await page.getByRole('heading', { name: 'Studio', level: 1 }).waitFor();
	const customers = await table('Studio', 'customers');
	const projects = await table('Studio', 'projects');
	const lines = await table('Studio', 'lines');
	const labels = await table('Studio', 'labels');
	await must('PUT', `/tables/${customers.id}/display-column`, { column_id: customers.cols.name });
	await must('PUT', `/tables/${projects.id}/display-column`, { column_id: projects.cols.title });
	await must('PUT', `/tables/${labels.id}/display-column`, { column_id: labels.cols.name });
	await must('PUT', `/tables/${projects.id}/columns/${projects.cols.status}/format`, {
		display_format: 'label',
		format_config: { colors: { Planned: 'blue', Active: 'green', Done: 'yellow' }, order: ['Planned', 'Active', 'Done'] }
	});
	await must('POST', `/tables/${projects.id}/columns/child-records`, { name: 'line_items', child_fk_column_id: lines.cols.project_id, column_ids: [lines.cols.product, lines.cols.qty] });
	await must('POST', `/tables/${projects.id}/columns/lookup`, { name: 'customer_city', fk_column_id: projects.cols.customer_id, target_column_id: customers.cols.city });
	await must('POST', `/tables/${projects.id}/columns/attachment`, { name: 'files' });
	await must('POST', `/tables/${projects.id}/columns/links`, { name: 'tagged', target_table_id: labels.id, reverse_name: 'projects' });
	await table('Studio', 'projects');
	await table('Studio', 'customers');
	await table('Studio', 'ledger entries');
	await table('Studio', 'shifts');
	await table('Studio', 'stock');
});

step('1. a foreign key shows the label of its record and is edited by picking one', async () => {
	await openTable('projects');
	const customer = await colIndex('customer_id');
	// Project 01 belongs to Grace (1 % 3 = 1).
	assert.equal(await cell(0, customer).innerText(), 'Grace Hopper');
	assert.doesNotMatch(await grid().innerText(), /[0-9a-f]{8}-[0-9a-f]{4}-/);
	await cell(0, customer).dblclick();
	const picker = page.getByRole('combobox', { name: 'Pick customer_id' });
	await picker.fill('Ada');
	await page.getByRole('option', { name: 'Ada Lovelace' }).waitFor();
	await picker.press('Enter');
	await until(() => sqlite(db, 'SELECT customer_id FROM projects WHERE id = 1') === UUID.ada, 'project 1 goes to Ada');
	await cell(0, customer).filter({ hasText: /^Ada Lovelace$/ }).waitFor();
	// The record panel picks by label too, and links to the record.
	await page.getByRole('button', { name: 'Open record 2', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByText('Alan Turing', { exact: true }).waitFor();
	await panel.getByRole('link', { name: 'Open Alan Turing' }).waitFor();
	await panel.getByLabel('Find a record').fill('Grace');
	await panel.getByRole('option').filter({ hasText: 'Grace Hopper' }).getByRole('button').click();
	// Closed before the panel's fresh read of the saved record answers: the
	// grid still gets the record, with its label.
	const record2 = new RegExp(`/api/v1/tables/${tables.projects.id}/records/2$`);
	await slowReads(record2, async () => {
		await panel.getByRole('button', { name: 'Save' }).click();
		await until(() => sqlite(db, 'SELECT customer_id FROM projects WHERE id = 2') === UUID.grace, 'project 2 goes to Grace');
		await panel.getByRole('button', { name: 'Close', exact: true }).click();
		await cell(1, customer).filter({ hasText: /^Grace Hopper$/ }).waitFor();
		// Closed before its first read answers: the answer finds no panel to fill.
		const seen = problems.length;
		await page.getByRole('button', { name: 'Open record 2', exact: true }).click();
		const answered = page.waitForResponse(record2);
		await panel.getByRole('button', { name: 'Close', exact: true }).click();
		await takenIn(answered);
		assert.deepEqual(problems.slice(seen), []);
	});
	await shot('g01-fk-labels');
});

step('2. a select takes only its options, picked from a list filtered by typing', async () => {
	allowed.push(/status of 400/);
	const status = await colIndex('status');
	const before = sqlite(db, 'SELECT status FROM projects WHERE id = 3');
	await cell(2, status).dblclick();
	const picker = page.getByRole('combobox', { name: 'Pick status' });
	assert.deepEqual(await page.getByRole('listbox', { name: 'Pick status options' }).getByRole('option').allInnerTexts(), ['(empty)', 'Planned', 'Active', 'Done']);
	await picker.fill('Actve');
	await picker.press('Enter');
	await page.getByRole('alert').filter({ hasText: '"Actve" is not one of the options' }).waitFor();
	assert.equal(sqlite(db, 'SELECT status FROM projects WHERE id = 3'), before);
	await page.getByRole('alert').filter({ hasText: 'Actve' }).getByRole('button', { name: 'Discard' }).click();
	await cell(2, status).dblclick();
	await page.getByRole('combobox', { name: 'Pick status' }).fill('don');
	await page.getByRole('combobox', { name: 'Pick status' }).press('Enter');
	await until(() => sqlite(db, 'SELECT status FROM projects WHERE id = 3') === 'Done', 'project 3 is done');
	// Pasting a value outside the options is refused the same way.
	await cell(3, status).click();
	await pasteText('Actve');
	await page.getByRole('alert').filter({ hasText: 'not one of the options' }).waitFor();
	assert.equal(sqlite(db, 'SELECT status FROM projects WHERE id = 4'), 'Planned');
	await page.getByRole('alert').filter({ hasText: 'not one of the options' }).getByRole('button', { name: 'Discard' }).click();
	allowed.pop();
});

async function pasteText(text) {
	await page.evaluate((text) => {
		const data = new DataTransfer();
		data.setData('text/plain', text);
		document.querySelector('[role=grid]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
	}, text);
}

step('3. a formula naming a missing function or column is warned about before saving, marked, and mended', async () => {
	await page.getByRole('button', { name: 'Structure' }).click();
	const form = page.getByRole('form', { name: 'Add a computed column' });
	await form.getByLabel('Column kind').selectOption('formula');
	await form.getByLabel('Computed column name').fill('rounded');
	const warnings = form.getByRole('alert', { name: 'Formula problems' });
	const previewed = form.getByRole('group', { name: 'Value on the first rows' });
	// The example: the server's names show an unknown function called
	// with two arguments, so round() (which takes one) is no fix offered; the
	// misspelt column's fix is offered once the server takes the fixed formula.
	await form.getByLabel('Formula expression').fill('ROUND(budgt * 1.19, 2)');
	await warnings.getByText('ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.').waitFor();
	await warnings.getByText('budgt is not a column of this table, so it reads as empty; did you mean budget?').waitFor();
	assert.doesNotMatch(await warnings.innerText(), /did you mean round/);
	// Its value on the first rows, before saving: empty, as the cells would be.
	await until(async () => (await previewed.locator('li .mono').allInnerTexts()).join() === 'empty,empty,empty,empty,empty', 'the preview of the first rows');
	await previewed.scrollIntoViewIfNeeded();
	await shot('g03-formula-preview');
	await form.getByLabel('Formula expression').fill('ROUND(budgt)');
	await warnings.getByText('ROUND() is not a function of the formula language; did you mean round()?').waitFor();
	await warnings.getByText('budgt is not a column of this table, so it reads as empty; did you mean budget?').waitFor();
	// Warned again on saving: declined, nothing is added.
	const declined = nextDialog(false);
	await form.getByRole('button', { name: 'Add formula column' }).click();
	assert.match(await declined, /ROUND\(\) is not a function/);
	const projects = await table('Studio', 'projects');
	assert.equal(projects.cols.rounded, undefined);
	// Kept on purpose: the column's cells are marked.
	const accepted = nextDialog(true);
	await form.getByRole('button', { name: 'Add formula column' }).click();
	await accepted;
	await page.getByRole('region', { name: 'Table structure' }).getByRole('status').filter({ hasText: 'Formula column rounded added.' }).waitFor();
	await page.getByRole('button', { name: 'Structure' }).click();
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	const rounded = await colIndex('rounded');
	await header('rounded').getByRole('img', { name: /Formula problem: ROUND\(\)/ }).waitFor();
	assert.equal(await cell(0, rounded).innerText(), '⚠');
	assert.match(await cell(0, rounded).locator('.novalue').getAttribute('title'), /budgt is not a column/);
	await shot('g03-formula-marked');
	// The definition is changed afterwards, and the cells fill.
	await page.getByRole('button', { name: 'Structure' }).click();
	const structure = page.getByRole('region', { name: 'Table structure' });
	await structure.getByRole('button', { name: 'Edit the definition of rounded' }).click();
	const def = structure.getByRole('form', { name: 'Definition of rounded' });
	await def.getByLabel('Formula expression').fill('round(budget)');
	// The values the server computes for the first rows by key.
	const budgets = sqlite(db, 'SELECT budget FROM projects ORDER BY id LIMIT 5').split('\n').map((b) => String(Math.round(Number(b))));
	const values = def.getByRole('group', { name: 'Value on the first rows' }).locator('li .mono');
	await until(async () => (await values.allInnerTexts()).join() === budgets.join(), `the preview shows ${budgets.join()}`);
	assert.equal(await def.getByRole('alert', { name: 'Formula problems' }).count(), 0);
	await def.getByRole('button', { name: 'Save definition' }).click();
	await structure.getByRole('status').filter({ hasText: 'Definition of rounded saved.' }).waitFor();
	// A lookup is pointed at another column of the same table.
	await structure.getByRole('button', { name: 'Edit the definition of customer_city' }).click();
	const lookup = structure.getByRole('form', { name: 'Definition of customer_city' });
	const customers = await table('Studio', 'customers');
	await lookup.getByLabel('Looked-up column').selectOption(customers.cols.name);
	await lookup.getByRole('button', { name: 'Save definition' }).click();
	await structure.getByRole('status').filter({ hasText: 'Definition of customer_city saved.' }).waitFor();
	await page.getByRole('button', { name: 'Structure' }).click();
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	await cell(0, await colIndex('rounded')).filter({ hasText: /^101$/ }).waitFor();
	await cell(0, await colIndex('customer_city')).filter({ hasText: /^Ada Lovelace$/ }).waitFor();
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 0));
});

step('4. the record panel asks before unsaved entries go; the column layout stays without "Update view"', async () => {
	// Typing before the panel's fresh read of the record arrives is kept.
	const record8 = new RegExp(`/api/v1/tables/${tables.projects.id}/records/8$`);
	const early = page.getByRole('dialog', { name: 'Record' });
	await slowReads(
		record8,
		async () => {
			const answered = page.waitForResponse(record8);
			await page.getByRole('button', { name: 'Open record 8', exact: true }).click();
			await early.getByLabel(/^title/).fill('Typed at once');
			await takenIn(answered);
			assert.equal(await early.getByLabel(/^title/).inputValue(), 'Typed at once');
			await early.getByRole('button', { name: 'Save' }).click();
			await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 8') === 'Typed at once', 'early typing saved');
		},
		800
	);
	await early.getByRole('button', { name: 'Close', exact: true }).click();
	await early.waitFor({ state: 'detached' });
	await page.getByRole('button', { name: 'Open record 5', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByLabel(/^title/).fill('Renamed but not saved');
	// Escape asks; keeping the entries keeps the panel as it was.
	let asked = nextDialog(false);
	await page.keyboard.press('Escape');
	assert.match(await asked, /not saved/);
	assert.equal(await panel.getByLabel(/^title/).inputValue(), 'Renamed but not saved');
	// So does opening another record.
	asked = nextDialog(false);
	await page.getByRole('button', { name: 'Open record 6', exact: true }).click();
	await asked;
	assert.equal(await panel.getByLabel(/^title/).inputValue(), 'Renamed but not saved');
	asked = nextDialog(true);
	await panel.getByRole('button', { name: 'Close panel' }).click();
	await asked;
	await panel.waitFor({ state: 'detached' });
	assert.equal(sqlite(db, 'SELECT title FROM projects WHERE id = 5'), 'Project 05');
	// Hidden, moved and widened columns come back after a reload.
	await page.getByRole('button', { name: /^Columns/ }).click();
	await page.getByRole('checkbox', { name: 'notes' }).uncheck();
	await page.getByRole('button', { name: /^Columns/ }).click();
	const before = await colIndex('budget');
	await header('budget').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Move left' }).click();
	const handle = header('title').locator('.resize');
	const box = await handle.boundingBox();
	const width = (await header('title').boundingBox()).width;
	await page.mouse.move(box.x + 2, box.y + box.height / 2);
	await page.mouse.down();
	await page.mouse.move(box.x + 62, box.y + box.height / 2, { steps: 4 });
	await page.mouse.up();
	// The layout is saved a moment after the last change; it has to be in the
	// view before the page is read again.
	await until(async () => {
		const { views } = await must('GET', `/tables/${tables.projects.id}/views`);
		const shown = views.find((v) => v.is_default).columns.filter((c) => c.visible).map((c) => c.column_id);
		return !shown.includes(tables.projects.cols.notes) && shown.indexOf(tables.projects.cols.budget) === before - 1;
	}, 'the column layout is kept in the view');
	await page.reload();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	assert.equal(await page.getByRole('button', { name: 'Columns (1 hidden)' }).count(), 1);
	assert.equal(await colIndex('budget'), before - 1);
	assert.equal(Math.round((await header('title').boundingBox()).width), Math.round(width + 60));
	// Kept in the view itself, for everyone who opens it.
	const views = await must('GET', `/tables/${tables.projects.id}/views`);
	const standard = views.views.find((v) => v.is_default);
	assert.equal(standard.columns.find((c) => c.column_id === tables.projects.cols.notes)?.visible, false);
	await page.getByRole('button', { name: /^Columns/ }).click();
	await page.getByRole('checkbox', { name: 'notes' }).check();
	await page.getByRole('button', { name: /^Columns/ }).click();
	await page.getByRole('button', { name: 'Columns', exact: true }).waitFor();
});

step('5. group labels stand beside the rows and read as the cells do', async () => {
	await header('customer_id').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Group by this column' }).click();
	const labels = page.locator('.band-label');
	await labels.filter({ hasText: /^customer_id: Ada Lovelace · \d+ records$/ }).waitFor();
	assert.doesNotMatch((await labels.allInnerTexts()).join('\n'), /[0-9a-f]{8}-/);
	// No label lies over a value.
	const boxes = await page.evaluate(() => {
		const r = (e) => e.getBoundingClientRect();
		const labelBoxes = [...document.querySelectorAll('.band-label')].map(r);
		const cells = [...document.querySelectorAll('.rows .cell')].map(r);
		return labelBoxes.some((l) => cells.some((c) => l.left < c.right && c.left < l.right && l.top < c.bottom && c.top < l.bottom));
	});
	assert.equal(boxes, false, 'a group label covers a cell');
	await shot('g05-grouped');
	await header('customer_id').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Stop grouping' }).click();
	// A yes/no column groups as yes and no, not 1 and 0.
	await openTable('customers');
	await header('vip').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Group by this column' }).click();
	await labels.filter({ hasText: /^vip: yes · 1 record$/ }).waitFor();
	await labels.filter({ hasText: /^vip: no · 2 records$/ }).waitFor();
	await header('vip').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Stop grouping' }).click();
});

step('6. child records read as words, the panel is named by its label, dates read alike, link results are in sight', async () => {
	await openTable('projects');
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	const items = await colIndex('line_items');
	assert.equal(await cell(0, items).innerText(), 'Tea · 2, Cake · 1');
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 0));
	const due = await colIndex('due');
	assert.equal(await cell(3, due).innerText(), '2026-03-04');
	assert.equal(await cell(4, due).innerText(), '2026-03-05');
	await page.getByRole('button', { name: 'Open record 1', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByRole('heading', { name: 'Project 01' }).waitFor();
	// The child rows open their records.
	await panel.getByRole('link', { name: 'Tea · 2' }).waitFor();
	assert.match(await panel.getByRole('link', { name: 'Tea · 2' }).getAttribute('href'), /\/tables\/.+\?record=1$/);
	// The picker's results of a links column at the panel's end are not under its buttons.
	const search = panel.getByLabel('Link a record…');
	await search.scrollIntoViewIfNeeded();
	await search.fill('Label');
	const last = panel.getByRole('listbox', { name: 'Matching records' }).getByRole('option').first();
	await last.waitFor();
	const covered = await last.evaluate((li) => {
		const b = li.getBoundingClientRect();
		const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
		return !li.contains(hit);
	});
	assert.equal(covered, false, 'the first search result is covered');
	await last.getByRole('button').click();
	await panel.getByRole('button', { name: /^Unlink Label/ }).waitFor();
	await shot('g06-record-panel');
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
	await panel.waitFor({ state: 'detached' });
	// A child's link opens that record in its own table.
	await page.goto(`${server.url}/tables/${tables.projects.id}?record=7`);
	await page.getByRole('dialog', { name: 'Record' }).getByRole('heading', { name: 'Project 07' }).waitFor();
	await page.getByRole('button', { name: 'Close panel' }).click();
});

// A person in New York: a shift stored at 02:30 must not read as 22:30 the day before.
async function newYorker() {
	const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 }, timezoneId: 'America/New_York' });
	const p = await ctx.newPage();
	watchConsole(p, problems, allowed);
	await signIn(p, ADMIN);
	return { ctx, p };
}

step('keys and values beyond 2^53 are shown, addressed and sent back digit for digit', async () => {
	const { ctx, p } = await newYorker();
	try {
		await openTable('ledger entries', p);
		const [id, name, amount] = [await colIndex('id', p), await colIndex('name', p), await colIndex('amount', p)];
		assert.deepEqual(
			await Promise.all([0, 1, 2].map((r) => cell(r, id, p).innerText())),
			['9007199254740992', '9007199254740993', '9223372036854775807']
		);
		assert.equal(await cell(1, amount, p).innerText(), '9007199254740995');
		assert.equal(await cell(2, amount, p).innerText(), '-9223372036854775808');
		// Editing the odd row changes the odd row, not its rounded neighbour.
		await cell(1, name, p).dblclick();
		await p.getByLabel('Edit name').fill('Odd, edited');
		await p.getByLabel('Edit name').press('Enter');
		await until(() => sqlite(db, 'SELECT name FROM "ledger entries" WHERE id = 9007199254740993') === 'Odd, edited', 'the odd row is edited');
		assert.equal(sqlite(db, 'SELECT name FROM "ledger entries" WHERE id = 9007199254740992'), 'Even');
		await cell(1, name, p).filter({ hasText: /^Odd, edited$/ }).waitFor();
		// A typed big number goes out as the number typed.
		const sent = p.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/records/9007199254740993'));
		await cell(1, amount, p).dblclick();
		await p.getByLabel('Edit amount').fill('9007199254740997');
		await p.getByLabel('Edit amount').press('Enter');
		assert.equal((await sent).postData(), '{"amount":9007199254740997}');
		await waitSaved(p);
		// The record panel reads and names the record by its exact key.
		await p.getByRole('button', { name: 'Open record 3', exact: true }).click();
		const panel = p.getByRole('dialog', { name: 'Record' });
		await panel.getByRole('heading', { name: 'Record 9223372036854775807' }).waitFor();
		assert.equal(await panel.getByLabel(/^amount/).inputValue(), '-9223372036854775808');
		await panel.getByLabel(/^name/).fill('Top, edited');
		const saved = p.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/records/9223372036854775807'));
		await panel.getByRole('button', { name: 'Save' }).click();
		assert.equal((await saved).postData(), '{"name":"Top, edited"}');
		await until(() => sqlite(db, 'SELECT name FROM "ledger entries" WHERE id = 9223372036854775807') === 'Top, edited', 'the top row is edited');
		await panel.getByRole('button', { name: 'Close', exact: true }).click();
		await shot('g14-big-keys', p);
	} finally {
		await ctx.close();
	}
});

step('date-times without a zone read and change as written in any browser zone; BC stays BC', async () => {
	const { ctx, p } = await newYorker();
	try {
		await openTable('shifts', p);
		const starts = await colIndex('starts', p);
		assert.deepEqual(
			await Promise.all([0, 1, 2].map((r) => cell(r, starts, p).innerText())),
			['2024-03-31 02:30', '2024-11-03 23:45', '0044-03-15 10:00 BC']
		);
		// The editor starts from the wall clock and writes back the wall clock typed.
		await cell(0, starts, p).dblclick();
		const editor = p.getByLabel('Edit starts');
		assert.equal(await editor.inputValue(), '2024-03-31T02:30');
		await editor.fill('2024-04-01T08:15');
		await editor.press('Enter');
		await until(() => sqlite(db, 'SELECT starts FROM shifts WHERE id = 1').startsWith('2024-04-01') && sqlite(db, 'SELECT starts FROM shifts WHERE id = 1').includes('08:15'), 'the shift starts at 08:15');
		await cell(0, starts, p).filter({ hasText: /^2024-04-01 08:15$/ }).waitFor();
		// A BC date is kept, not emptied, by opening and leaving its editor.
		await cell(2, starts, p).dblclick();
		assert.equal(await p.getByLabel('Edit starts').inputValue(), '0044-03-15 10:00:00 BC');
		await p.getByLabel('Edit starts').press('Enter');
		await waitSaved(p);
		assert.equal(sqlite(db, 'SELECT starts FROM shifts WHERE id = 3'), '0044-03-15 10:00:00 BC');
		await p.getByRole('button', { name: 'Open record 2', exact: true }).click();
		const panel = p.getByRole('dialog', { name: 'Record' });
		assert.equal(await panel.getByLabel(/^starts/).inputValue(), '2024-11-03T23:45');
		await panel.getByRole('button', { name: 'Close', exact: true }).click();
		await shot('g15-wall-clock', p);
	} finally {
		await ctx.close();
	}
});

// The same on PostgreSQL, which tells the two kinds apart by type: a
// timestamp without a zone reads as written, one with a zone in the browser's
// zone, and a date before the common era keeps its BC. Needs the test server
// that scripts/with-test-dbs.sh starts.
const PG_URL = process.env.OXVANE_TEST_PG_URL ?? '';
const pgSchema = `grid_e2e_${process.pid}`;
const psql = (sql) => execFileSync('psql', [PG_URL, '-XAtq', '-v', 'ON_ERROR_STOP=1', '-c', `SET client_min_messages = warning; ${sql}`], { encoding: 'utf8' }).trim();
if (PG_URL || process.env.OXVANE_REQUIRE_TEST_DBS === '1') {
	step('on PostgreSQL, a timestamp without a zone reads as written, one with a zone in the browser zone, BC stays BC', async () => {
		assert.ok(PG_URL, 'OXVANE_TEST_PG_URL is not set (run through scripts/with-test-dbs.sh)');
		psql(`DROP SCHEMA IF EXISTS ${pgSchema} CASCADE; CREATE SCHEMA ${pgSchema};
			CREATE TABLE ${pgSchema}.visits (id integer PRIMARY KEY, local_at timestamp, zoned_at timestamptz, born date, doc jsonb);
			INSERT INTO ${pgSchema}.visits VALUES (1, '2024-03-31 02:30:00', '2024-03-31 02:30:00+00', '0044-03-15 BC',
				'{"n": 9007199254740993, "s": "9007199254740993"}');`);
		const { ctx, p } = await newYorker();
		try {
			const url = new URL(PG_URL);
			const ds = await must('POST', '/datasources', {
				name: 'Visits on PostgreSQL',
				db_type: 'postgres',
				host: url.hostname,
				port: Number(url.port),
				database: url.pathname.slice(1),
				username: decodeURIComponent(url.username),
				password: decodeURIComponent(url.password),
				ssl_mode: 'disable'
			});
			await must('POST', `/datasources/${ds.id}/sync`);
			const list = await must('GET', `/datasources/${ds.id}/tables`);
			const visits = list.tables.find((t) => t.schema_name === pgSchema && t.table_name === 'visits');
			await p.goto(`${server.url}/tables/${visits.id}`);
			await p.getByRole('heading', { name: 'visits', level: 1 }).waitFor();
			await cell(0, 0, p).filter({ hasText: /./ }).waitFor();
			const [local, zoned, born] = [await colIndex('local_at', p), await colIndex('zoned_at', p), await colIndex('born', p)];
			assert.equal(await cell(0, local, p).innerText(), '2024-03-31 02:30');
			assert.equal(await cell(0, zoned, p).innerText(), '2024-03-30 22:30');
			assert.equal(await cell(0, born, p).innerText(), '0044-03-15 BC');
			await cell(0, local, p).dblclick();
			await p.getByLabel('Edit local_at').fill('2024-04-01T08:15');
			await p.getByLabel('Edit local_at').press('Enter');
			await until(() => psql(`SELECT local_at FROM ${pgSchema}.visits WHERE id = 1`) === '2024-04-01 08:15:00', 'the local time is 08:15 as typed');
			// A moment typed in New York is stored as that moment.
			await cell(0, zoned, p).dblclick();
			await p.getByLabel('Edit zoned_at').fill('2024-04-01T08:15');
			await p.getByLabel('Edit zoned_at').press('Enter');
			await until(() => psql(`SELECT zoned_at AT TIME ZONE 'UTC' FROM ${pgSchema}.visits WHERE id = 1`) === '2024-04-01 12:15:00', 'the moment is 12:15 UTC');
			await cell(0, zoned, p).filter({ hasText: /^2024-04-01 08:15$/ }).waitFor();
			// A jsonb document's number beyond 2^53 is shown and saved as the
			// number it is, beside a string of the same digits.
			const doc = await colIndex('doc', p);
			const stored = () => psql(`SELECT jsonb_typeof(doc->'n') || ' ' || (doc->>'n') || ' ' || (doc->>'s') FROM ${pgSchema}.visits WHERE id = 1`);
			const numbers = (text) => JSON.stringify(JSON.parse(text.replace(/9007199254740993/g, '1')));
			// Twice: the second edit starts from what the first save answered.
			for (const s of ['first', 'second']) {
				assert.equal(numbers(await cell(0, doc, p).innerText()), s === 'first' ? '{"n":1,"s":"1"}' : '{"n":1,"s":"first"}');
				await cell(0, doc, p).dblclick();
				const editor = p.getByLabel('Edit doc');
				const text = await editor.inputValue();
				assert.equal(numbers(text), s === 'first' ? '{"n":1,"s":"1"}' : '{"n":1,"s":"first"}', s);
				await editor.fill(JSON.stringify({ ...JSON.parse(text.replace(/"n": ?9007199254740993/, '"n": 0')), s }).replace('"n":0', '"n":9007199254740993'));
				await editor.press('Enter');
				await until(() => stored() === `number 9007199254740993 ${s}`, `the ${s} edit keeps the number`);
				await waitSaved(p);
			}
			await must('DELETE', `/datasources/${ds.id}`);
		} finally {
			await ctx.close();
			psql(`DROP SCHEMA IF EXISTS ${pgSchema} CASCADE;`);
		}
	});
}

step('a key is not typed over in its cell; the record panel changes it after naming the rows that point at it', async () => {
	await openTable('customers');
	const id = await colIndex('id');
	await cell(0, id).dblclick();
	assert.equal(await page.getByLabel('Edit id').count(), 0);
	await page.getByRole('status').filter({ hasText: 'A key is changed in the record panel' }).waitFor();
	// Pasting over a key is refused like pasting over a computed column.
	await pasteText('changed');
	await page.getByRole('status').filter({ hasText: '1 cell falls on computed or read-only columns' }).waitFor();
	assert.equal(sqlite(db, `SELECT COUNT(*) FROM customers WHERE id = '${UUID.ada}'`), '1');
	// Ada is referred to by her projects: the step says how many, and keeping the key changes nothing.
	// The rows stand in the order of their keys.
	const ada = Number(sqlite(db, `SELECT COUNT(*) FROM customers WHERE id <= '${UUID.ada}'`));
	await page.getByRole('button', { name: `Open record ${ada}`, exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByRole('heading', { name: 'Ada Lovelace' }).waitFor();
	assert.equal(await panel.getByLabel(/^id/).count(), 0);
	await panel.getByRole('button', { name: 'Change key…' }).click();
	const step = panel.getByRole('group', { name: 'Change the key' });
	const refs = sqlite(db, `SELECT COUNT(*) FROM projects WHERE customer_id = '${UUID.ada}'`);
	await step.getByText(`${refs} rows refer to this record by its key: ${refs} in projects (customer_id). After the change they point at no record.`).waitFor();
	await shot('g16-key-change');
	await step.getByRole('button', { name: 'Keep the key' }).click();
	await step.waitFor({ state: 'detached' });
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
	// A record nothing refers to gets its new key, and the grid shows it.
	await openTable('labels');
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollTop = 1e6));
	await page.getByRole('button', { name: 'Open record 40', exact: true }).click();
	await panel.getByRole('heading', { name: 'Label 40' }).waitFor();
	await panel.getByRole('button', { name: 'Change key…' }).click();
	await step.getByText('No rows of any table refer to this record by its key.').waitFor();
	await step.getByLabel('New key').fill('four hundred');
	await step.getByRole('button', { name: 'Change key', exact: true }).click();
	await step.getByRole('alert').filter({ hasText: 'Enter a whole number.' }).waitFor();
	await step.getByLabel('New key').fill('400');
	await step.getByRole('button', { name: 'Change key', exact: true }).click();
	await panel.getByRole('status').filter({ hasText: 'Key changed.' }).waitFor();
	assert.equal(sqlite(db, "SELECT id FROM labels WHERE name = 'Label 40'"), '400');
	await cell(39, await colIndex('id')).filter({ hasText: /^400$/ }).waitFor();
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
});

step('a table keyed by two columns is read only and says why', async () => {
	await openTable('stock');
	await page.getByText('This table has no single primary key, so its records cannot be edited here.').waitFor();
	await page.getByText('Read only', { exact: true }).waitFor();
	assert.equal(await page.getByRole('button', { name: 'Add record' }).count(), 0);
	await page.getByRole('button', { name: 'Open record 1', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByRole('heading').waitFor();
	assert.equal(await panel.getByRole('button', { name: /Save|Delete record/ }).count(), 0);
	assert.equal(await panel.getByRole('textbox').count(), 0);
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
});

step('7. the demo shows its millisecond durations in hours', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'time_entries', exact: true }).click();
	await page.getByRole('heading', { name: 'time_entries', level: 1 }).waitFor();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	const hours = await colIndex('hours');
	const ms = await colIndex('duration_ms');
	const rows = Math.min(5, Number((await footerCount()).replace(/\D/g, '')));
	for (let r = 0; r < rows; r++) {
		const h = Number((await cell(r, hours).innerText()).replace(',', '.'));
		const shown = await cell(r, ms).innerText();
		assert.match(shown, /^[\d.,]+ h$/, shown);
		assert.equal(Number(shown.replace(' h', '').replace(',', '')), h, `row ${r}: ${shown} for ${h} hours`);
	}
	await shot('g07-demo-durations');
});

step('a generated key stands narrow after the column that names the records, and is not typed over', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'clients', exact: true }).first().click();
	await page.getByRole('heading', { name: 'clients', level: 1 }).waitFor();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	const id = await colIndex('id');
	assert.ok(id > 0, 'the key is the first column');
	assert.doesNotMatch(await cell(0, 0).innerText(), /^[0-9a-f]{8}-/);
	assert.ok((await header('id').boundingBox()).width <= 100, 'the key column is wide');
	await cell(0, id).dblclick();
	assert.equal(await page.getByLabel('Edit id').count(), 0);
	await page.getByRole('status').filter({ hasText: 'A key is changed in the record panel' }).waitFor();
});

step('search finds records by any text column and by the labels of foreign keys', async () => {
	await openTable('projects');
	await page.getByLabel('Search records').fill('kiln');
	await waitCount(1);
	await cell(0, await colIndex('title')).filter({ hasText: 'Project 07' }).waitFor();
	await page.getByLabel('Search records').fill('Turing');
	await waitCount(sqlite(db, `SELECT COUNT(*) FROM projects WHERE customer_id = '${UUID.alan}'`));
	await page.getByLabel('Search records').fill('');
	await waitCount(30);
});

step('undo and redo of cell edits go through the API', async () => {
	const title = await colIndex('title');
	for (const [r, text] of [
		[9, 'First change'],
		[10, 'Second change'],
		[11, 'Third change']
	]) {
		await cell(r, title).dblclick();
		await page.getByLabel('Edit title').fill(text);
		await page.getByLabel('Edit title').press('Enter');
		await waitSaved();
	}
	await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 12') === 'Third change');
	await page.keyboard.press('Control+z');
	await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 12') === 'Project 12', 'third undone');
	await page.keyboard.press('Control+z');
	await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 11') === 'Project 11', 'second undone');
	await page.keyboard.press('Control+Shift+z');
	await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 11') === 'Second change', 'second redone');
	await page.getByRole('group', { name: 'Editing' }).getByRole('button', { name: 'Undo' }).click();
	await page.getByRole('group', { name: 'Editing' }).getByRole('button', { name: 'Undo' }).click();
	await until(() => sqlite(db, 'SELECT title FROM projects WHERE id = 10') === 'Project 10', 'first undone');
	await cell(9, title).filter({ hasText: /^Project 10$/ }).waitFor();
});

step('a pasted block of cells is written, and undone as one step', async () => {
	const title = await colIndex('title');
	assert.equal(await colIndex('status'), title + 1);
	// The pasted records are read again slowly, so Ctrl+Z comes while the
	// paste is still being saved: it waits for the paste and takes it back.
	await slowReads(new RegExp(`/api/v1/tables/${tables.projects.id}/records/2[12]$`), async () => {
		await cell(20, title).click();
		await pasteText('Pasted A\tDone\nPasted B\tActive\n');
		const both = () => sqlite(db, "SELECT group_concat(title || '|' || status, ';') FROM (SELECT * FROM projects WHERE id IN (21, 22) ORDER BY id)");
		await until(() => both() === 'Pasted A|Done;Pasted B|Active', 'paste written');
		await cell(21, title + 1).filter({ hasText: /^Active$/ }).waitFor();
		await page.keyboard.press('Control+z');
		await until(() => both() === 'Project 21|Active;Project 22|Planned', 'paste undone');
	});
});

step('several records are selected and deleted with one question', async () => {
	await page.getByRole('checkbox', { name: 'Select record 28' }).click();
	await page.getByRole('checkbox', { name: 'Select record 30' }).click({ modifiers: ['Shift'] });
	await page.getByRole('status').filter({ hasText: '3 records selected' }).waitFor();
	const asked = nextDialog(true);
	await page.getByRole('button', { name: 'Delete selected' }).click();
	assert.match(await asked, /^Delete 3 records\?/);
	await waitCount(27);
	assert.equal(sqlite(db, 'SELECT COUNT(*) FROM projects WHERE id >= 28'), '0');
});

step('the view goes out as CSV, and a CSV file comes into the table', async () => {
	await page.getByLabel('Search records').fill('Project 1');
	await waitCount(sqlite(db, "SELECT COUNT(*) FROM projects WHERE title LIKE '%Project 1%'"));
	const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'Export CSV' }).click()]);
	assert.equal(download.suggestedFilename(), 'projects.csv');
	const csv = readFileSync(await download.path(), 'utf8').replace(/^\uFEFF/, '');
	const lines = csv.trim().split('\n');
	assert.match(lines[0], /^id,title,/);
	assert.equal(lines.length - 1, Number(sqlite(db, "SELECT COUNT(*) FROM projects WHERE title LIKE '%Project 1%'")));
	await page.getByLabel('Search records').fill('');
	await waitCount(27);
	await page.getByRole('button', { name: 'Import CSV' }).click();
	const form = page.getByRole('form', { name: 'Import CSV' });
	await form.getByLabel('CSV file').setInputFiles({
		name: 'more.csv',
		mimeType: 'text/csv',
		buffer: Buffer.from('Title,Status,Ignored\nImported one,Active,x\nImported two,Done,y\n')
	});
	assert.equal(await form.getByLabel('Target of CSV column Title').inputValue(), 'title');
	assert.equal(await form.getByLabel('Target of CSV column Ignored').inputValue(), '');
	await shot('g13-csv-import');
	await form.getByRole('button', { name: 'Import 2 records' }).click();
	await page.getByRole('status').filter({ hasText: '2 records imported.' }).waitFor();
	await waitCount(29);
	assert.equal(sqlite(db, "SELECT group_concat(status) FROM projects WHERE title LIKE 'Imported%'"), 'Active,Done');
});

step('filter values are offered: options, labels and stored words', async () => {
	await page.getByRole('button', { name: /^Filter/ }).click();
	const form = page.getByRole('form', { name: 'Filter' });
	await form.getByRole('button', { name: 'Add condition' }).click();
	await form.getByLabel('Filter column').selectOption('customer_id');
	await form.getByLabel('Filter value').focus();
	const offered = () => form.locator('datalist option').evaluateAll((os) => os.map((o) => o.value));
	await page.waitForFunction(() => document.querySelectorAll('form[aria-label=Filter] datalist option').length > 0);
	assert.deepEqual((await offered()).sort(), ['Ada Lovelace', 'Alan Turing', 'Grace Hopper']);
	// A foreign key is filtered by the label that is shown.
	await form.getByLabel('Filter value').fill('Ada Lovelace');
	await form.getByRole('button', { name: 'Apply filter' }).click();
	await waitCount(sqlite(db, `SELECT COUNT(*) FROM projects WHERE customer_id = '${UUID.ada}'`));
	await form.getByLabel('Filter column').selectOption('status');
	await form.getByLabel('Filter value').fill('');
	await form.getByLabel('Filter value').focus();
	await page.waitForFunction(() => [...document.querySelectorAll('form[aria-label=Filter] datalist option')].some((o) => o.value === 'Planned'));
	assert.deepEqual(await offered(), ['Planned', 'Active', 'Done']);
	await form.getByRole('button', { name: 'Clear' }).click();
	await page.getByRole('button', { name: /^Filter/ }).click();
	await waitCount(29);
});

step('a yes/no column is filtered through a choice of true or false', async () => {
	await openTable('customers');
	await page.getByRole('button', { name: /^Filter/ }).click();
	const form = page.getByRole('form', { name: 'Filter' });
	await form.getByRole('button', { name: 'Add condition' }).click();
	await form.getByLabel('Filter column').selectOption('vip');
	assert.deepEqual(await form.getByLabel('Operator').locator('option').allInnerTexts(), ['is', 'is not', 'is empty', 'is not empty']);
	const value = form.getByLabel('Filter value');
	assert.deepEqual(await value.locator('option').allInnerTexts(), ['true', 'false']);
	for (const [choice, where] of [
		['false', 'vip = 0'],
		['true', 'vip = 1']
	]) {
		await value.selectOption(choice);
		await form.getByRole('button', { name: 'Apply filter' }).click();
		await waitCount(sqlite(db, `SELECT COUNT(*) FROM customers WHERE ${where}`));
	}
	await form.getByRole('button', { name: 'Clear' }).click();
	await page.getByRole('button', { name: /^Filter/ }).click();
	await waitCount(sqlite(db, 'SELECT COUNT(*) FROM customers'));
	await openTable('projects');
});

step('files dropped on an attachment cell are uploaded and shown as thumbnails', async () => {
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	const files = await colIndex('files');
	const target = `#cell-0-${files}`;
	await page.evaluate(
		([target, bytes]) => {
			const data = new DataTransfer();
			data.items.add(new File([new Uint8Array(bytes)], 'logo.png', { type: 'image/png' }));
			const el = document.querySelector(target);
			el.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
			el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
		},
		[target, [...PNG]]
	);
	const thumb = cell(0, files).getByRole('img', { name: 'logo.png' });
	await thumb.waitFor();
	await page.waitForFunction((sel) => document.querySelector(`${sel} img`)?.naturalWidth > 0, target);
	assert.match(await thumb.getAttribute('src'), /\/attachments\/.+\/thumbnail$/);
	await shot('g08-thumbnail');
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 0));
});

step('9. the grid passes an accessibility check; the skip link and the record panel take the focus', async () => {
	await page.getByLabel('Summary of budget').selectOption('SUM');
	await page.locator('[data-summary=budget]').filter({ hasText: /\d/ }).waitFor();
	await page.evaluate(AXE);
	const result = await page.evaluate(() =>
		window.axe.run(document, { resultTypes: ['violations'], rules: { region: { enabled: false } } })
	);
	const bad = result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
	assert.deepEqual(
		bad.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`),
		[]
	);
	// One Tab reaches the skip link, and past it the table's own controls.
	await page.reload();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	await page.keyboard.press('Tab');
	assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Skip to the content');
	await page.keyboard.press('Enter');
	assert.equal(await page.evaluate(() => document.activeElement?.id), 'view-select');
	await page.getByRole('button', { name: 'Open record 3', exact: true }).click();
	await page.waitForFunction(() => document.activeElement?.closest('[role=dialog]'));
	await page.getByRole('button', { name: 'Close panel' }).click();
	await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'grid');
});

step('a laptop screen keeps the grid in view beside the record panel', async () => {
	await page.setViewportSize({ width: 1024, height: 768 });
	await page.getByRole('button', { name: 'Open record 1', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByRole('heading').waitFor();
	const g = await grid().boundingBox();
	const p = await panel.boundingBox();
	assert.ok(g.x + g.width <= p.x + 1, 'the panel lies over the grid');
	assert.ok(g.width >= 450, `the grid keeps ${g.width} px`);
	await shot('g09-laptop');
	await panel.getByRole('button', { name: 'Close panel' }).click();
	await page.setViewportSize({ width: 1400, height: 900 });
});

step('8. a viewer at an administrator address is told what the role allows', async () => {
	await must('POST', '/auth/users', { email: VIEWER.email, password: VIEWER.password, role: 'viewer' });
	const other = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
	const vp = await other.newPage();
	watchConsole(vp, problems);
	await signIn(vp, VIEWER);
	for (const path of ['/admin/users', '/datasources/new', '/admin/security']) {
		await vp.goto(`${server.url}${path}`);
		await vp.getByRole('heading', { name: 'For administrators' }).waitFor();
		await vp.getByText('you are signed in as a viewer').waitFor();
		assert.equal(await vp.getByRole('button', { name: /save|add|create/i }).count(), 0, path);
	}
	await vp.screenshot({ path: join(artefacts, 'g10-viewer-admin-page.png') });
	// A phone: the sidebar is a drawer, the grid fills the width, nothing sticks out.
	await vp.goto(`${server.url}/`);
	await vp.getByRole('button', { name: 'Tables and pages' }).click();
	await vp.locator(`nav a[href="/tables/${tables.projects.id}"]`).click();
	await vp.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await cell(0, 0, vp).filter({ hasText: /./ }).waitFor();
	assert.equal(await vp.getByRole('navigation', { name: 'Data sources and tables' }).isVisible(), false);
	const wide = await vp.evaluate(() => document.documentElement.scrollWidth);
	assert.ok(wide <= 390, `the page is ${wide} px wide`);
	const g = await grid(vp).boundingBox();
	assert.ok(g.width >= 370, `the grid is ${g.width} px wide`);
	await vp.screenshot({ path: join(artefacts, 'g11-phone.png') });
	await vp.getByRole('button', { name: 'Open record 1', exact: true }).click();
	const panel = vp.getByRole('dialog', { name: 'Record' });
	await panel.getByRole('heading', { name: 'Project 01' }).waitFor();
	// A viewer reads the foreign key by the label the grid shows, not the key
	// (the lookup of the customer's name shows it too).
	await panel.getByText('Ada Lovelace', { exact: true }).first().waitFor();
	assert.doesNotMatch(await panel.innerText(), /[0-9a-f]{8}-[0-9a-f]{4}-/);
	assert.ok((await panel.boundingBox()).width >= 389);
	await vp.screenshot({ path: join(artefacts, 'g12-phone-record.png') });
	await other.close();
});

step("a table's address opened afresh reads its first records before the sidebar's lists, and after a sign-in shows its rows", async () => {
	const session = await context.storageState();
	const fresh = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: session });
	const p = await fresh.newPage();
	watchConsole(p, problems);
	const asked = [];
	p.on('request', (r) => {
		const path = new URL(r.url()).pathname;
		if (path.startsWith('/api/v1/')) asked.push(path);
	});
	await p.goto(`${server.url}/tables/${tables.projects.id}`);
	await p.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await p.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	// The sidebar still lists every data source's tables, the demo's and the shop's.
	const nav = p.getByRole('navigation', { name: 'Data sources and tables' });
	await nav.locator(`a[href="/tables/${tables.customers.id}"]`).waitFor();
	await nav.getByRole('heading', { name: 'Studio' }).waitFor();
	await until(() => asked.includes('/api/v1/remote/active'), 'the remote instance was asked for');
	const records = asked.indexOf(`/api/v1/tables/${tables.projects.id}/records`);
	assert.ok(records >= 0, asked.join(' '));
	for (const later of ['/api/v1/datasources', '/api/v1/remote/active']) assert.ok(asked.indexOf(later) > records, `${later} before the records: ${asked.join(' ')}`);
	await fresh.close();

	// Signed out, the same address leads to the sign-in and back to the table:
	// what was asked for before the sign-in is not taken for the table's answers.
	const out = await browser.newContext({ viewport: { width: 1400, height: 900 } });
	const q = await out.newPage();
	watchConsole(q, problems);
	await q.goto(`${server.url}/tables/${tables.projects.id}`);
	await q.getByLabel('E-mail').fill(ADMIN.email);
	await q.getByLabel('Password').fill(ADMIN.password);
	await q.getByRole('button', { name: 'Sign in' }).click();
	await q.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await q.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	assert.equal(await q.getByRole('alert').count(), 0, await q.locator('main').innerText());
	await out.close();
});

step("a table's first rows are drawn from the early read before the interface's code runs, for the same person and window only", async () => {
	const path = `/tables/${tables.projects.id}`;
	const first = (await must('GET', `${path}/records?limit=1&sort=id`)).records[0];
	const label = first._fk_display.customer_id;
	// Whether the rows drawn before the interface ever entered the page.
	const watchEarlyRows = (ctx) =>
		ctx.addInitScript(() => {
			new MutationObserver(() => {
				if (document.getElementById('oxvane-start-rows')) window.__earlyRows = true;
			}).observe(document, { childList: true, subtree: true });
		});
	// The interface's code held back: what shows meanwhile came before it.
	let holdCode = 0;
	const slowCode = (ctx) =>
		ctx.route('**/_app/immutable/**/*.js', async (route) => {
			if (holdCode) await new Promise((r) => setTimeout(r, holdCode));
			await route.continue().catch(() => {});
		});

	// The first visit keeps the plan of the grid's first paint.
	const session = await context.storageState();
	const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: session });
	await watchEarlyRows(ctx);
	await slowCode(ctx);
	const p = await ctx.newPage();
	watchConsole(p, problems);
	await p.goto(server.url + path);
	await p.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await p.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	await p.waitForFunction((id) => localStorage.getItem(`oxvane-start-plan-${id}`) !== null, tables.projects.id);
	const kept = await ctx.storageState();

	// Opened again: the rows are on screen while the code is still on its way,
	// foreign keys by their label, from the one read of the records.
	const reads = [];
	p.on('request', (r) => {
		if (new URL(r.url()).pathname === `/api/v1${path}/records`) reads.push(r.url());
	});
	holdCode = 1500;
	await p.goto(server.url + path);
	await p.getByText('Project 01', { exact: true }).waitFor();
	await p.getByText(label, { exact: true }).first().waitFor();
	assert.equal(await p.getByRole('heading', { name: 'projects', level: 1 }).count(), 0, 'the interface had started already');
	assert.equal(await p.getByText(first.customer_id).count(), 0, 'a foreign key showed its key');
	await shot('g13-early-rows', p);
	holdCode = 0;
	// Then the grid takes over the same rows and works as ever.
	await p.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await p.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	await until(() => p.evaluate(() => !document.getElementById('oxvane-start-rows')), 'the early rows went');
	assert.equal(await p.getByText('Project 01', { exact: true }).count(), 1);
	assert.equal(reads.length, 1, reads.join(' '));
	await cell(0, await colIndex('budget', p), p).dblclick();
	await p.getByLabel('Edit budget').fill('111.5');
	await p.getByLabel('Edit budget').press('Enter');
	await waitSaved(p);
	assert.equal(Number((await must('GET', `${path}/records/${first.id}`)).budget), 111.5);
	await p.close();
	await ctx.close();

	// The same plan in a browser signed out, signed in as someone else, or in
	// a window of another size: no rows before the interface has decided.
	// Another administrator reads the very same table and views.
	const ADMIN2 = { email: 'grid-admin-2@example.com', password: 'grid admin password 2' };
	await must('POST', '/auth/users', { email: ADMIN2.email, password: ADMIN2.password, role: 'admin' });
	const sessionOf = async (who) => {
		const q = await (await browser.newContext()).newPage();
		await signIn(q, who);
		const state = await q.context().storageState();
		await q.context().close();
		return state.cookies;
	};
	const rows = (q) => q.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	for (const c of [
		{ who: 'signed out', cookies: [], size: { width: 1400, height: 900 }, then: (q) => q.getByLabel('E-mail').waitFor() },
		{ who: 'another administrator', cookies: await sessionOf(ADMIN2), size: { width: 1400, height: 900 }, then: rows },
		{ who: 'the viewer', cookies: await sessionOf(VIEWER), size: { width: 1400, height: 900 }, then: rows },
		{ who: 'a smaller window', cookies: kept.cookies, size: { width: 1200, height: 800 }, then: rows }
	]) {
		const other = await browser.newContext({ viewport: c.size, storageState: { cookies: c.cookies, origins: kept.origins } });
		await watchEarlyRows(other);
		await slowCode(other);
		const q = await other.newPage();
		watchConsole(q, problems);
		holdCode = 1000;
		await q.goto(server.url + path);
		await c.then(q);
		holdCode = 0;
		assert.equal(await q.evaluate(() => window.__earlyRows ?? false), false, `${c.who}: rows were drawn early`);
		await other.close();
	}
});

step("a table's first visit asks for its first records at once, and shows only what the table's view shows", async () => {
	const { cookies } = await context.storageState();
	// A browser that never opened the table (the session, nothing stored),
	// whose answers of the table and its views are held back until `hold`
	// has seen the first read of the records.
	async function firstVisit(id, { init, hold }) {
		const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: { cookies, origins: [] } });
		if (init) await ctx.addInitScript(init);
		const p = await ctx.newPage();
		watchConsole(p, problems);
		const meta = new Set([`/api/v1/tables/${id}`, `/api/v1/tables/${id}/views`]);
		let release;
		const released = new Promise((r) => (release = r));
		let metaAnswered = false;
		await p.route(
			(url) => meta.has(url.pathname),
			async (route) => {
				await released;
				metaAnswered = true;
				await route.continue().catch(() => {});
			}
		);
		const isRecords = (r) => new URL(r.url()).pathname === `/api/v1/tables/${id}/records`;
		const reads = [];
		p.on('request', (r) => isRecords(r) && reads.push({ url: r.url(), metaAnswered }));
		const firstRead = p.waitForResponse(isRecords, { timeout: 5000 });
		await p.goto(`${server.url}/tables/${id}`, { waitUntil: 'commit' });
		await hold(firstRead).finally(release);
		return { ctx, p, reads };
	}

	// A table whose default view asks for nothing but its rows: one read of
	// the records, out before the table's answer, and its rows shown.
	const plain = await firstVisit(tables.projects.id, {
		hold: async (firstRead) => {
			await firstRead.catch(() => assert.fail('no records were asked for while the table and its views were held back'));
		}
	});
	await plain.p.getByRole('heading', { name: 'projects', level: 1 }).waitFor();
	await plain.p.getByRole('gridcell').filter({ hasText: /^Project 01$/ }).waitFor();
	await plain.p.getByRole('navigation', { name: 'Data sources and tables' }).locator(`a[href="/tables/${tables.customers.id}"]`).waitFor();
	await plain.p.waitForLoadState('networkidle');
	assert.equal(plain.reads.length, 1, plain.reads.map((r) => r.url).join(' '));
	assert.equal(plain.reads[0].metaAnswered, false);
	await plain.ctx.close();

	// A default view that filters and sorts: the rows the plain read brought
	// are never shown, not even before the view's own.
	const lines = await table('Studio', 'lines');
	const standard = (await must('GET', `/tables/${lines.id}/views`)).views.find((v) => v.is_default);
	await must('PATCH', `/views/${standard.id}`, { filters: { and: [{ col: 'qty', op: 'gt', val: 1 }] }, sorts: [{ col: 'qty', desc: true }] });
	try {
		const filtered = await firstVisit(lines.id, {
			// Whether a cell of a row the view leaves out ever entered the page.
			init: () => {
				new MutationObserver(() => {
					for (const c of document.querySelectorAll('[role=gridcell]')) if (c.textContent.trim() === 'Cake') window.__leftOutShown = true;
				}).observe(document, { childList: true, subtree: true, characterData: true });
			},
			// The view's answer held back until the plain read is in.
			hold: (firstRead) => firstRead.then((r) => r.finished())
		});
		const q = filtered.p;
		await q.getByRole('heading', { name: 'lines', level: 1 }).waitFor();
		// The rows are in once the grid counts them.
		await q.waitForFunction(() => /^\d+$/.test(document.querySelector('.foot .gutter')?.textContent ?? ''));
		assert.equal(await footerCount(q), '2');
		const product = await colIndex('product', q);
		assert.deepEqual([await cell(0, product, q).innerText(), await cell(1, product, q).innerText()], ['Coffee', 'Tea']);
		assert.equal(await q.evaluate(() => window.__leftOutShown ?? false), false, 'a row the view filters out was shown');
		await filtered.ctx.close();
	} finally {
		await must('PATCH', `/views/${standard.id}`, { filters: {}, sorts: [] });
	}
});

step('assets go compressed to a browser that takes them', async () => {
	const scripts = await page.evaluate(() =>
		performance
			.getEntriesByType('resource')
			.filter((e) => /\/_app\/immutable\/.+\.js$/.test(e.name))
			.map((e) => ({ name: e.name, encoded: e.encodedBodySize, decoded: e.decodedBodySize }))
	);
	assert.ok(scripts.length > 0);
	for (const s of scripts) {
		if (s.encoded < s.decoded) continue;
		// Only a chunk of a few bytes, which neither coding makes smaller, comes as it is.
		const body = await (await page.request.get(s.name, { headers: { 'Accept-Encoding': 'identity' } })).body();
		const smallest = Math.min(gzipSync(body, { level: 9 }).length, brotliCompressSync(body).length);
		assert.ok(smallest >= body.length, `${s.name} came uncompressed (${s.encoded} of ${s.decoded} bytes)`);
	}
	// The codings are asked for on the largest script, which has both copies.
	const asset = new URL(scripts.reduce((a, b) => (b.decoded > a.decoded ? b : a)).name).pathname;
	for (const [accept, coding] of [
		['gzip', 'gzip'],
		['br, gzip', 'br'],
		['identity', undefined]
	]) {
		const r = await page.request.get(`${server.url}${asset}`, { headers: { 'Accept-Encoding': accept } });
		assert.equal(r.headers()['content-encoding'], coding, accept);
		assert.equal(r.headers()['vary'], 'Accept-Encoding');
	}
});

await runTest('web e2e grid', steps, {
	onFail: (i) => shot(`failed-grid-${i}`),
	problems,
	close: async () => {
		await browser.close();
		await server.stop();
	},
	done: `; screenshots in ${artefacts}`
});
