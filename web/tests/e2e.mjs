// The interface end to end in Chromium against the real server and a real
// SQLite file: sign-up, data source, grid editing checked in the file, filter,
// sort, group, summary, views, paging through 100,000 rows, a viewer who cannot
// write, theme and sign-out. Fails on any console error or CSP violation.
//
// usage: node e2e.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { addSQLiteSource, args, launchBrowser, makeShopDb, pageApi as harnessPageApi, runTest, setupAdmin, sqlite, startServer, until, watchConsole } from './harness.mjs';

const { binary, artefacts } = args('e2e.mjs');

const ADMIN = { email: 'admin@example.com', password: 'correct horse battery' };
const VIEWER = { email: 'viewer@example.com', password: 'viewer password 123' };
const BIG_ROWS = 100000;

const steps = [];
const step = (name, fn) => steps.push({ name, fn });

// The view modules shipped in the repository, as `make run` finds them.
const VIEW_MODULES = fileURLToPath(new URL('../../modules/views', import.meta.url));
const server = await startServer(binary, { VIEW_MODULES_DIR: VIEW_MODULES });
const db = join(server.dir, 'shop.db');
makeShopDb(db, BIG_ROWS);
// Tasks for the view modules, dated in the current month so the calendar
// opens on them: lanes by status, an order, parents, predecessors, progress.
const MONTH = new Date().toISOString().slice(0, 8);
const day = (d) => `${MONTH}${String(d).padStart(2, '0')}`;
sqlite(
	db,
	`
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT,
  sort_order NUMERIC,
  start_date DATE,
  due_date DATE,
  progress INTEGER,
  parent_id INTEGER REFERENCES tasks(id),
  predecessor_id INTEGER REFERENCES tasks(id),
  -- A rule of the table that refuses one move of the board.
  CHECK (status <> 'Done' OR title <> 'Write copy')
);
INSERT INTO tasks VALUES
  (1, 'Plan launch', 'To do', 1, '${day(3)}', '${day(6)}', 0, NULL, NULL),
  (2, 'Write copy', 'To do', 2, '${day(7)}', '${day(10)}', 20, NULL, 1),
  (3, 'Build site', 'Doing', 1, '${day(5)}', '${day(15)}', 50, NULL, NULL),
  (4, 'Review', 'Done', 1, '${day(16)}', '${day(18)}', 100, 3, 3);
`
);
const browser = await launchBrowser();
const problems = [];
const allowed = [];
const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
const page = await context.newPage();
watchConsole(page, problems, allowed);
const shot = (name, p = page) => p.screenshot({ path: join(artefacts, `${name}.png`) });

const grid = () => page.getByRole('grid', { name: 'Records' });
const cell = (row, col) => page.locator(`#cell-${row}-${col}`);
const header = (name) => page.getByRole('columnheader').filter({ has: page.getByRole('button', { name: new RegExp(`^${name}`) }) });
// A route handler that answers the first read of a table (GET /tables/{id})
// only once `until()` settles and lets every other request through; `reads()`
// counts the table reads it saw.
const holdFirstTableRead = (until) => {
	let reads = 0;
	const handler = async (route) => {
		const req = route.request();
		if (req.method() !== 'GET' || !/\/api\/v1\/tables\/[^/?]+$/.test(new URL(req.url()).pathname) || reads++ > 0) {
			await route.continue().catch(() => {});
			return;
		}
		const answer = await route.fetch();
		await until();
		await route.fulfill({ response: answer }).catch(() => {});
	};
	handler.reads = () => reads;
	return handler;
};
const footerCount = () => page.locator('.foot .gutter').innerText();

async function openTable(name) {
	await page.getByRole('navigation').getByRole('link', { name, exact: true }).click();
	await page.getByRole('heading', { name, level: 1 }).waitFor();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
}

/** Column index of a header, as the cells' ids count them. */
async function colIndex(name) {
	const idx = await header(name).getAttribute('aria-colindex');
	return Number(idx) - 2;
}


async function waitSaved() {
	await page.waitForFunction(() => !document.querySelector('.cell.saving'));
}

step('first-run setup signs the administrator in', async () => {
	await setupAdmin(page, server.url, ADMIN.email, ADMIN.password);
	// Nothing is connected yet: the start page offers the first step.
	await page.goto(`${server.url}/`);
	await page.getByRole('main').getByRole('link', { name: 'Add data source' }).waitFor();
	await shot('01-start');
});

step('an unreachable server shows the connection error', async () => {
	allowed.push(/status of 502/);
	await page.goto(`${server.url}/datasources/new`);
	await page.getByLabel('Database type').selectOption('postgres');
	await page.getByLabel('Name', { exact: true }).fill('Nowhere');
	await page.getByLabel('Host').fill('127.0.0.1');
	await page.getByLabel('Port').fill('1');
	await page.getByLabel('Database name').fill('none');
	await page.getByLabel('User name').fill('nobody');
	await page.getByRole('button', { name: 'Add and connect' }).click();
	await page.getByRole('alert').filter({ hasText: 'connecting failed' }).waitFor();
	await shot('02-connection-error');
	allowed.pop();
});

step('an SQLite file becomes a data source with its tables in the sidebar', async () => {
	await addSQLiteSource(page, server.url, 'Shop', db);
	const nav = page.getByRole('navigation');
	await nav.getByRole('link', { name: 'items', exact: true }).waitFor();
	await nav.getByRole('link', { name: 'big', exact: true }).waitFor();
});

step('the grid shows the records, virtualised', async () => {
	await openTable('items');
	assert.equal(await footerCount(), '30');
	assert.equal(await cell(0, await colIndex('name')).innerText(), 'Item 01');
	await shot('03-grid');
});

step('an edited cell reaches the database file', async () => {
	const c = cell(1, await colIndex('name'));
	await c.dblclick();
	const editor = page.getByLabel('Edit name');
	await editor.fill('Renamed item');
	await editor.press('Enter');
	await waitSaved();
	assert.equal(sqlite(db, 'SELECT name FROM items WHERE id = 2'), 'Renamed item');
	assert.equal(await c.innerText(), 'Renamed item');
});

step('keyboard: arrows move, Enter edits, Escape cancels, typing starts an edit', async () => {
	const qty = await colIndex('qty');
	await cell(0, qty).click();
	await page.keyboard.press('ArrowDown');
	await page.keyboard.press('ArrowDown');
	assert.equal(await grid().getAttribute('aria-activedescendant'), `cell-2-${qty}`);
	await page.keyboard.press('Enter');
	await page.keyboard.type('999');
	await page.keyboard.press('Escape');
	assert.equal(sqlite(db, 'SELECT qty FROM items WHERE id = 3'), String((3 * 7) % 23));
	await page.keyboard.type('12');
	await page.keyboard.press('Enter');
	await waitSaved();
	assert.equal(sqlite(db, 'SELECT qty FROM items WHERE id = 3'), '12');
	assert.equal(await grid().getAttribute('aria-activedescendant'), `cell-3-${qty}`);
	await page.keyboard.press('Tab');
	assert.equal(await grid().getAttribute('aria-activedescendant'), `cell-3-${qty + 1}`);
});

step('a refused edit stays at its cell with the reason, until retried or discarded', async () => {
	allowed.push(/status of 400/);
	const qty = await colIndex('qty');
	// Not a number: refused before sending.
	await cell(4, qty).dblclick();
	await page.getByLabel('Edit qty').fill('many');
	await page.getByLabel('Edit qty').press('Enter');
	await page.getByRole('alert').filter({ hasText: 'Enter a whole number' }).waitFor();
	assert.equal(await cell(4, qty).getAttribute('aria-invalid'), 'true');
	await page.getByRole('alert').filter({ hasText: 'Enter a whole number' }).getByRole('button', { name: 'Discard' }).click();
	// Refused by the database (CHECK qty >= 0): the server's message at the cell.
	await cell(5, qty).dblclick();
	await page.getByLabel('Edit qty').fill('-5');
	await page.getByLabel('Edit qty').press('Enter');
	const failure = page.getByRole('alert').filter({ hasText: 'was not saved' });
	await failure.waitFor();
	// Without a display column the record is named by its key.
	assert.match(await failure.innerText(), /^qty of record 6 was not saved: /);
	assert.equal(await cell(5, qty).innerText(), '-5');
	assert.notEqual(await cell(5, qty).getAttribute('title'), null);
	await shot('04-cell-error');
	assert.equal(sqlite(db, 'SELECT qty FROM items WHERE id = 6'), String((6 * 7) % 23));
	await failure.getByRole('button', { name: 'Discard' }).click();
	assert.equal(await cell(5, qty).innerText(), String((6 * 7) % 23));
	allowed.pop();
});

step('copy of a cell range gives TSV', async () => {
	const name = await colIndex('name');
	await cell(0, name).click();
	await page.keyboard.press('Shift+ArrowDown');
	await page.keyboard.press('Shift+ArrowRight');
	const tsv = await page.evaluate(() => {
		const data = new DataTransfer();
		const event = new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true });
		document.querySelector('[role=grid]').dispatchEvent(event);
		return data.getData('text/plain');
	});
	assert.equal(tsv, `Item 01\t${(1 * 7) % 23}\nRenamed item\t${(2 * 7) % 23}`);
});

step('sorting by a header orders the rows on the server', async () => {
	await header('qty').getByRole('button').first().click();
	await page.waitForFunction(() => document.querySelector('[role=columnheader][aria-sort=ascending]'));
	await page.waitForTimeout(200);
	const qty = await colIndex('qty');
	const min = sqlite(db, 'SELECT MIN(qty) FROM items');
	await cell(0, qty).filter({ hasText: new RegExp(`^${min}$`) }).waitFor();
	await header('qty').getByRole('button').first().click();
	const max = sqlite(db, 'SELECT MAX(qty) FROM items');
	await cell(0, qty).filter({ hasText: new RegExp(`^${max}$`) }).waitFor();
	await page.getByRole('button', { name: 'Clear sort' }).click();
});

step('a filter built in the interface becomes the where parameter', async () => {
	await page.getByRole('button', { name: /^Filter/ }).click();
	const form = page.getByRole('form', { name: 'Filter' });
	await form.getByRole('button', { name: 'Add condition' }).click();
	await form.getByLabel('Filter column').selectOption('status');
	await form.getByLabel('Filter value').fill('open');
	// A nested OR group: qty above 10 or qty is 0.
	await form.getByRole('button', { name: 'Add group' }).click();
	const nested = form.locator('.nested');
	await nested.getByLabel('Match').selectOption('or');
	await nested.getByRole('button', { name: 'Add condition' }).click();
	await nested.getByRole('button', { name: 'Add condition' }).click();
	await nested.getByLabel('Filter column').nth(0).selectOption('qty');
	await nested.getByLabel('Operator').nth(0).selectOption('gt');
	await nested.getByLabel('Filter value').nth(0).fill('10');
	await nested.getByLabel('Filter column').nth(1).selectOption('qty');
	await nested.getByLabel('Filter value').nth(1).fill('0');
	await form.getByRole('button', { name: 'Apply filter' }).click();
	const want = sqlite(db, "SELECT COUNT(*) FROM items WHERE status = 'open' AND (qty > 10 OR qty = 0)");
	await page.waitForFunction((n) => document.querySelector('.foot .gutter')?.textContent === n, want);
	await shot('05-filter');
});

step('a summary shows the aggregate of the filtered rows', async () => {
	await page.getByLabel('Summary of qty').selectOption('SUM');
	const want = sqlite(db, "SELECT SUM(qty) FROM items WHERE status = 'open' AND (qty > 10 OR qty = 0)");
	await page.locator('[data-summary=qty]').filter({ hasText: new RegExp(`^${want}$`) }).waitFor();
});

step('the grid settings are saved as a view and come back', async () => {
	// The name is asked for in the page; an empty one is refused there and
	// creates nothing.
	const viewsPath = `${new URL(page.url()).pathname}/views`;
	const before = (await pageApi('GET', viewsPath)).data.views.length;
	await page.getByRole('button', { name: 'Save as view' }).click();
	const dialog = page.getByRole('dialog', { name: 'Save as view' });
	await dialog.getByLabel('Name of the view').fill('   ');
	await dialog.getByRole('button', { name: 'Save' }).click();
	await dialog.getByRole('alert').filter({ hasText: 'Enter a name.' }).waitFor();
	assert.equal((await pageApi('GET', viewsPath)).data.views.length, before);
	await dialog.getByLabel('Name of the view').fill('Open items');
	await dialog.getByRole('button', { name: 'Save' }).click();
	await page.getByRole('status').filter({ hasText: 'View "Open items" saved.' }).waitFor();
	await dialog.waitFor({ state: 'detached' });
	const want = sqlite(db, "SELECT COUNT(*) FROM items WHERE status = 'open' AND (qty > 10 OR qty = 0)");
	// A reload comes back to the view last shown, the default one when left for it.
	await page.reload();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	assert.equal(await page.getByLabel('View').evaluate((el) => el.selectedOptions[0].text), 'Open items');
	await page.waitForFunction((n) => document.querySelector('.foot .gutter')?.textContent === n, want);
	await page.getByLabel('View').selectOption({ label: 'Standard' });
	await page.waitForFunction(() => document.querySelector('.foot .gutter')?.textContent === '30');
	await page.getByLabel('View').selectOption({ label: 'Open items' });
	await page.waitForFunction((n) => document.querySelector('.foot .gutter')?.textContent === n, want);
	await page.getByLabel('View').selectOption({ label: 'All records' });
	await page.waitForFunction(() => document.querySelector('.foot .gutter')?.textContent === '30');
});

step('grouping shows each group with its count', async () => {
	await header('status').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Group by this column' }).click();
	for (const [status, n] of sqlite(db, 'SELECT status, COUNT(*) FROM items GROUP BY status')
		.split('\n')
		.map((l) => l.split('|'))) {
		await page.locator('.band-label').filter({ hasText: `status: ${status} · ${n} records` }).waitFor();
	}
	await shot('06-grouped');
	await header('status').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Stop grouping' }).click();
});

step("filter conditions offer their column's operators by name and a field of its kind", async () => {
	await page.getByRole('button', { name: /^Filter/ }).click();
	const form = page.getByRole('form', { name: 'Filter' });
	await form.getByRole('button', { name: 'Add condition' }).click();
	const op = form.getByLabel('Operator');
	const value = form.getByLabel('Filter value');
	const names = () => op.locator('option').allInnerTexts();
	const cases = [
		// column, operators offered, the field's type, operator, value, the rows it keeps
		['status', ['is', 'is not', 'contains', 'is any of', 'is none of', 'is empty', 'is not empty'], 'text', 'contains', 'pen', "status LIKE '%pen%'"],
		['qty', ['is', 'is not', 'is greater than', 'is at least', 'is less than', 'is at most', 'is any of', 'is none of', 'is empty', 'is not empty'], 'number', 'is at least', '20', 'qty >= 20'],
		['delivered', ['is', 'is not', 'is after', 'is on or after', 'is before', 'is on or before', 'is empty', 'is not empty'], 'date', 'is before', '2026-01-10', "delivered < '2026-01-10'"]
	];
	for (const [column, offered, type, chosen, typed, where] of cases) {
		await form.getByLabel('Filter column').selectOption(column);
		assert.deepEqual(await names(), offered, column);
		await op.selectOption({ label: chosen });
		assert.equal(await value.getAttribute('type'), type, column);
		await value.fill(typed);
		await form.getByRole('button', { name: 'Apply filter' }).click();
		const want = sqlite(db, `SELECT COUNT(*) FROM items WHERE ${where}`);
		await page.waitForFunction((n) => document.querySelector('.foot .gutter')?.textContent === n, want);
	}
	// Nothing matches: the grid says so below the summary row, not over it.
	await form.getByLabel('Filter column').selectOption('status');
	await op.selectOption({ label: 'contains' });
	await value.fill('no such status');
	await form.getByRole('button', { name: 'Apply filter' }).click();
	await page.waitForFunction(() => document.querySelector('.foot .gutter')?.textContent === '0');
	const message = page.getByText('No records match.');
	await message.waitFor();
	const said = await message.boundingBox();
	const summary = await page.getByRole('row', { name: 'Summary' }).boundingBox();
	assert.ok(said.y >= summary.y + summary.height, `the message (${JSON.stringify(said)}) overlaps the summary row (${JSON.stringify(summary)})`);
	// An operator without an operand has no field.
	await op.selectOption({ label: 'is empty' });
	assert.equal(await value.count(), 0);
	await form.getByRole('button', { name: 'Clear' }).click();
	await page.getByRole('button', { name: /^Filter/ }).click();
	await page.waitForFunction(() => document.querySelector('.foot .gutter')?.textContent === '30');
});

step('hiding, moving and resizing columns', async () => {
	await header('notes').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Hide column' }).click();
	assert.equal(await header('notes').count(), 0);
	const before = await colIndex('price');
	await header('price').getByRole('button', { name: /Column menu/ }).click();
	await page.getByRole('menuitem', { name: 'Move left' }).click();
	assert.equal(await colIndex('price'), before - 1);
	// Resizing by the header's edge; the width outlives a reload.
	const handle = header('name').locator('.resize');
	const box = await handle.boundingBox();
	const width = (await header('name').boundingBox()).width;
	await page.mouse.move(box.x + 2, box.y + box.height / 2);
	await page.mouse.down();
	await page.mouse.move(box.x + 82, box.y + box.height / 2, { steps: 4 });
	await page.mouse.up();
	assert.equal(Math.round((await header('name').boundingBox()).width), Math.round(width + 80));
	await page.reload();
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	assert.equal(Math.round((await header('name').boundingBox()).width), Math.round(width + 80));
	// The hidden column stays hidden until it is shown again.
	assert.equal(await header('notes').count(), 0);
	await page.getByRole('button', { name: /^Columns/ }).click();
	await page.getByRole('checkbox', { name: 'notes' }).check();
	await page.getByRole('button', { name: /^Columns/ }).click();
});

step('a record is added and deleted through the record panel', async () => {
	await page.getByRole('button', { name: 'Add record' }).click();
	const panel = page.getByRole('dialog', { name: 'New record' });
	await panel.getByLabel(/^name/).fill('Fresh item');
	await panel.getByLabel(/^qty/).fill('4');
	await panel.getByRole('button', { name: 'Create record' }).click();
	await panel.waitFor({ state: 'detached' });
	assert.equal(sqlite(db, "SELECT qty FROM items WHERE name = 'Fresh item'"), '4');
	await page.waitForFunction(() => document.querySelector('.foot .gutter')?.textContent === '31');
	await shot('07-grid-after-add');
	await page.getByRole('button', { name: 'Open record 31' }).click();
	const open = page.getByRole('dialog', { name: 'Record' });
	await open.getByLabel(/^name/).waitFor();
	await shot('08-record-panel');
	page.once('dialog', (d) => d.accept());
	await open.getByRole('button', { name: 'Delete record' }).click();
	await open.waitFor({ state: 'detached' });
	assert.equal(sqlite(db, "SELECT COUNT(*) FROM items WHERE name = 'Fresh item'"), '0');
});

step('paging through 100,000 rows keeps the document small', async () => {
	await openTable('big');
	assert.equal(await footerCount(), BIG_ROWS.toLocaleString());
	const rowsInDom = await page.locator('[role=row]').count();
	assert.ok(rowsInDom < 100, `${rowsInDom} rows in the document`);
	const label = await colIndex('label');
	for (const target of [50000, BIG_ROWS]) {
		await page.evaluate((r) => {
			const g = document.querySelector('[role=grid]');
			g.scrollTop = 36 + (r - 1) * 32 - 200;
		}, target);
		await cell(target - 1, label).filter({ hasText: `Row ${target}` }).waitFor();
	}
	await page.keyboard.press('Control+Home');
	await shot('09-big-table');
});

step('the dark theme applies and is kept across a reload', async () => {
	await page.getByRole('button', { name: 'Switch to dark appearance' }).click();
	assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
	await page.reload();
	assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
	await cell(0, 0).filter({ hasText: /./ }).waitFor();
	await shot('10-dark');
	await page.getByRole('button', { name: 'Switch to light appearance' }).click();
});

step('API tokens: created, shown once, deleted', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'API tokens' }).click();
	await page.getByLabel('Token name').fill('nightly export');
	await page.getByRole('button', { name: 'Create token' }).click();
	const token = await page.getByLabel('New token').inputValue();
	const me = await page.request.get(`${server.url}/api/v1/auth/me`, { headers: { Authorization: `Bearer ${token}` } });
	assert.equal(me.status(), 200);
	await page.getByRole('button', { name: 'Done' }).click();
	await page.reload();
	await page.getByRole('cell', { name: 'nightly export', exact: true }).waitFor();
	assert.equal(await page.getByLabel('New token').count(), 0);
	page.once('dialog', (d) => d.accept());
	await page.getByRole('button', { name: 'Delete token nightly export' }).click();
	await page.getByText('No tokens.').waitFor();
});

step('security settings are saved', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'Security' }).click();
	// Each setting by a label and a line on what it does, never its raw key.
	await page.getByText('How long a sign-in lasts before the person must sign in again.').waitFor();
	assert.doesNotMatch(await page.getByRole('main').innerText(), /[a-z]+_[a-z_]+/);
	await page.getByLabel('Session length (hours)').fill('24');
	await page.getByRole('button', { name: 'Save settings' }).click();
	await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
	const r = await (await page.request.get(`${server.url}/api/v1/security-settings`)).json();
	assert.equal(r.settings.session_duration_hours, 24);
	// Every choice offered is one the server takes.
	for (const [name, key] of [
		['Framing of these pages', 'frame_options'],
		['Referrer policy', 'referrer_policy']
	]) {
		const select = page.getByLabel(name, { exact: true });
		for (const value of await select.locator('option').evaluateAll((os) => os.map((o) => o.value))) {
			await select.selectOption(value);
			await page.getByRole('button', { name: 'Save settings' }).click();
			for (let i = 0; ; i++) {
				const now = await (await page.request.get(`${server.url}/api/v1/security-settings`)).json();
				if (now.settings[key] === value) break;
				assert.ok(i < 50, `${key} ${value} was not saved`);
				await new Promise((done) => setTimeout(done, 100));
			}
		}
	}
	await page.getByLabel('Framing of these pages', { exact: true }).selectOption('deny');
	await page.getByRole('button', { name: 'Save settings' }).click();
});

step('a viewer is created and given read access to one table', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'Users' }).click();
	const form = page.getByRole('form', { name: 'New user' });
	await form.getByLabel('E-mail').fill(VIEWER.email);
	await form.getByLabel('Password').fill(VIEWER.password);
	await form.getByLabel('Role').selectOption('viewer');
	await form.getByRole('button', { name: 'Add user' }).click();
	const row = page.getByRole('row').filter({ hasText: VIEWER.email });
	// A role change there and back.
	for (const r of ['admin', 'viewer']) {
		await row.getByLabel(`Role of ${VIEWER.email}`).selectOption(r);
		await page.getByRole('status').filter({ hasText: `${VIEWER.email} is now ${r}.` }).waitFor();
	}
	await row.getByRole('button', { name: 'Table permissions' }).click();
	const perms = page.getByRole('form', { name: `Table permissions of ${VIEWER.email}` });
	await perms.getByLabel('Permission on Shop · items').selectOption('read');
	await perms.getByLabel('Permission on Shop · big').selectOption('none');
	await perms.getByRole('button', { name: 'Save permissions' }).click();
	await perms.getByRole('status').filter({ hasText: 'Permissions saved.' }).waitFor();
	await shot('11-users');
	await page.getByRole('navigation').getByRole('link', { name: 'Audit log' }).click();
	await page.getByRole('cell', { name: 'admin@example.com', exact: true }).first().waitFor();
	await shot('12-audit-log');
});

step('two administrators changing the members of one group: the stale save is refused and shows what the other changed', async () => {
	const reader = await pageApi('POST', '/auth/users', { email: 'reader@example.com', password: 'reader password 123', role: 'viewer' });
	assert.equal(reader.status, 201);
	const viewer = (await pageApi('GET', '/auth/users')).data.users.find((u) => u.email === VIEWER.email);
	await page.getByRole('navigation').getByRole('link', { name: 'Groups' }).click();
	await page.getByLabel('Group name').fill('Reviewers');
	await page.getByRole('button', { name: 'Add group' }).click();
	const row = page.getByRole('row').filter({ hasText: 'Reviewers' });
	await row.getByRole('button', { name: 'Members and permissions' }).click();
	const box = (email) => page.getByLabel(email, { exact: true });
	await box('reader@example.com').waitFor();
	// Another administrator adds the viewer from the list as it was.
	const group = (await pageApi('GET', '/groups')).data.groups.find((g) => g.name === 'Reviewers');
	const read = await pageApi('GET', `/groups/${group.id}/members`);
	assert.equal(read.data.version, group.version);
	assert.equal((await pageApi('PUT', `/groups/${group.id}/members`, { user_ids: [viewer.id], version: read.data.version })).status, 200);
	allowed.push(/status of 412/);
	await box('reader@example.com').check();
	await page.getByRole('button', { name: 'Save members' }).click();
	await page
		.getByRole('alert')
		.filter({ hasText: `The member list of Reviewers was changed by someone else while you edited it: added ${VIEWER.email}. The list shows the saved members now; make your change again and save.` })
		.waitFor();
	assert.equal(await box(VIEWER.email).isChecked(), true);
	assert.equal(await box('reader@example.com').isChecked(), false);
	let stored = (await pageApi('GET', `/groups/${group.id}/members`)).data.members.map((m) => m.email);
	assert.deepEqual(stored, [VIEWER.email]);
	// Made again on the saved list, the change keeps the other one.
	await box('reader@example.com').check();
	await page.getByRole('button', { name: 'Save members' }).click();
	await page.getByRole('status').filter({ hasText: 'Members saved.' }).waitFor();
	stored = (await pageApi('GET', `/groups/${group.id}/members`)).data.members.map((m) => m.email);
	assert.deepEqual(stored, ['reader@example.com', VIEWER.email]);
	await row.filter({ hasText: '2' }).waitFor();
});

step('the table permissions of a group are saved from its page and read back', async () => {
	const perms = page.getByRole('form', { name: 'Table permissions of Reviewers' });
	const items = perms.getByLabel('Permission on Shop · items');
	// The viewer reads items on its own override already: the group's level
	// changes nothing the next step sees.
	await items.selectOption('read');
	await perms.getByRole('button', { name: 'Save permissions' }).click();
	await perms.getByRole('status').filter({ hasText: 'Permissions saved.' }).waitFor();
	const group = (await pageApi('GET', '/groups')).data.groups.find((g) => g.name === 'Reviewers');
	const stored = (await pageApi('GET', `/groups/${group.id}/table-permissions`)).data.permissions;
	assert.deepEqual(
		stored.map((p) => [p.table_name, p.permission]),
		[['items', 'read']]
	);
	await perms.getByRole('button', { name: 'Save permissions' }).click();
	await perms.getByRole('status').filter({ hasText: 'Nothing changed.' }).waitFor();
	assert.equal(await items.inputValue(), 'read');
});

step('a group is renamed in the page: an empty or taken name is refused in the dialog, Escape and Cancel change nothing', async () => {
	const stored = async () => (await pageApi('GET', '/groups')).data.groups.map((g) => g.name).sort();
	assert.equal((await pageApi('POST', '/groups', { name: 'Editors' })).status, 201);
	await page.reload();
	const row = (name) => page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });
	const dialog = page.getByRole('dialog', { name: 'Rename group Reviewers' });
	const field = dialog.getByLabel('New name');
	// Escape and Cancel both close the dialog without a change.
	for (const close of [() => page.keyboard.press('Escape'), () => dialog.getByRole('button', { name: 'Cancel' }).click()]) {
		await row('Reviewers').getByRole('button', { name: 'Rename' }).click();
		await field.waitFor();
		assert.equal(await field.inputValue(), 'Reviewers');
		assert.equal(await field.evaluate((el) => el === document.activeElement), true);
		await field.fill('Not kept');
		await close();
		await dialog.waitFor({ state: 'detached' });
	}
	assert.deepEqual(await stored(), ['Editors', 'Reviewers']);
	await row('Reviewers').getByRole('button', { name: 'Rename' }).click();
	// Reopened, the dialog starts again from the stored name.
	assert.equal(await field.inputValue(), 'Reviewers');
	await field.fill('  ');
	await dialog.getByRole('button', { name: 'Rename' }).click();
	await dialog.getByRole('alert').filter({ hasText: 'Enter a name.' }).waitFor();
	assert.equal(await field.evaluate((el) => el === document.activeElement), true);
	// The server's refusal stays in the dialog with the name typed.
	allowed.push(/status of 409/);
	await field.fill('Editors');
	await field.press('Enter');
	await dialog.getByRole('alert').filter({ hasText: 'a group with this name already exists' }).waitFor();
	allowed.pop();
	assert.equal(await field.inputValue(), 'Editors');
	assert.deepEqual(await stored(), ['Editors', 'Reviewers']);
	await field.fill('Proofreaders');
	// The group's page stays open below the list with a choice not yet saved.
	await dialog.getByRole('button', { name: 'Cancel' }).click();
	await row('Reviewers').getByRole('button', { name: 'Members and permissions' }).click();
	const perms = page.getByRole('form', { name: 'Table permissions of Reviewers' });
	const items = perms.getByLabel('Permission on Shop · items');
	await until(async () => (await items.inputValue()) === 'read', 'the stored permission is read');
	await items.selectOption('write');
	await row('Reviewers').getByRole('button', { name: 'Rename' }).click();
	await field.fill('Proofreaders');
	await field.press('Enter');
	await page.getByRole('status').filter({ hasText: 'Group renamed to Proofreaders.' }).waitFor();
	await dialog.waitFor({ state: 'detached' });
	await row('Proofreaders').waitFor();
	assert.deepEqual(await stored(), ['Editors', 'Proofreaders']);
	assert.equal(await row('Reviewers').count(), 0);
	// Its headings take the new name at once, and the choice is still there.
	await page.getByRole('heading', { name: 'Members of Proofreaders' }).waitFor();
	await page.getByRole('heading', { name: 'Table permissions of Proofreaders' }).waitFor();
	assert.equal(await page.getByRole('form', { name: 'Table permissions of Proofreaders' }).getByLabel('Permission on Shop · items').inputValue(), 'write');
});

step('a role set from a list read before another administrator changed the e-mail is refused, says what changed and keeps the e-mail', async () => {
	await page.getByRole('navigation').getByRole('link', { name: 'Users' }).click();
	const row = (email) => page.getByRole('row').filter({ has: page.getByRole('cell', { name: email, exact: true }) });
	await row('reader@example.com').waitFor();
	// Another administrator corrects the address meanwhile.
	const reader = (await pageApi('GET', '/auth/users')).data.users.find((u) => u.email === 'reader@example.com');
	const changed = await pageApi('PATCH', `/auth/users/${reader.id}`, { email: 'reader.two@example.com', role: reader.role, version: reader.version });
	assert.equal(changed.status, 200);
	assert.equal(changed.data.version, reader.version + 1);
	await row('reader@example.com').getByLabel('Role of reader@example.com').selectOption('admin');
	await page
		.getByRole('alert')
		.filter({ hasText: 'The user reader.two@example.com was changed by someone else while you edited it: the e-mail. The list shows the user as saved now; choose the role again if you still want to change it.' })
		.waitFor();
	let stored = (await pageApi('GET', '/auth/users')).data.users.find((u) => u.id === reader.id);
	assert.deepEqual([stored.email, stored.role], ['reader.two@example.com', 'viewer']);
	const select = row('reader.two@example.com').getByLabel('Role of reader.two@example.com');
	assert.equal(await select.inputValue(), 'viewer');
	// Chosen again on the saved user, the role is set and the address stays.
	await select.selectOption('admin');
	await page.getByRole('status').filter({ hasText: 'reader.two@example.com is now admin.' }).waitFor();
	stored = (await pageApi('GET', '/auth/users')).data.users.find((u) => u.id === reader.id);
	assert.deepEqual([stored.email, stored.role], ['reader.two@example.com', 'admin']);
	await row('reader.two@example.com').getByLabel('Role of reader.two@example.com').selectOption('viewer');
	await page.getByRole('status').filter({ hasText: 'reader.two@example.com is now viewer.' }).waitFor();
});

// Whether the server lets `email` sign in with `password`, asked outside the
// page so that its session stays the administrator's.
async function signsIn(email, password) {
	const r = await fetch(`${server.url}/api/v1/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email, password }) });
	return r.status === 200;
}

step("a password is set in the page's dialog: an empty or short one is refused there, and your own also needs the current one", async () => {
	const email = 'reader.two@example.com';
	const row = (who) => page.getByRole('row').filter({ has: page.getByRole('cell', { name: who, exact: true }) });
	await row(email).getByRole('button', { name: 'Set password' }).click();
	const dialog = page.getByRole('dialog', { name: `New password for ${email}` });
	const next = dialog.getByLabel('New password');
	await next.waitFor();
	assert.equal(await next.getAttribute('type'), 'password');
	assert.equal(await next.evaluate((el) => el === document.activeElement), true);
	// An administrator resetting someone else's password has no current one to give.
	assert.equal(await dialog.getByLabel('Your current password').count(), 0);
	await dialog.getByRole('button', { name: 'Set password' }).click();
	await dialog.getByRole('alert').filter({ hasText: 'Enter the new password.' }).waitFor();
	allowed.push(/status of 400/);
	await next.fill('short');
	await next.press('Enter');
	await dialog.getByRole('alert').filter({ hasText: 'the password must be at least 10 characters long' }).waitFor();
	allowed.pop();
	assert.equal(await next.inputValue(), 'short');
	assert.equal(await signsIn(email, 'reader password 123'), true);
	// Spaces are part of a password: it is sent as typed.
	const chosen = ' reader new password ';
	await next.fill(chosen);
	await next.press('Enter');
	await page.getByRole('status').filter({ hasText: `Password of ${email} changed.` }).waitFor();
	await dialog.waitFor({ state: 'detached' });
	assert.equal(await signsIn(email, chosen), true);
	assert.equal(await signsIn(email, chosen.trim()), false);
	assert.equal(await signsIn(email, 'reader password 123'), false);

	// Your own password also asks for the current one, which the server checks.
	await row(ADMIN.email).getByRole('button', { name: 'Set password' }).click();
	const own = page.getByRole('dialog', { name: `New password for ${ADMIN.email}` });
	const current = own.getByLabel('Your current password');
	assert.equal(await current.getAttribute('type'), 'password');
	await own.getByLabel('New password').fill('an admin password 2');
	await own.getByRole('button', { name: 'Set password' }).click();
	await own.getByRole('alert').filter({ hasText: 'Enter your current password.' }).waitFor();
	assert.equal(await current.evaluate((el) => el === document.activeElement), true);
	await current.fill('not the password');
	await current.press('Enter');
	await own.getByRole('alert').filter({ hasText: 'current password is incorrect' }).waitFor();
	assert.deepEqual([await own.getByLabel('New password').inputValue(), await current.inputValue()], ['an admin password 2', 'not the password']);
	await page.keyboard.press('Escape');
	await own.waitFor({ state: 'detached' });
	assert.equal(await signsIn(ADMIN.email, ADMIN.password), true);
});

step('the viewer sees the one table, read-only', async () => {
	const other = await browser.newContext({ viewport: { width: 1200, height: 800 } });
	const vp = await other.newPage();
	watchConsole(vp, problems);
	await vp.goto(`${server.url}/login`);
	await vp.getByLabel('E-mail').fill(VIEWER.email);
	await vp.getByLabel('Password').fill(VIEWER.password);
	await vp.getByRole('button', { name: 'Sign in' }).click();
	const nav = vp.getByRole('navigation');
	await nav.getByRole('link', { name: 'items', exact: true }).click();
	await vp.locator('#cell-0-0').filter({ hasText: /./ }).waitFor();
	assert.equal(await nav.getByRole('link', { name: 'big', exact: true }).count(), 0);
	// The source that never connected is the administrators' to mend.
	assert.equal(await nav.getByText('Nowhere').count(), 0);
	assert.equal(await vp.getByRole('button', { name: 'Add record' }).count(), 0);
	await vp.getByText('Read only').waitFor();
	await vp.locator('#cell-0-1').dblclick();
	assert.equal(await vp.getByLabel(/^Edit /).count(), 0);
	await vp.screenshot({ path: join(artefacts, '13-viewer.png') });
	await other.close();
});

step('a data source that never connected shows the administrator what failed, and is removed', async () => {
	const nav = page.getByRole('navigation', { name: 'Data sources and tables' });
	await nav.getByText('not connected').waitFor();
	allowed.push(/status of 502/);
	try {
		await nav.getByRole('link', { name: 'Fix or remove Nowhere' }).click();
		await page.getByRole('heading', { name: 'Nowhere', level: 1 }).waitFor();
		await page.getByRole('alert').filter({ hasText: /^Connecting failed: .+/ }).waitFor();
		// Tried again on request, with its answer awaited before the refusal may no longer come.
		const again = page.waitForResponse((r) => r.url().endsWith('/sync') && r.request().method() === 'POST');
		await page.getByRole('button', { name: 'Try again' }).click();
		assert.equal((await again).status(), 502);
		await page.getByRole('alert').filter({ hasText: /^Connecting failed: .+/ }).waitFor();
	} finally {
		allowed.pop();
	}
	await shot('13a-not-connected');
	page.once('dialog', (d) => d.accept());
	await page.getByRole('button', { name: 'Remove data source' }).click();
	await page.waitForURL(`${server.url}/`);
	await nav.getByText('Shop').first().waitFor();
	assert.equal(await nav.getByText('Nowhere').count(), 0);
});

step('a wide table draws only the columns in view', async () => {
	await page.goto(`${server.url}/`);
	await openTable('wide');
	const shown = await page.getByRole('columnheader').count();
	assert.ok(shown < 30, `${shown} column headers in the document`);
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	await page.getByRole('gridcell', { name: 'right' }).waitFor();
	// The first column stays in view.
	await page.getByRole('gridcell', { name: '1', exact: true }).first().waitFor();
});

step('a foreign key is picked by the label of the target record', async () => {
	await openTable('items');
	await page.getByRole('button', { name: 'Structure' }).click();
	await page.getByLabel('Display column').selectOption({ label: 'name' });
	await page.getByRole('status').filter({ hasText: 'Display column saved.' }).waitFor();
	await page.getByRole('button', { name: 'Structure' }).click();
	// With one, a refused edit names the record by its display value.
	allowed.push(/status of 400/);
	try {
		const qty = await colIndex('qty');
		await cell(5, qty).dblclick();
		await page.getByLabel('Edit qty').fill('-5');
		await page.getByLabel('Edit qty').press('Enter');
		const failure = page.getByRole('alert').filter({ hasText: 'was not saved' });
		await failure.waitFor();
		assert.match(await failure.innerText(), /^qty of “Item 06” was not saved: /);
		await failure.getByRole('button', { name: 'Discard' }).click();
	} finally {
		allowed.pop();
	}
	await openTable('orders');
	await page.getByRole('button', { name: 'Open record 2' }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByLabel('Find a record').fill('Item 05');
	await panel.getByRole('option').filter({ hasText: 'Item 05' }).getByRole('button').click();
	await panel.getByRole('button', { name: 'Save' }).click();
	await until(() => sqlite(db, 'SELECT item_id FROM orders WHERE id = 2') === '5');
	// The target's label in place of the key.
	await cell(1, await colIndex('item_id')).filter({ hasText: /^Item 05$/ }).waitFor();
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
});

step('structure: a display name, formats and a new column', async () => {
	await openTable('items');
	await page.getByRole('button', { name: 'Structure' }).click();
	const structure = page.getByRole('region', { name: 'Table structure' });
	// The table read back after the first save reaches the page only once the
	// next column's format is being edited: that edit must survive it.
	let release = () => {};
	const held = new Promise((r) => (release = r));
	const hold = holdFirstTableRead(() => held);
	await page.route('**/api/v1/tables/*', hold);
	try {
		await structure.getByLabel('Display name of notes').fill('Remarks');
		await structure.getByRole('row').filter({ hasText: 'notes' }).getByRole('button', { name: 'Save' }).click();
		await structure.getByRole('status').filter({ hasText: 'Display name of notes saved.' }).waitFor();
		// Label colours for the status.
		await structure.getByLabel('Format of status').selectOption('label');
		await structure.getByLabel('Format settings of status').fill('{"colors":{"open":"green","closed":"gray","waiting":"amber"}}');
		release();
		await header('Remarks').waitFor();
	} finally {
		release();
		await page.unroute('**/api/v1/tables/*', hold);
	}
	assert.equal(hold.reads() >= 1, true, 'the first save asked for the table again');
	assert.equal(await structure.getByLabel('Format of status').inputValue(), 'label');
	assert.equal(
		await structure.getByLabel('Format settings of status').inputValue(),
		'{"colors":{"open":"green","closed":"gray","waiting":"amber"}}'
	);
	await page.getByRole('region', { name: 'Table structure' }).getByRole('row').filter({ hasText: 'status' }).getByRole('button', { name: 'Save' }).click();
	await page.getByRole('region', { name: 'Table structure' }).getByRole('status').filter({ hasText: 'Format of status saved.' }).waitFor();
	// A new column reaches the database file.
	await page.getByRole('region', { name: 'Table structure' }).getByLabel('New column name').fill('rating');
	await page.getByRole('region', { name: 'Table structure' }).getByLabel('New column type').selectOption('number');
	await page.getByRole('region', { name: 'Table structure' }).getByRole('button', { name: 'Add column' }).click();
	await page.getByRole('region', { name: 'Table structure' }).getByRole('status').filter({ hasText: 'Column rating added.' }).waitFor();
	assert.match(sqlite(db, "SELECT group_concat(name) FROM pragma_table_info('items')"), /rating/);
	await page.getByRole('button', { name: 'Structure' }).click();
	await header('Remarks').waitFor();
	await page.locator('.tag').filter({ hasText: 'open' }).first().waitFor();
	await shot('14-formats');
});

step('structure changes in quick succession: the grid keeps the last one, whatever order the answers come in', async () => {
	await openTable('items');
	await page.getByRole('button', { name: 'Structure' }).click();
	const structure = page.getByRole('region', { name: 'Table structure' });
	// The table as the first change left it is answered at once by the server
	// but reaches the page only after the second change's answer.
	const late = holdFirstTableRead(() => new Promise((r) => setTimeout(r, 2000)));
	await page.route('**/api/v1/tables/*', late);
	try {
		await structure.getByLabel('Display name of qty').fill('Amount');
		await structure.getByRole('row').filter({ has: page.getByLabel('Display name of qty') }).getByRole('button', { name: 'Save' }).click();
		await structure.getByRole('status').filter({ hasText: 'Display name of qty saved.' }).waitFor();
		await structure.getByLabel('Display name of name').fill('Label');
		await structure.getByRole('row').filter({ has: page.getByLabel('Display name of name') }).getByRole('button', { name: 'Save' }).click();
		await structure.getByRole('status').filter({ hasText: 'Display name of name saved.' }).waitFor();
		// The held answer has arrived by now.
		await page.waitForTimeout(2500);
	} finally {
		await page.unroute('**/api/v1/tables/*', late);
	}
	assert.equal(late.reads() >= 2, true, 'both changes asked for the table again');
	await page.getByRole('button', { name: 'Structure' }).click();
	await header('Label').waitFor();
	await header('Amount').waitFor();
	// Back as they were for the steps after this one.
	await page.getByRole('button', { name: 'Structure' }).click();
	for (const col of ['qty', 'name']) {
		await structure.getByLabel(`Display name of ${col}`).fill('');
		await structure.getByRole('row').filter({ has: page.getByLabel(`Display name of ${col}`) }).getByRole('button', { name: 'Save' }).click();
		await structure.getByRole('status').filter({ hasText: `Display name of ${col} saved.` }).waitFor();
	}
	await page.getByRole('button', { name: 'Structure' }).click();
	await header('qty').waitFor();
});

step('computed columns and an attachment cell, added from the structure panel', async () => {
	await openTable('items');
	await page.getByRole('button', { name: 'Structure' }).click();
	const form = page.getByRole('form', { name: 'Add a computed column' });
	const added = (text) => page.getByRole('region', { name: 'Table structure' }).getByRole('status').filter({ hasText: text }).waitFor();
	await form.getByLabel('Column kind').selectOption('formula');
	await form.getByLabel('Computed column name').fill('double_qty');
	// A fix is offered only where the server would then take the formula:
	// round takes one argument, so ROUND(…, 2) gets no "did you mean round()".
	const problems = form.getByRole('alert', { name: 'Formula problems' });
	await form.getByLabel('Formula expression').fill('ROUND(prise * 1.19, 2)');
	await problems.getByText('ROUND() is not a function of the formula language; the nearest, round(number), takes 1 argument, not 2.').waitFor();
	await problems.getByText('prise is not a column of this table, so it reads as empty; did you mean price?').waitFor();
	assert.doesNotMatch(await problems.innerText(), /did you mean round/);
	// The server refuses a call of its own function with too many arguments.
	await form.getByLabel('Formula expression').fill('round(price * 1.19, 2)');
	await problems.getByText('The server refuses this formula: invalid number of arguments for round (got 2) (1:1)').waitFor();
	// The language's functions with their signatures, and the columns, put in where the cursor is.
	await form.getByText('Functions and columns').click();
	const functions = form.getByRole('list', { name: 'Formula functions' });
	await functions.getByRole('listitem').filter({ hasText: 'replace(text, old, new[, count])' }).waitFor();
	await form.getByLabel('Find a function').fill('rounded down');
	assert.deepEqual(await functions.getByRole('button').allInnerTexts(), ['floor(number)']);
	await form.getByLabel('Formula expression').fill('');
	await form.getByRole('group', { name: 'Columns for formulas' }).getByRole('button', { name: 'qty', exact: true }).click();
	await page.keyboard.type(' * 2');
	assert.equal(await form.getByLabel('Formula expression').inputValue(), 'qty * 2');
	// Its values on the first rows by key, before saving.
	const firstQty = sqlite(db, 'SELECT qty FROM items ORDER BY id LIMIT 5').split('\n').map((q) => (q === '' ? 'empty' : String(Number(q) * 2)));
	const previewed = form.getByRole('group', { name: 'Value on the first rows' }).locator('li .mono');
	await until(async () => (await previewed.allInnerTexts()).join() === firstQty.join(), `the preview shows ${firstQty.join()}`);
	assert.equal(await problems.count(), 0);
	await form.getByRole('button', { name: 'Add formula column' }).click();
	await added('Formula column double_qty added.');
	// The orders' count per item, through the child's foreign key.
	await form.getByLabel('Column kind').selectOption('rollup');
	await form.getByLabel('Computed column name').fill('order_count');
	await form.getByLabel('Child table').selectOption({ label: 'orders' });
	await form.getByLabel('Child foreign key').selectOption({ label: 'item_id' });
	await form.getByLabel('Rolled-up column').selectOption({ label: 'id' });
	await form.getByLabel('Aggregate').selectOption('COUNT');
	await form.getByRole('button', { name: 'Add rollup column' }).click();
	await added('Rollup column order_count added.');
	await form.getByLabel('Column kind').selectOption('attachment');
	await form.getByLabel('Computed column name').fill('photos');
	await form.getByRole('button', { name: 'Add attachment column' }).click();
	await added('Attachment column photos added.');
	await page.getByRole('button', { name: 'Structure' }).click();
	// The new columns come last, beyond the right edge.
	await page.evaluate(() => (document.querySelector('[role=grid]').scrollLeft = 1e6));
	const qty = Number(sqlite(db, 'SELECT qty FROM items WHERE id = 1'));
	await cell(0, await colIndex('double_qty')).filter({ hasText: new RegExp(`^${qty * 2}$`) }).waitFor();
	// Item 1 has the first order after the foreign-key step moved the second to item 5.
	await cell(0, await colIndex('order_count')).filter({ hasText: /^1$/ }).waitFor();
	// A file into the cell through the record panel, then out again.
	await page.getByRole('button', { name: 'Open record 1', exact: true }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByLabel('Add files to photos').setInputFiles({ name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from('hello file') });
	const link = panel.getByRole('link', { name: 'note.txt' });
	await link.waitFor();
	const served = await page.evaluate(async (href) => (await fetch(href)).text(), await link.getAttribute('href'));
	assert.equal(served, 'hello file');
	await shot('15-computed-and-files');
	page.once('dialog', (d) => d.accept());
	await panel.getByRole('button', { name: 'Remove note.txt' }).click();
	await panel.getByText('No files').waitFor();
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
});

/** Creates a view of a module's type through the view editor; settings: label to option or true. */
async function createModuleView(name, type, settings, table = 'tasks') {
	await page.goto(`${server.url}/`);
	// The table opens on the view last shown, which may be another module's.
	await page.getByRole('navigation').getByRole('link', { name: table, exact: true }).click();
	await page.getByRole('heading', { name: table, level: 1 }).waitFor();
	await page.getByRole('button', { name: 'New view' }).click();
	const editor = page.getByRole('form', { name: 'New view' });
	await editor.getByLabel('View name').fill(name);
	await editor.getByLabel('View type').selectOption({ label: type });
	for (const [label, value] of settings) {
		if (value === true) await editor.getByLabel(label).check();
		else await editor.getByLabel(label).selectOption({ label: value });
	}
	await editor.getByRole('button', { name: 'Create view' }).click();
	await page.getByRole('status').filter({ hasText: `View "${name}" created.` }).waitFor();
	// The new view is the one shown.
	assert.equal(await page.getByLabel('View', { exact: true }).evaluate((el) => el.selectedOptions[0].text), name);
}

step('a kanban view shows the records in lanes, and a moved card is written', async () => {
	await createModuleView('Board', 'Kanban board', [
		[/^Lane column/, 'status'],
		['Card title', 'title'],
		[/^Order within a lane/, 'sort_order']
	]);
	const lane = (name) => page.getByRole('listitem', { name: `Lane ${name}` });
	for (const [status, n] of sqlite(db, 'SELECT status, COUNT(*) FROM tasks GROUP BY status')
		.split('\n')
		.map((l) => l.split('|'))) {
		await lane(status).getByRole('listitem').nth(Number(n) - 1).waitFor();
		assert.equal(await lane(status).getByRole('listitem').count(), Number(n));
	}
	// In lane order by the order column.
	assert.deepEqual(await lane('To do').getByRole('listitem').allInnerTexts(), ['Plan launch', 'Write copy']);
	await shot('16-kanban');
	// Dropped below the card already there: the lane and an order after it.
	const done = await lane('Done').boundingBox();
	await lane('To do')
		.getByRole('listitem', { name: 'Card Plan launch' })
		.dragTo(lane('Done'), { targetPosition: { x: 40, y: done.height - 6 } });
	await until(() => sqlite(db, 'SELECT status, sort_order FROM tasks WHERE id = 1') === 'Done|2');
	await lane('Done').getByRole('listitem', { name: 'Card Plan launch' }).waitFor();
	// The grid, read before the move, shows it on the way back.
	await page.getByLabel('View', { exact: true }).selectOption({ label: 'All records' });
	await cell(0, await colIndex('status')).filter({ hasText: /^Done$/ }).waitFor();
	await page.getByLabel('View', { exact: true }).selectOption({ label: 'Board' });
	// The keyboard moves a card too: back to the lane on the left.
	await lane('Done').getByRole('listitem', { name: 'Card Plan launch' }).focus();
	await page.keyboard.press('Alt+ArrowLeft');
	await until(() => sqlite(db, 'SELECT status FROM tasks WHERE id = 1') === 'Doing');
	// A move the database refuses: the reason is shown and the card is back in its lane.
	allowed.push(/status of 400/);
	const todo = await lane('To do').boundingBox();
	await lane('To do')
		.getByRole('listitem', { name: 'Card Write copy' })
		.dragTo(lane('Done'), { targetPosition: { x: 40, y: todo.height - 6 } });
	await page.locator('oxvane-kanban').getByRole('alert').filter({ hasText: 'The card could not be moved' }).waitFor();
	await lane('To do').getByRole('listitem', { name: 'Card Write copy' }).waitFor();
	assert.equal(sqlite(db, 'SELECT status, sort_order FROM tasks WHERE id = 2'), 'To do|2');
	allowed.pop();
	// Kept across a reload, the view drawn by its module again.
	await page.reload();
	await page.getByLabel('View', { exact: true }).selectOption({ label: 'Board' });
	await lane('Doing').getByRole('listitem', { name: 'Card Plan launch' }).waitFor();
	// A card opens its record; a change saved there is on the board at once.
	await lane('Doing').getByRole('listitem', { name: 'Card Plan launch' }).click();
	const panel = page.getByRole('dialog', { name: 'Record' });
	await panel.getByLabel(/^title/).fill('Plan the launch');
	await panel.getByRole('button', { name: 'Save' }).click();
	await lane('Doing').getByRole('listitem', { name: 'Card Plan the launch' }).waitFor();
	await panel.getByRole('button', { name: 'Close', exact: true }).click();
	sqlite(db, "UPDATE tasks SET title = 'Plan launch', status = 'To do', sort_order = 1 WHERE id = 1");
});

step('a calendar view lays the records out by date', async () => {
	await createModuleView('Deadlines', 'Calendar', [
		[/^Start date/, 'start_date'],
		['End date', 'due_date'],
		['Entry title', 'title']
	]);
	const dayCell = (d) => page.locator(`oxvane-calendar [data-day="${day(d)}"]`);
	await dayCell(3).getByText('Plan launch').waitFor();
	// An entry covers each day from its start to its end, and no other.
	for (const d of [5, 10, 15]) await dayCell(d).getByText('Build site').waitFor();
	assert.equal(await dayCell(16).getByText('Build site').count(), 0);
	assert.equal(await dayCell(4).getByText('Review').count(), 0);
	await dayCell(16).getByText('Review').waitFor();
	await shot('17-calendar');
	// The next month holds none of them.
	await page.getByRole('button', { name: 'Next month' }).click();
	await page.locator('oxvane-calendar [data-day]').first().waitFor();
	await page.waitForFunction(() => !document.querySelector('oxvane-calendar').shadowRoot.querySelector('.entry'));
});

step('a gantt view draws bars with progress, nesting and dependencies', async () => {
	await createModuleView('Schedule', 'Gantt chart', [
		[/^Start date/, 'start_date'],
		[/^End date/, 'due_date'],
		['Bar title', 'title'],
		['Parent (a key of this table)', 'parent_id'],
		['Predecessor (a key of this table)', 'predecessor_id'],
		['Progress in percent', 'progress'],
		['Show the duration in days', true],
		['Zoom', 'week']
	]);
	const timeline = page.getByRole('list', { name: 'Timeline' });
	await timeline.getByRole('listitem', { name: 'Build site, 50% done' }).waitFor();
	assert.equal(await timeline.getByRole('listitem').count(), 4);
	// Bars from start to end: Build site covers 11 days, Plan launch 4.
	const width = async (name) => (await timeline.getByRole('listitem', { name }).boundingBox()).width;
	assert.equal(Math.round((await width('Build site, 50% done')) / (await width('Plan launch, 0% done'))), 3);
	// Review is a child of Build site: listed right under it.
	const names = await page.locator('oxvane-gantt .side .cellrow .name').allInnerTexts();
	assert.equal(names.indexOf('Review'), names.indexOf('Build site') + 1);
	// Two dependencies, each an arrow from the predecessor.
	assert.equal(await page.locator('oxvane-gantt svg.links path[data-from]').count(), 2);
	await page.locator('oxvane-gantt svg.links path[data-from="3"][data-to="4"]').waitFor({ state: 'attached' });
	await shot('18-gantt');
	// The module settings are changed in the view settings and drawn at once.
	await page.getByRole('button', { name: 'View settings' }).click();
	const settings = page.getByRole('form', { name: 'View settings' });
	await settings.getByLabel('Zoom').selectOption('quarter');
	await settings.getByRole('button', { name: 'Save settings' }).click();
	await page.getByRole('status').filter({ hasText: 'View "Schedule" updated.' }).waitFor();
	assert.equal(await page.locator('oxvane-gantt').getByLabel('Zoom').inputValue(), 'quarter');
});

// Pages, posts and invoices for the wiki, cards and documents views, in a
// data source of their own.
const content = join(server.dir, 'content.db');
const NL = "' || char(10) || '";
sqlite(
	content,
	`
CREATE TABLE pages (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES pages(id), sort_order REAL, title TEXT NOT NULL, document TEXT);
INSERT INTO pages VALUES
  (1, NULL, 1, 'Welcome', '# Welcome${NL}${NL}Read **this** first. <script>window.injected = 1</script>${NL}${NL}| Key | Meaning |${NL}|---|--:|${NL}| a | 1 |${NL}${NL}[Run](javascript:window.injected=2)'),
  (2, NULL, 2, 'Guides', 'Everything step by step.'),
  (3, 2, 2, 'Second step', 'Then this.'),
  (4, 2, 1, 'First step', '- one${NL}- two${NL}  - nested'),
  (5, 5, 3, 'Loop', 'Its own parent, so it stands at the top.');
CREATE TABLE posts (id INTEGER PRIMARY KEY, title TEXT NOT NULL, teaser TEXT);
INSERT INTO posts VALUES (1, 'Hello', 'A **first** post'), (2, 'Again', 'More words'), (3, 'Third', NULL);
CREATE TABLE invoices (id INTEGER PRIMARY KEY, client TEXT NOT NULL, status TEXT);
INSERT INTO invoices VALUES (1, 'Acme', 'Paid'), (2, 'Globex', 'Sent');
`
);

/** A call of the API with the page's session; the parsed answer. */
const pageApi = (method, path, body) => harnessPageApi(page, method, path, body);

/** The ID of a table of the content source, and its columns' IDs by name. */
async function contentTable(name) {
	const sources = await pageApi('GET', '/datasources');
	const source = sources.data.datasources.find((d) => d.name === 'Content');
	const tables = await pageApi('GET', `/datasources/${source.id}/tables`);
	const id = tables.data.tables.find((t) => t.table_name === name).id;
	const table = await pageApi('GET', `/tables/${id}`);
	return { id, cols: Object.fromEntries(table.data.columns.map((c) => [c.name, c.id])) };
}

const shadowHas = (tag, selector) =>
	page.evaluate(([tag, selector]) => !!document.querySelector(tag)?.shadowRoot?.querySelector(selector), [tag, selector]);

step('pages, posts and invoices become a data source', async () => {
	await addSQLiteSource(page, server.url, 'Content', content);
	await page.getByRole('navigation').getByRole('link', { name: 'pages', exact: true }).waitFor();
});

step('a wiki view shows the pages as a tree with their Markdown, and a page is edited in place', async () => {
	await createModuleView(
		'Handbook',
		'Wiki',
		[
			[/^Page title/, 'title'],
			[/^Page text/, 'document'],
			[/^Parent page/, 'parent_id'],
			[/^Order among siblings/, 'sort_order']
		],
		'pages'
	);
	const tree = page.getByRole('navigation', { name: 'Pages' });
	const top = tree.locator(':scope > ul > li > .row .page');
	await top.first().waitFor();
	// Top-level pages in their order, a page that is its own parent among them.
	assert.deepEqual(await top.allInnerTexts(), ['Welcome', 'Guides', 'Loop']);
	const article = page.locator('oxvane-wiki-view article');
	await article.getByRole('heading', { name: 'Welcome', level: 1 }).waitFor();
	assert.equal(await article.getByRole('cell', { name: '1' }).count(), 1);
	assert.equal(await article.getByRole('columnheader', { name: 'Meaning' }).evaluate((th) => th.style.textAlign), 'right');
	// Raw HTML shows as text and a script link is no link.
	await article.getByText('<script>window.injected = 1</script>').waitFor();
	assert.equal(await shadowHas('oxvane-wiki-view', 'article script'), false);
	assert.equal(await article.getByRole('link', { name: 'Run' }).count(), 0);
	assert.equal(await page.evaluate(() => window.injected), undefined);
	// Children come in the order column's order, under their parent.
	const branch = tree.getByRole('button', { name: 'Pages under Guides' });
	assert.equal(await branch.getAttribute('aria-expanded'), 'false');
	await branch.click();
	assert.equal(await tree.getByRole('button', { name: 'Pages under Guides' }).getAttribute('aria-expanded'), 'true');
	const guides = tree.getByRole('listitem').filter({ has: page.getByRole('button', { name: 'Guides', exact: true }) });
	assert.deepEqual(await guides.locator('ul .page').allInnerTexts(), ['First step', 'Second step']);
	await tree.getByRole('button', { name: 'First step' }).click();
	await article.locator('ul ul li').filter({ hasText: 'nested' }).waitFor();
	await shot('19-wiki');
	// Edited in place and written to the database.
	await article.getByRole('button', { name: 'Edit page' }).click();
	const form = article.getByRole('form', { name: 'Edit page' });
	await form.getByLabel('Text (Markdown)').fill('Now **edited**.');
	await form.getByRole('button', { name: 'Save page' }).click();
	await article.locator('strong').filter({ hasText: 'edited' }).waitFor();
	await until(() => sqlite(content, 'SELECT document FROM pages WHERE id = 4') === 'Now **edited**.');
});

step("the wiki's Markdown keeps only safe markup", async () => {
	const cases = [
		['**b**, *i*, ~~s~~ and `c`', '<p><strong>b</strong>, <em>i</em>, <del>s</del> and <code>c</code></p>'],
		['snake_case_name and 2 * 3 * 4', '<p>snake_case_name and 2 * 3 * 4</p>'],
		['marked with *. **Save** it', '<p>marked with *. <strong>Save</strong> it</p>'],
		['***both*** ~one~ __init__', '<p><em><strong>both</strong></em> <del>one</del> <strong>init</strong></p>'],
		['[x](javascript:alert(1)) [y]( JAVASCRIPT:alert(1)) [z](vbscript:x)', '<p>x y z</p>'],
		['[w](//elsewhere.example/) [d](data:text/html,x)', '<p>w d</p>'],
		['[a](https://example.com/a_(b) "T")', '<p><a href="https://example.com/a_(b)" title="T" target="_blank" rel="noopener noreferrer">a</a></p>'],
		['[top](#top)', '<p><a href="#top">top</a></p>'],
		['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
		['![p](/api/v1/p.png)', '<p><img src="/api/v1/p.png" alt="p" loading="lazy"></p>'],
		['![p](https://elsewhere.example/p.png)', '<p><a href="https://elsewhere.example/p.png" target="_blank" rel="noopener noreferrer">p</a></p>'],
		['![p](data:image/png;base64,AAAA)', '<p>p</p>'],
		['see https://example.com/x.', '<p>see <a href="https://example.com/x" target="_blank" rel="noopener noreferrer">https://example.com/x</a>.</p>'],
		['```html\n<b onclick="x()">b</b>\n```', '<pre><code class="language-html">&lt;b onclick="x()"&gt;b&lt;/b&gt;</code></pre>'],
		['## Two ##\n---', '<h2>Two</h2><hr>'],
		['> quoted\n> more', '<blockquote><p>quoted more</p></blockquote>'],
		['one  \ntwo', '<p>one<br>two</p>'],
		['1. a\n2. b\n   - c', '<ol><li>a</li><li>b<ul><li>c</li></ul></li></ol>'],
		['- [x] done\n- [ ] open', '<ul><li class="task"><input type="checkbox" disabled=""> done</li><li class="task"><input type="checkbox" disabled=""> open</li></ul>'],
		['| a | b |\n|:-:|---|\n| `x\\|y` | <i> |', '<div class="table-wrap"><table><thead><tr><th style="text-align: center;">a</th><th>b</th></tr></thead><tbody><tr><td style="text-align: center;"><code>x|y</code></td><td>&lt;i&gt;</td></tr></tbody></table></div>']
	];
	const got = await page.evaluate(async (cases) => {
		const { renderMarkdown } = await import('/api/v1/view-modules/wiki/frontend/markdown.js');
		return cases.map(([md]) => {
			const div = document.createElement('div');
			div.append(renderMarkdown(md));
			return [div.innerHTML, [...div.querySelectorAll('input')].map((i) => i.checked)];
		});
	}, cases);
	cases.forEach(([md, html], i) => assert.equal(got[i][0], html, md));
	assert.deepEqual(got[cases.length - 2][1], [true, false]);
	// Texts that would take quadratic time or nest without end still render,
	// their characters all kept as text.
	const kept = await page.evaluate(async () => {
		const { renderMarkdown } = await import('/api/v1/view-modules/wiki/frontend/markdown.js');
		const n = 100000;
		const texts = ['*a '.repeat(n), '_a '.repeat(n), '['.repeat(n), '**a *b '.repeat(n / 4), '>'.repeat(n) + ' deep', '['.repeat(5000) + 'x' + '](u)'.repeat(5000)];
		return texts.map((t) => {
			const div = document.createElement('div');
			div.append(renderMarkdown(t));
			return div.textContent.length > 0;
		});
	});
	assert.deepEqual(kept, [true, true, true, true, true, true]);
});

step('a cards view shows the records with their images and opens a record', async () => {
	const posts = await contentTable('posts');
	const column = await pageApi('POST', `/tables/${posts.id}/columns/attachment`, { name: 'cover' });
	assert.equal(column.status, 201, JSON.stringify(column.data));
	const png = [...readFileSync(fileURLToPath(new URL('../static/favicon.png', import.meta.url)))];
	const uploaded = await page.evaluate(
		async ([path, bytes]) => {
			const form = new FormData();
			form.append('file', new Blob([new Uint8Array(bytes)], { type: 'image/png' }), 'cover.png');
			return (await fetch(`/api/v1${path}`, { method: 'POST', body: form })).status;
		},
		[`/tables/${posts.id}/records/1/attachments/${column.data.id}`, png]
	);
	assert.equal(uploaded, 201);
	await createModuleView('Blog', 'Cards', [[/^Card title/, 'title'], [/^Card image/, 'cover'], [/^Teaser text/, 'teaser']], 'posts');
	const cards = page.getByRole('list', { name: 'Cards' });
	await cards.getByRole('listitem').nth(2).waitFor();
	assert.deepEqual(await cards.getByRole('heading').allInnerTexts(), ['Hello', 'Again', 'Third']);
	// The teaser as plain words, the image the attachment's thumbnail.
	await cards.getByText('A first post', { exact: true }).waitFor();
	const image = cards.getByRole('listitem').first().locator('img');
	await page.waitForFunction(() => document.querySelector('oxvane-cms-view').shadowRoot.querySelector('img')?.naturalWidth > 0);
	assert.match(await image.getAttribute('src'), /\/attachments\/.+\/thumbnail$/);
	await shot('20-cards');
	// A card opens its record in the record panel.
	await cards.getByRole('button', { name: 'Again' }).click();
	await page.getByRole('dialog', { name: 'Record' }).waitFor();
	await page.waitForFunction(() =>
		[...document.querySelectorAll('[role=dialog] input, [role=dialog] textarea')].some((e) => e.value === 'More words')
	);
	await page.getByRole('button', { name: 'Close panel' }).click();
});

step('a documents view renders the chosen record with its template', async () => {
	const invoices = await contentTable('invoices');
	const template = await pageApi('POST', '/document-templates-admin', {
		name: 'Invoice',
		table_id: invoices.id,
		content: '<h1>Invoice {{ id }}</h1><p>{{ client }}: {{ status }}</p>'
	});
	assert.equal(template.status, 201, JSON.stringify(template.data));
	await createModuleView('Invoice PDFs', 'Documents', [[/^Document template/, 'Invoice'], ['Entry title', 'client'], ['Entry description', 'status']], 'invoices');
	const list = page.getByRole('region', { name: 'Documents' });
	await list.getByRole('button').nth(1).waitFor();
	assert.deepEqual(await list.getByRole('button').allInnerTexts(), ['Acme\nPaid', 'Globex\nSent']);
	const shown = (title) =>
		page.waitForFunction((alt) => {
			const img = document.querySelector('oxvane-documents-view').shadowRoot.querySelector('.preview img');
			return img?.alt === alt && img.complete && img.naturalWidth > 0;
		}, `Document for ${title}`, { timeout: 60000 });
	await shown('Acme');
	await list.getByRole('button', { name: /^Globex/ }).click();
	await shown('Globex');
	await shot('21-documents');
	const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download PDF' }).click()]);
	assert.equal(download.suggestedFilename(), 'Globex.pdf');
	assert.equal(readFileSync(await download.path()).subarray(0, 5).toString(), '%PDF-');
});

step('signing out returns to the sign-in page', async () => {
	await page.getByRole('button', { name: 'Sign out' }).click();
	await page.waitForURL(/\/login/);
});

await runTest('web e2e', steps, {
	onFail: (i) => shot(`failed-${i}`),
	problems,
	close: async () => {
		await browser.close();
		await server.stop();
	},
	done: `; screenshots in ${artefacts}`
});
