// The SQL editor in Chromium against the real server: a read shows its rows
// read-only a page at a time with the 1000-row cut, an error points at its
// line and column, a write asks first and reaches the file, several
// statements are refused with the server's message, and snippets are saved,
// opened, renamed, changed and deleted; on a phone the snippets stand above
// the editor.
//
// usage: node e2e_sql.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { makeShopDb, sqlite } from './harness.mjs';
import { args, confirmNext, expecting, run, startScreens, steps } from './screens.mjs';

const { binary, artefacts } = args('e2e_sql.mjs');
const t = await startScreens({ binary, artefacts, makeDb: (file) => makeShopDb(file, 1500) });
const { page, db } = t;
const { list, step } = steps();

const editor = () => page.getByLabel('SQL statement');
const result = () => page.getByRole('table', { name: 'Query result' });

async function runSQL(text) {
	await editor().fill(text);
	await editor().press('Control+Enter');
}

step('a read shows its rows read-only, a page at a time, cut at 1000 rows', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'SQL editor' }).click();
	await page.getByLabel('Data source', { exact: true }).waitFor();
	await runSQL('SELECT id, label, amount FROM big ORDER BY id');
	await page.getByRole('status').filter({ hasText: '1000 rows; the result has more, only the first 1000 are shown.' }).waitFor();
	assert.deepEqual(await result().getByRole('columnheader').allInnerTexts(), ['#', 'id', 'label', 'amount']);
	assert.equal(await result().locator('tbody tr').count(), 100);
	await page.getByText('Rows 1–100 of 1000').waitFor();
	await page.getByRole('navigation', { name: 'Result pages' }).getByRole('button', { name: 'Next' }).click();
	await page.getByText('Rows 101–200 of 1000').waitFor();
	assert.equal(await result().locator('tbody tr').first().locator('td').nth(2).innerText(), 'Row 101');
	assert.equal(await result().locator('input, textarea, select, [contenteditable]').count(), 0);
	// The statement is coloured by its kind of token.
	assert.ok((await page.locator('.code-editor pre .tok-keyword').count()) >= 4);
	await t.shot('sql-01-rows');
});

step('a read without rows and a NULL are shown as such', async () => {
	await runSQL("SELECT name, notes FROM items WHERE name = 'Item 01'");
	await result().getByRole('cell', { name: 'NULL' }).waitFor();
	await runSQL("SELECT name FROM items WHERE name = 'nobody'");
	await result().getByRole('cell', { name: 'No rows.' }).waitFor();
});

step('an error names the line and column it points at, and the editor marks them', async () => {
	await expecting(t, [/status of 400/], async () => {
		await runSQL('SELECT name,\n  qty\nFROM items\nORDER BY qty DESK');
		await page.getByRole('alert').filter({ hasText: 'Line 4, column 14: near "DESK": syntax error' }).waitFor();
	});
	assert.equal(await page.locator('.code-editor .gutter .marked').innerText(), '4');
	const selected = await editor().evaluate((a) => a.value.slice(a.selectionStart, a.selectionEnd));
	assert.equal(selected, 'DESK');
	await t.shot('sql-02-error');
	await expecting(t, [/status of 400/], async () => {
		await runSQL('SELECT 1; SELECT 2');
		await page.getByRole('alert').filter({ hasText: 'only one SQL statement is allowed per execution' }).waitFor();
	});
});

step('a write asks first; declined nothing runs, accepted it reaches the file', async () => {
	const declined = confirmNext(page, false);
	await runSQL("UPDATE items SET notes = 'checked' WHERE id = 1");
	assert.match(await declined, /This UPDATE statement may change Shop\. It runs at once, without a way back, is recorded in the audit log/);
	assert.equal(sqlite(db, 'SELECT notes FROM items WHERE id = 1'), '');
	const accepted = confirmNext(page);
	await page.getByRole('button', { name: 'Run' }).click();
	await accepted;
	await page.getByRole('status').filter({ hasText: 'Done: 1 rows affected.' }).waitFor();
	assert.equal(sqlite(db, 'SELECT notes FROM items WHERE id = 1'), 'checked');
	// A WITH around a write asks as well; a plain read does not.
	const asked = confirmNext(page, false);
	await runSQL("WITH x AS (SELECT 1) DELETE FROM items WHERE id IN (SELECT * FROM x)");
	assert.match(await asked, /This WITH statement may change Shop/);
	assert.equal(sqlite(db, 'SELECT count(*) FROM items'), '30');
});

step('a table made by a write appears in the sidebar at once', async () => {
	const accepted = confirmNext(page);
	await runSQL('CREATE TABLE audit_marks (id INTEGER PRIMARY KEY, note TEXT)');
	await accepted;
	await page.getByRole('status').filter({ hasText: 'Done' }).waitFor();
	await page.getByRole('navigation', { name: 'Data sources and tables' }).getByRole('link', { name: 'audit_marks', exact: true }).waitFor();
});

step('snippets are saved, opened, renamed, changed and deleted', async () => {
	const snippets = page.getByRole('complementary', { name: 'Snippets' });
	await editor().fill("SELECT name FROM items WHERE status = 'open'");
	await page.getByLabel('Snippet name').fill('Open items');
	await page.getByRole('button', { name: 'Save as new snippet' }).click();
	await snippets.getByRole('button', { name: 'Open items', exact: true }).waitFor();
	await editor().fill('SELECT 1');
	await page.getByLabel('Snippet name').fill('One');
	await page.getByRole('button', { name: 'Save as new snippet' }).click();
	await snippets.getByRole('button', { name: 'One', exact: true }).waitFor();
	// Opening one puts its statement into the editor.
	await snippets.getByRole('button', { name: 'Open items', exact: true }).click();
	assert.equal(await editor().inputValue(), "SELECT name FROM items WHERE status = 'open'");
	await snippets.getByRole('button', { name: 'Rename Open items' }).click();
	await page.getByLabel('New name of Open items').fill('Open and closed');
	await snippets.getByRole('button', { name: 'Save', exact: true }).click();
	await snippets.getByRole('button', { name: 'Open and closed', exact: true }).waitFor();
	await editor().fill("SELECT name FROM items WHERE status IN ('open', 'closed')");
	await page.getByRole('button', { name: 'Save to “Open and closed”' }).click();
	await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('Save to') && b.disabled));
	const stored = await t.api('GET', `/datasources/${(await t.api('GET', '/datasources')).data.datasources[0].id}/sql-snippets`);
	assert.deepEqual(
		stored.data.snippets.map((s) => [s.name, s.sql]).sort(),
		[
			['One', 'SELECT 1'],
			['Open and closed', "SELECT name FROM items WHERE status IN ('open', 'closed')"]
		]
	);
	await t.shot('sql-03-snippets');
	const asked = confirmNext(page);
	await snippets.getByRole('button', { name: 'Delete One' }).click();
	assert.equal(await asked, 'Delete the snippet "One"?');
	await snippets.getByRole('button', { name: 'One', exact: true }).waitFor({ state: 'detached' });
	await expecting(t, [/status of 400/], async () => {
		await page.getByLabel('Snippet name').fill('   ');
		await page.getByRole('button', { name: 'Save as new snippet' }).click();
		await snippets.getByRole('alert').filter({ hasText: 'name is required' }).waitFor();
	});
});

step('on a phone the snippets stand above the editor, and nothing sticks out', async () => {
	await page.setViewportSize({ width: 390, height: 844 });
	try {
		const aside = await page.getByRole('complementary', { name: 'Snippets' }).boundingBox();
		const box = await editor().boundingBox();
		assert.ok(aside.y + aside.height <= box.y, 'the snippets lie above the editor');
		assert.ok(box.width >= 300, `the editor is ${box.width} px wide`);
		const wide = await page.locator('main').evaluate((m) => m.scrollWidth - m.clientWidth);
		assert.equal(wide, 0, 'the screen scrolls sideways');
		await t.shot('sql-04-phone');
	} finally {
		await page.setViewportSize({ width: 1400, height: 950 });
	}
});

await run('web e2e sql', t, list);
