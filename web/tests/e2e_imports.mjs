// The imports and exports screen in Chromium against the real server: a CSV
// file becomes a table with a corrected type, a large file is checked whole
// in the browser with every bad cell listed and mended before it is sent,
// its records then listed in the file's order, a ragged file is refused with
// the server's message, CSV rows go into an existing table by a column
// mapping (and a refused row keeps the whole file out), CSV export with and
// without a saved view, an SQL script with its per-statement report and its
// rollback, the schema document out of one data source and into another
// with the import's warnings, the SQLite file download, and what a viewer
// gets of it.
//
// usage: node e2e_imports.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addSQLiteSource, makeShopDb, sqlite } from './harness.mjs';
import { args, confirmNext, download, expecting, run, signInViewer, startScreens, steps } from './screens.mjs';

const { binary, artefacts } = args('e2e_imports.mjs');
const t = await startScreens({ binary, artefacts });
const { page, db, server } = t;
const { list, step } = steps();
const file = (name, text) => {
	const path = join(server.dir, name);
	writeFileSync(path, text);
	return path;
};

async function openTab(name) {
	await page.goto(`${server.url}/imports`);
	await page.getByRole('tab', { name }).click();
}

step('a CSV file becomes a new table, with a proposed type corrected before the import', async () => {
	await openTab('CSV into a new table');
	await page.getByLabel('CSV file').setInputFiles(file('people.csv', 'name;zip;joined;active\nAda;01234;2026-01-05;true\nBo;98765;2026-02-10;false\nCy;00042;2026-03-15;TRUE\n'));
	const sample = page.getByRole('table', { name: 'Sample of the file' });
	await sample.getByRole('cell', { name: '01234' }).waitFor();
	await page.getByText('3 rows, 4 columns, separated by semicolon.').waitFor();
	// The server proposes a number for the codes, which would lose their zeros.
	assert.equal(await page.getByLabel('Type of column 2').inputValue(), 'number');
	assert.equal(await page.getByLabel('Type of column 3').inputValue(), 'date');
	assert.equal(await page.getByLabel('Type of column 4').inputValue(), 'boolean');
	await page.getByLabel('Type of column 2').selectOption('text');
	assert.equal(await page.getByLabel('Table name').inputValue(), 'people');
	await page.getByRole('button', { name: 'Create table and import 3 rows' }).click();
	await page.getByRole('status').filter({ hasText: 'Table main.people created with 3 rows.' }).waitFor();
	assert.equal(sqlite(db, "SELECT zip FROM people WHERE name = 'Cy'"), '00042');
	await page.getByRole('navigation', { name: 'Data sources and tables' }).getByRole('link', { name: 'people', exact: true }).waitFor();
	await t.shot('imports-01-csv-new-table');
});

step('a file with a ragged row is marked in the preview and refused with the server message', async () => {
	await openTab('CSV into a new table');
	await page.getByLabel('CSV file').setInputFiles(file('broken.csv', 'a,b,c\n1,2,3\n4,5\n'));
	await page.getByRole('alert').filter({ hasText: 'Row 3 (the header is row 1) has a different number of fields' }).waitFor();
	await expecting(t, [/status of 400/], async () => {
		await page.getByRole('button', { name: 'Create table and import 2 rows' }).click();
		await page.getByRole('alert').filter({ hasText: 'row 3 has 2 fields, expected 3' }).waitFor();
	});
	assert.equal(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name = 'broken'"), '0');
});

step('CSV rows go into an existing table by the column mapping, after a confirmation', async () => {
	await openTab('CSV into a table');
	await page.getByLabel('Table', { exact: true }).selectOption({ label: 'items' });
	await page.getByLabel('CSV file').setInputFiles(file('more.csv', 'Name,QTY,price,remark\nWidget,4,9.50,new\nGadget,6,3.25,new\n'));
	const mapping = page.getByRole('table', { name: 'Column mapping' });
	await mapping.waitFor();
	// Names match regardless of case; a column the table lacks is skipped.
	assert.equal(await page.getByLabel('Target of CSV column Name').inputValue(), 'name');
	assert.equal(await page.getByLabel('Target of CSV column QTY').inputValue(), 'qty');
	assert.equal(await page.getByLabel('Target of CSV column remark').inputValue(), '');
	// One column takes one CSV column at most.
	await page.getByLabel('Target of CSV column remark').selectOption('name');
	await page.getByRole('alert').filter({ hasText: 'name is chosen for more than one CSV column.' }).waitFor();
	assert.equal(await page.getByRole('button', { name: 'Import 2 rows' }).isDisabled(), true);
	await page.getByLabel('Target of CSV column remark').selectOption('notes');
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Import 2 rows' }).click();
	assert.match(await asked, /Add the 2 rows of more\.csv to the table items\?.*nothing is replaced or deleted/s);
	await page.getByRole('status').filter({ hasText: '2 rows imported into items.' }).waitFor();
	assert.equal(sqlite(db, "SELECT qty || '|' || notes FROM items WHERE name = 'Gadget'"), '6|new');
	assert.equal(sqlite(db, 'SELECT count(*) FROM items'), '32');
	await t.shot('imports-02-csv-into-table');
});

step('a row the table refuses keeps the whole file out, and declining the question imports nothing', async () => {
	await openTab('CSV into a table');
	await page.getByLabel('Table', { exact: true }).selectOption({ label: 'items' });
	await page.getByLabel('CSV file').setInputFiles(file('bad.csv', 'name,qty\nFine,1\nNegative,-5\n'));
	await page.getByRole('table', { name: 'Column mapping' }).waitFor();
	const declined = confirmNext(page, false);
	await page.getByRole('button', { name: 'Import 2 rows' }).click();
	await declined;
	assert.equal(sqlite(db, 'SELECT count(*) FROM items'), '32');
	await expecting(t, [/status of 400/], async () => {
		const asked = confirmNext(page);
		await page.getByRole('button', { name: 'Import 2 rows' }).click();
		await asked;
		await page.getByRole('alert').filter({ hasText: /row 3.*CHECK constraint failed/i }).waitFor();
	});
	assert.equal(sqlite(db, "SELECT count(*) FROM items WHERE name = 'Fine'"), '0');
});

step('CSV export downloads a table, and a saved view narrows it', async () => {
	const tables = await t.api('GET', `/datasources/${(await t.api('GET', '/datasources')).data.datasources[0].id}/tables`);
	const items = tables.data.tables.find((x) => x.table_name === 'items');
	const view = await t.api('POST', `/tables/${items.id}/views`, { name: 'Open only', filters: { and: [{ col: 'status', op: 'eq', val: 'open' }] } });
	assert.equal(view.status, 201, JSON.stringify(view.data));
	await openTab('CSV export');
	await page.getByLabel('Table', { exact: true }).selectOption({ label: 'items' });
	const all = await download(page, () => page.getByRole('button', { name: 'Download CSV' }).click());
	assert.equal(all.name, 'items.csv');
	const text = all.bytes.toString('utf8');
	assert.ok(text.startsWith('\ufeffid,name,qty,price,status,delivered,notes\n'), text.slice(0, 80));
	assert.equal(text.trimEnd().split('\n').length, 33);
	await page.getByLabel('As the view shows it').selectOption({ label: 'Open only' });
	const open = await download(page, () => page.getByRole('button', { name: 'Download CSV' }).click());
	const rows = open.bytes.toString('utf8').trimEnd().split('\n').slice(1);
	assert.equal(rows.length, 10);
	assert.ok(rows.every((r) => r.split(',')[4] === 'open'), rows.join('\n'));
});

step('an SQL script is listed statement by statement and runs with its report', async () => {
	await openTab('SQL script');
	await page
		.getByLabel('SQL file')
		.setInputFiles(file('seed.sql', "-- notes of the shop\nCREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);\nINSERT INTO notes VALUES (1, 'a; b');\nINSERT INTO notes VALUES (2, 'c');\nSELECT count(*) FROM notes;\n"));
	const statements = page.getByRole('table', { name: 'Statements' });
	await statements.getByRole('row').nth(4).waitFor();
	assert.deepEqual(await statements.locator('tbody td:nth-child(2) .tag').allInnerTexts(), ['CREATE', 'INSERT', 'INSERT', 'SELECT']);
	await page.getByText('4 statements, 3 of them change the database.').waitFor();
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Run 4 statements' }).click();
	assert.match(await asked, /Run the 4 statements of seed\.sql against Shop\? 3 of them change the database\. They run in one transaction/);
	await page.getByRole('status', { name: 'Import report' }).filter({ hasText: '4 of 4 statements succeeded, 0 failed.' }).waitFor();
	assert.equal(await statements.locator('tbody .tag.good').count(), 4);
	assert.equal(sqlite(db, 'SELECT group_concat(body) FROM notes'), 'a; b,c');
	await page.getByRole('navigation', { name: 'Data sources and tables' }).getByRole('link', { name: 'notes', exact: true }).waitFor();
	await t.shot('imports-03-sql-script');
});

step('a failing statement is reported where it failed and the script is rolled back', async () => {
	await openTab('SQL script');
	await page.getByLabel('SQL file').setInputFiles(file('fails.sql', "INSERT INTO notes VALUES (3, 'kept?');\nINSERT INTO nowhere VALUES (1);\nINSERT INTO notes VALUES (4, 'never');\n"));
	await page.getByRole('table', { name: 'Statements' }).getByRole('row').nth(3).waitFor();
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Run 3 statements' }).click();
	await asked;
	await page.getByRole('status', { name: 'Import report' }).filter({ hasText: '1 of 3 statements succeeded, 1 failed; the import was rolled back, nothing of it stays.' }).waitFor();
	const outcome = page.getByRole('table', { name: 'Statements' }).locator('tbody tr');
	assert.match(await outcome.nth(1).innerText(), /error[\s\S]*no such table: nowhere/);
	assert.match(await outcome.nth(2).innerText(), /skipped/);
	assert.equal(sqlite(db, 'SELECT count(*) FROM notes'), '2');
});

step('the schema document goes out of one data source and into another, with the warnings', async () => {
	const shop = (await t.api('GET', '/datasources')).data.datasources[0];
	const items = (await t.api('GET', `/datasources/${shop.id}/tables`)).data.tables.find((x) => x.table_name === 'items');
	const formula = await t.api('POST', `/tables/${items.id}/columns/formula`, { name: 'total', expression: 'qty * price' });
	assert.equal(formula.status, 201, JSON.stringify(formula.data));
	await openTab('Schema');
	const doc = await download(page, () => page.getByRole('button', { name: 'Download schema document' }).click());
	assert.equal(doc.name, 'Shop-schema.json');
	const schema = JSON.parse(doc.bytes.toString('utf8'));
	assert.equal(schema.version, 1);
	assert.ok(schema.tables.find((x) => x.table_name === 'items').columns.some((c) => c.name === 'total' && c.expression === 'qty * price'));
	// The same document with a table the other database lacks.
	schema.tables.push({ schema_name: 'main', table_name: 'ghost', columns: [], views: [] });
	const copy = join(server.dir, 'copy.db');
	makeShopDb(copy, 5);
	await addSQLiteSource(page, server.url, 'Copy', copy);
	await page.goto(`${server.url}/imports`);
	await page.getByLabel('Data source', { exact: true }).selectOption({ label: 'Copy (sqlite)' });
	await page.getByRole('tab', { name: 'Schema' }).click();
	await page.getByLabel('Schema document').setInputFiles(file('shop-schema.json', JSON.stringify(schema)));
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Apply to Copy' }).click();
	assert.match(await asked, /Apply shop-schema\.json to Copy\?.*Nothing is deleted/s);
	const result = page.getByRole('status', { name: 'Schema import result' });
	await result.filter({ hasText: /4 tables matched, 3 tables skipped, 1 columns created/ }).waitFor();
	await result.getByRole('listitem').filter({ hasText: 'table main.ghost not found, skipped' }).waitFor();
	await t.shot('imports-04-schema');
	const copied = (await t.api('GET', '/datasources')).data.datasources.find((d) => d.name === 'Copy');
	const copyItems = (await t.api('GET', `/datasources/${copied.id}/tables`)).data.tables.find((x) => x.table_name === 'items');
	const columns = (await t.api('GET', `/tables/${copyItems.id}`)).data.columns;
	assert.equal(columns.find((c) => c.name === 'total')?.expression, 'qty * price');
});

step('a document that is not JSON is refused with the server message', async () => {
	await page.getByLabel('Schema document').setInputFiles(file('not.json', '{"version": 1, "tables": ['));
	await expecting(t, [/status of 400/], async () => {
		const asked = confirmNext(page);
		await page.getByRole('button', { name: 'Apply to Copy' }).click();
		await asked;
		await page.getByRole('alert').filter({ hasText: 'request body is not valid JSON' }).waitFor();
	});
});

step('the SQLite file downloads as a complete database', async () => {
	const shop = (await t.api('GET', '/datasources')).data.datasources.find((d) => d.name === 'Shop');
	await page.goto(`${server.url}/imports?source=${shop.id}`);
	await page.getByRole('tab', { name: 'SQLite file' }).click();
	const got = await download(page, () => page.getByRole('button', { name: 'Download shop.db' }).click());
	assert.equal(got.name, 'shop.db');
	assert.equal(got.bytes.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
	const saved = join(server.dir, 'downloaded.db');
	writeFileSync(saved, got.bytes);
	assert.equal(sqlite(saved, 'SELECT count(*) FROM items'), '32');
	assert.equal(sqlite(saved, 'SELECT count(*) FROM notes'), '2');
});

step('a viewer gets the CSV export only, and the admin screens tell them so', async () => {
	const viewer = await signInViewer(t);
	const tools = viewer.getByRole('group', { name: 'Tools' });
	assert.deepEqual(await tools.getByRole('link').allInnerTexts(), ['Exports', 'File library']);
	await tools.getByRole('link', { name: 'Exports' }).click();
	await viewer.getByRole('tab', { name: 'CSV export' }).waitFor();
	assert.deepEqual(await viewer.getByRole('tab').allInnerTexts(), ['CSV export']);
	// Tables of both data sources are offered, each named with its source.
	await viewer.getByLabel('Table', { exact: true }).selectOption({ label: 'Shop · people' });
	const got = await download(viewer, () => viewer.getByRole('button', { name: 'Download CSV' }).click());
	assert.equal(got.name, 'people.csv');
	assert.match(got.bytes.toString('utf8'), /Cy,00042,2026-03-15/);
	await t.shot('imports-05-viewer', viewer);
	// The screens that are all administration say so, with what a viewer can do instead.
	for (const path of ['/sql', '/scripts', '/webhooks', '/documents', '/remote', '/settings']) {
		await viewer.goto(`${server.url}${path}`);
		await viewer.getByRole('heading', { name: 'For administrators' }).waitFor();
		await viewer.getByText('you are signed in as a viewer').waitFor();
		assert.equal(await viewer.locator('main form, main textarea, main select').count(), 0, path);
	}
});

step('every row of a large file is checked before it is sent, each bad cell listed, and the table keeps the file order', async () => {
	// The server proposes types from the first 1,000 rows; the cells that
	// break them lie far beyond.
	const lines = ['seq,name,flag,amount'];
	for (let i = 1; i <= 12000; i++) lines.push(`${i},Event ${String(i).padStart(5, '0')},${i % 3 ? 'true' : 'false'},${i * 3}`);
	const at = (record) => record - 1; // record 1 is the header
	lines[at(1112)] = '1111,Event 01111,maybe,3333';
	lines[at(11999)] = '11998,Event 11998,maybe,35994';
	lines[at(2500)] = '2499,Event 02499,true,n/a';
	lines[at(9000)] = '8999,Event 08999,false, n/a ';
	// Another source was chosen last on this screen: the shop is named in the address.
	const shop = (await t.api('GET', '/datasources')).data.datasources.find((d) => d.name === 'Shop');
	await page.goto(`${server.url}/imports?source=${shop.id}`);
	await page.getByRole('tab', { name: 'CSV into a new table' }).click();
	await page.getByLabel('CSV file').setInputFiles(file('events.csv', lines.join('\n') + '\n'));
	await page.getByText('12000 rows, 4 columns, separated by comma.').waitFor();
	assert.equal(await page.getByLabel('Type of column 3').inputValue(), 'boolean');
	assert.equal(await page.getByLabel('Type of column 4').inputValue(), 'number');
	const found = page.getByRole('region', { name: 'Cells that do not fit' });
	const flag = found.getByRole('group', { name: 'Cells of flag' });
	const amount = found.getByRole('group', { name: 'Cells of amount' });
	await flag.getByText('flag (boolean): 2 cells are not true or false').waitFor();
	assert.equal(await flag.getByRole('listitem').allInnerTexts().then((l) => l.join('|')), '"maybe" in rows 1,112, 11,999');
	await amount.getByText('amount (number): 2 cells are not a whole number').waitFor();
	assert.deepEqual(await amount.getByRole('listitem').allInnerTexts(), ['"n/a" in row 2,500', '" n/a " in row 9,000']);
	// Sending is refused here, before anything reaches the server.
	await page.getByRole('button', { name: 'Create table and import 12000 rows' }).click();
	await page.getByRole('alert').filter({ hasText: 'Some cells do not fit the chosen types' }).waitFor();
	assert.equal(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name = 'events'"), '0');
	// The two ways on: a column becomes text, or its bad cells come in empty.
	await flag.getByRole('button', { name: 'Make flag text' }).click();
	await flag.waitFor({ state: 'detached' });
	assert.equal(await page.getByLabel('Type of column 3').inputValue(), 'text');
	await amount.getByLabel('Import these cells as empty').check();
	await amount.getByText('imported empty').waitFor();
	await page.getByRole('button', { name: 'Create table and import 12000 rows' }).click();
	await page.getByRole('status').filter({ hasText: 'Table main.events created with 12000 rows.' }).waitFor({ timeout: 60000 });
	assert.equal(sqlite(db, 'SELECT count(*) FROM events'), '12000');
	assert.equal(sqlite(db, "SELECT group_concat(seq) FROM events WHERE amount IS NULL"), '2499,8999');
	assert.equal(sqlite(db, "SELECT count(*) FROM events WHERE flag = 'maybe'"), '2');
	assert.equal(sqlite(db, "SELECT amount FROM events WHERE seq = 8998"), '26994');
	// Ordered by its generated key, the table lists the records as the file did.
	const inKeyOrder = sqlite(db, 'SELECT group_concat(seq) FROM (SELECT seq FROM events ORDER BY id)');
	assert.equal(inKeyOrder, Array.from({ length: 12000 }, (_, i) => i + 1).join(','));
	await page.getByRole('link', { name: 'Open it' }).click();
	for (const [row, name] of [
		[2, 'Event 00001'],
		[3, 'Event 00002'],
		[4, 'Event 00003']
	]) {
		await page.locator(`[role=row][aria-rowindex="${row}"]`).getByRole('gridcell', { name, exact: true }).waitFor();
	}
	await t.shot('imports-01b-csv-checked');
});

await run('web e2e imports', t, list);
