// Scripts, record hooks, custom endpoints and webhooks in Chromium against
// the real server: a script is written with line numbers and tried out with
// its log and result, bound to a path that anyone can call and to the
// updates of one table (which then change the database file), deleted with
// what hangs on it; webhooks are made with a secret shown once, deliver
// signed record changes to a receiver on loopback, show their last outcome
// and error, are switched off, changed and deleted.
//
// usage: node e2e_automation.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { sqlite, until } from './harness.mjs';
import { args, confirmNext, expecting, run, startScreens, steps } from './screens.mjs';

const { binary, artefacts } = args('e2e_automation.mjs');
const t = await startScreens({ binary, artefacts });
const { page, db, server } = t;
const { list, step } = steps();

// The webhook receiver: /ok answers 204, anything else 500.
const received = [];
const receiver = createServer((req, res) => {
	let body = '';
	req.on('data', (c) => (body += c));
	req.on('end', () => {
		received.push({ path: req.url, signature: req.headers['x-webhook-signature'], body });
		res.writeHead(req.url === '/ok' ? 204 : 500).end();
	});
});
await new Promise((r) => receiver.listen(0, '127.0.0.1', r));
const hookURL = (path) => `http://127.0.0.1:${receiver.address().port}${path}`;

const shop = (await t.api('GET', '/datasources')).data.datasources[0];
const items = (await t.api('GET', `/datasources/${shop.id}/tables`)).data.tables.find((x) => x.table_name === 'items');
const editor = () => page.getByLabel('Code');

// A second data source holding a table of the same name as one of the shop's.
const warehouseDb = join(server.dir, 'warehouse.db');
let warehouse = null;
async function addWarehouse() {
	if (warehouse) return;
	sqlite(warehouseDb, 'CREATE TABLE items (id INTEGER PRIMARY KEY, bin TEXT); INSERT INTO items VALUES (1, \'A-1\');');
	const made = await t.api('POST', '/datasources', { name: 'Warehouse', db_type: 'sqlite', file_path: warehouseDb });
	assert.equal(made.status, 201, JSON.stringify(made.data));
	const synced = await t.api('POST', `/datasources/${made.data.id}/sync`);
	assert.equal(synced.status, 200, JSON.stringify(synced.data));
	warehouse = made.data;
}

step('a new script is written with line numbers and tried out with its log and result', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'Scripts and endpoints' }).click();
	await page.getByRole('button', { name: 'New script' }).click();
	await page.getByLabel('Name').fill('Greeter');
	await editor().fill('const who = request.params.name || "nobody";\nlog("greeting", who);\nresponse.json({ hello: who });\nreturn { sum: 1 + 1 };');
	assert.deepEqual(await page.locator('.code-editor .gutter div div').allInnerTexts(), ['1', '2', '3', '4']);
	await page.getByRole('button', { name: 'Test run' }).click();
	const run = page.getByRole('region', { name: 'Test run' });
	await run.getByLabel('Log').filter({ hasText: 'greeting nobody' }).waitFor();
	assert.match(await run.getByLabel('Return value').innerText(), /"sum": 2/);
	assert.match(await run.getByLabel('Response').innerText(), /^HTTP 200[\s\S]*"hello": "nobody"/);
	await t.shot('automation-01-test-run');
	await page.getByRole('button', { name: 'Create script' }).click();
	await page.getByRole('status').filter({ hasText: 'Script Greeter saved.' }).waitFor();
	await page.getByRole('complementary', { name: 'Scripts' }).getByRole('button', { name: 'Greeter' }).waitFor();
});

step('a script saved by someone else meanwhile is not overwritten: the editor names what changed and saves on top only when asked again', async () => {
	const greeter = (await t.api('GET', '/scripts-admin')).data.scripts.find((s) => s.name === 'Greeter');
	const theirs = `${greeter.code}\n// reviewed`;
	const changed = await t.api('PATCH', `/scripts-admin/${greeter.id}`, { name: greeter.name, code: theirs, enabled: greeter.enabled, version: greeter.version });
	assert.equal(changed.status, 200);
	const mine = `${greeter.code}\n// mine`;
	await editor().fill(mine);
	await expecting(t, [/status of 412/], async () => {
		await page.getByRole('button', { name: 'Save', exact: true }).click();
		await page
			.getByRole('alert')
			.filter({ hasText: 'The script Greeter was changed by someone else while you edited it: the code. Your edits are still in the editor; save again to put them in place of the saved version.' })
			.waitFor();
	});
	const stored = () => t.api('GET', '/scripts-admin').then((r) => r.data.scripts.find((s) => s.id === greeter.id));
	assert.equal((await stored()).code, theirs);
	assert.equal(await editor().inputValue(), mine);
	await page.getByText('Unsaved changes').waitFor();
	await page.getByRole('button', { name: 'Save', exact: true }).click();
	await page.getByRole('status').filter({ hasText: 'Script Greeter saved.' }).waitFor();
	const now = await stored();
	assert.equal(now.code, mine);
	assert.equal(now.version, greeter.version + 2);
});

step('a script that does not compile or runs too long reports it in the test run', async () => {
	await editor().fill('return (;');
	await page.getByRole('button', { name: 'Test run' }).click();
	const run = page.getByRole('region', { name: 'Test run' });
	await run.getByText('The code did not compile.').waitFor();
	assert.match(await run.getByRole('alert').innerText(), /SyntaxError|syntax/i);
	await editor().fill('log("before");\nwhile (true) {}');
	await page.getByRole('button', { name: 'Test run' }).click();
	await run.getByRole('alert').filter({ hasText: 'script execution timed out' }).waitFor({ timeout: 15000 });
	assert.equal(await run.getByLabel('Log').innerText(), 'before');
	// Unsaved: the stored script is still the greeting.
	await page.getByText('Unsaved changes').waitFor();
});

step('a custom endpoint serves the script to anyone, and a bad path pattern is refused', async () => {
	// The editor holds unsaved code: leaving it asks.
	const leave = confirmNext(page);
	await page.getByRole('complementary', { name: 'Scripts' }).getByRole('button', { name: 'Greeter' }).click();
	assert.equal(await leave, 'Leave the script without saving your changes?');
	await page.getByRole('tab', { name: 'Custom endpoints' }).click();
	await page.getByRole('button', { name: 'New endpoint' }).click();
	const form = page.getByRole('form', { name: 'New endpoint' });
	await expecting(t, [/status of 400/], async () => {
		await form.getByLabel('Path pattern').fill('/greet//x');
		await form.getByRole('button', { name: 'Add endpoint' }).click();
		await form.getByRole('alert').filter({ hasText: 'path_pattern must not contain empty segments ("//")' }).waitFor();
	});
	await form.getByLabel('Path pattern').fill('/greet/:name');
	await form.getByText('Called as /api/v1/scripts/greet/:name').waitFor();
	await form.getByLabel('Anyone, without signing in').check();
	await form.getByRole('button', { name: 'Add endpoint' }).click();
	const row = page.getByRole('table', { name: 'Custom endpoints' }).getByRole('row').filter({ hasText: '/api/v1/scripts/greet/:name' });
	await row.filter({ hasText: 'anyone' }).filter({ hasText: 'Greeter' }).waitFor();
	const answer = await fetch(`${server.url}/api/v1/scripts/greet/Ada`);
	assert.equal(answer.status, 200);
	assert.deepEqual(await answer.json(), { hello: 'Ada' });
	// Signed-in callers only: an anonymous call is refused.
	await row.getByRole('button', { name: /^Edit endpoint/ }).click();
	await page.getByRole('form', { name: 'Edit endpoint' }).getByLabel('Signed-in callers only (session or API token)').check();
	await page.getByRole('form', { name: 'Edit endpoint' }).getByRole('button', { name: 'Save endpoint' }).click();
	await row.filter({ hasText: 'signed in' }).waitFor();
	assert.equal((await fetch(`${server.url}/api/v1/scripts/greet/Ada`)).status, 401);
	await t.shot('automation-02-endpoints');
});

step('an endpoint changed by someone else while its form is open: the form comes back over the saved endpoint and says what changed', async () => {
	const row = page.getByRole('table', { name: 'Custom endpoints' }).getByRole('row').filter({ hasText: '/api/v1/scripts/greet/:name' });
	await row.getByRole('button', { name: /^Edit endpoint/ }).click();
	const form = page.getByRole('form', { name: 'Edit endpoint' });
	await form.getByLabel('Path pattern').fill('/hello/:name');
	// Another administrator opens it to anyone meanwhile.
	const ep = (await t.api('GET', '/scripts-admin/endpoints')).data.endpoints.find((e) => e.path_pattern === '/greet/:name');
	const changed = await t.api('PATCH', `/scripts-admin/endpoints/${ep.id}`, { method: ep.method, path_pattern: ep.path_pattern, script_id: ep.script_id, auth_mode: 'public', version: ep.version });
	assert.equal(changed.status, 200);
	await expecting(t, [/status of 412/], async () => {
		await form.getByRole('button', { name: 'Save endpoint' }).click();
		await form
			.getByRole('alert')
			.filter({ hasText: 'The endpoint GET /api/v1/scripts/greet/:name was changed by someone else while you edited it: who may call it. The form shows the saved endpoint now; make your change again and save.' })
			.waitFor();
	});
	assert.equal(await form.getByLabel('Path pattern').inputValue(), '/greet/:name');
	assert.equal(await form.getByLabel('Anyone, without signing in').isChecked(), true);
	await row.filter({ hasText: 'anyone' }).waitFor();
	// Made again over the saved endpoint, the change is stored.
	await form.getByLabel('Signed-in callers only (session or API token)').check();
	await form.getByRole('button', { name: 'Save endpoint' }).click();
	await row.filter({ hasText: 'signed in' }).waitFor();
	const stored = (await t.api('GET', '/scripts-admin/endpoints')).data.endpoints.find((e) => e.id === ep.id);
	assert.deepEqual([stored.path_pattern, stored.auth_mode, stored.version], ['/greet/:name', 'authenticated', changed.data.version + 1]);
});

step('a record hook on the updates of one table changes the record through the script', async () => {
	await page.getByRole('tab', { name: 'Scripts' }).click();
	// The chosen tab is kept in the address, which follows the click a moment
	// later: a reload before that would open the tab chosen before.
	await page.waitForURL((u) => u.searchParams.get('tab') === 'scripts');
	await addWarehouse();
	await page.reload();
	await page.getByRole('button', { name: 'New script' }).click();
	await page.getByLabel('Name').fill('Stamp');
	await editor().fill("oxvane.updateRecord(event.table.id, event.record.id, { notes: 'hooked ' + event.name });");
	await page.getByRole('button', { name: 'Create script' }).click();
	await page.getByRole('status').filter({ hasText: 'Script Stamp saved.' }).waitFor();
	await page.getByRole('tab', { name: 'Record hooks' }).click();
	await page.getByRole('button', { name: 'New hook' }).click();
	const form = page.getByRole('form', { name: 'New hook' });
	await form.getByLabel('Event').selectOption('record.updated');
	// The warehouse has an items table too: each is named with its source.
	const options = await form.getByLabel('Table').locator('option').allInnerTexts();
	assert.deepEqual(options.filter((o) => /items$/.test(o)).sort(), ['Shop · items', 'Warehouse · items']);
	await form.getByLabel('Table').selectOption({ label: 'Shop · items' });
	await form.getByLabel('Script').selectOption({ label: 'Stamp' });
	await form.getByRole('button', { name: 'Add hook' }).click();
	const hooks = page.getByRole('table', { name: 'Record hooks' });
	await hooks.getByRole('row').filter({ hasText: 'Shop · items' }).filter({ hasText: 'record.updated' }).filter({ hasText: 'Stamp' }).waitFor();
	const changed = await t.api('PATCH', `/tables/${items.id}/records/3`, { qty: 5 });
	assert.equal(changed.status, 200, JSON.stringify(changed.data));
	await until(() => sqlite(db, 'SELECT notes FROM items WHERE id = 3') === 'hooked record.updated');
	// A created record is not an update: the hook stays quiet.
	const created = await t.api('POST', `/tables/${items.id}/records`, { id: 99, name: 'New one', qty: 1 });
	assert.equal(created.status, 201, JSON.stringify(created.data));
	await new Promise((r) => setTimeout(r, 500));
	assert.equal(sqlite(db, 'SELECT notes FROM items WHERE id = 99'), '');
	await t.shot('automation-03-hooks');
});

step('a hook moved by someone else while its form is open: the form comes back over the saved hook and says what changed', async () => {
	const hooks = page.getByRole('table', { name: 'Record hooks' });
	await hooks.getByRole('button', { name: 'Edit hook Stamp on record.updated' }).click();
	const form = page.getByRole('form', { name: 'Edit hook' });
	await form.getByLabel('Event').selectOption('record.created');
	const hook = (await t.api('GET', '/scripts-admin/hooks')).data.hooks.find((h) => h.script_name === 'Stamp');
	const changed = await t.api('PATCH', `/scripts-admin/hooks/${hook.id}`, { event_name: hook.event_name, meta_table_id: hook.meta_table_id, script_id: hook.script_id, position: 5, version: hook.version });
	assert.equal(changed.status, 200);
	await expecting(t, [/status of 412/], async () => {
		await form.getByRole('button', { name: 'Save hook' }).click();
		await form
			.getByRole('alert')
			.filter({ hasText: 'The hook on record.updated of Shop · items was changed by someone else while you edited it: the position. The form shows the saved hook now; make your change again and save.' })
			.waitFor();
	});
	assert.equal(await form.getByLabel('Event').inputValue(), 'record.updated');
	assert.equal(await form.getByLabel('Position').inputValue(), '5');
	await form.getByLabel('Position').fill('2');
	await form.getByRole('button', { name: 'Save hook' }).click();
	await hooks.getByRole('row').filter({ hasText: 'record.updated' }).filter({ hasText: 'Stamp' }).filter({ hasText: '2' }).waitFor();
	const stored = (await t.api('GET', '/scripts-admin/hooks')).data.hooks.find((h) => h.id === hook.id);
	assert.deepEqual([stored.event_name, stored.position], ['record.updated', 2]);
});

step('deleting a script says what goes with it and takes its endpoint along', async () => {
	await page.getByRole('tab', { name: 'Scripts' }).click();
	await page.getByRole('complementary', { name: 'Scripts' }).getByRole('button', { name: 'Greeter' }).click();
	await page.getByText('Runs as: endpoint GET /greet/:name.').waitFor();
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Delete script' }).click();
	assert.equal(await asked, 'Delete the script "Greeter"? Its 1 hook or endpoint is deleted with it.');
	await page.getByRole('complementary', { name: 'Scripts' }).getByRole('button', { name: 'Greeter' }).waitFor({ state: 'detached' });
	await page.getByRole('tab', { name: 'Custom endpoints' }).click();
	await page.getByRole('table', { name: 'Custom endpoints' }).getByRole('cell', { name: 'No endpoints.' }).waitFor();
});

let secret = '';

step('a webhook is made for one table and two events, its secret shown once', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'Webhooks' }).click();
	await page.getByLabel('Data source', { exact: true }).selectOption({ label: 'Shop (sqlite)' });
	// The choice lands once the address holds it; a form opened before would
	// close with the switch.
	await page.getByRole('cell', { name: 'No webhooks for Shop.' }).waitFor();
	await page.getByRole('button', { name: 'New webhook' }).click();
	const form = page.getByRole('form', { name: 'New webhook' });
	await expecting(t, [/status of 400/], async () => {
		await form.getByLabel('Address').fill('ftp://127.0.0.1/x');
		await form.getByRole('button', { name: 'Create webhook' }).click();
		await form.getByRole('alert').filter({ hasText: 'target_url must use http or https' }).waitFor();
	});
	await form.getByLabel('Address').fill(hookURL('/ok'));
	await form.getByLabel('record.deleted').uncheck();
	await form.getByLabel('Every table of this data source, also tables added later').uncheck();
	await form.getByLabel('items', { exact: true }).check();
	await form.getByRole('button', { name: 'Create webhook' }).click();
	const once = page.getByRole('status').filter({ hasText: 'Copy it now: it is not shown again.' });
	secret = await once.getByLabel('Signing secret').inputValue();
	assert.match(secret, /^[0-9a-f]{64}$/);
	const row = page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/ok') });
	await row.filter({ hasText: 'enabled · signed' }).filter({ hasText: 'record.created' }).waitFor();
	assert.equal(await row.getByRole('cell').nth(2).innerText(), 'items');
	await once.getByRole('button', { name: 'Done' }).click();
	await once.waitFor({ state: 'detached' });
	assert.equal(await page.getByLabel('Signing secret').count(), 0);
	// The server never answers it again.
	const listed = await t.api('GET', `/datasources/${shop.id}/webhooks`);
	assert.equal(listed.data.webhooks[0].has_secret, true);
	assert.ok(!JSON.stringify(listed.data).includes(secret));
});

step('a failing target is made too, unsigned, for every table', async () => {
	await page.getByRole('button', { name: 'New webhook' }).click();
	const form = page.getByRole('form', { name: 'New webhook' });
	await form.getByLabel('Address').fill(hookURL('/fail'));
	await form.getByLabel('No signature').check();
	await form.getByRole('button', { name: 'Create webhook' }).click();
	await page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/fail') }).filter({ hasText: 'not signed' }).waitFor();
	assert.equal(await page.getByLabel('Signing secret').count(), 0);
});

step('a record change is delivered signed, and the list shows the outcome', async () => {
	const changed = await t.api('PATCH', `/tables/${items.id}/records/2`, { qty: 7 });
	assert.equal(changed.status, 200);
	await until(() => received.some((r) => r.path === '/ok'));
	const got = received.find((r) => r.path === '/ok');
	assert.equal(got.signature, `sha256=${createHmac('sha256', secret).update(got.body).digest('hex')}`);
	const body = JSON.parse(got.body);
	assert.equal(body.event, 'record.updated');
	assert.equal(body.record.qty, 7);
	const last = page.getByLabel(`Last delivery of ${hookURL('/ok')}`);
	await until(async () => {
		await page.getByRole('button', { name: 'Refresh' }).click();
		return (await last.locator('.tag.good').count()) === 1;
	});
	assert.match(await last.innerText(), /^204/);
});

step('a target that keeps failing shows its last error after the retries', async () => {
	const last = page.getByLabel(`Last delivery of ${hookURL('/fail')}`);
	await until(async () => {
		await page.getByRole('button', { name: 'Refresh' }).click();
		return (await last.getByText('target responded 500').count()) === 1;
	}, 'the failing target shows its last error', 60000);
	assert.ok(received.filter((r) => r.path === '/fail').length >= 2);
	await t.shot('automation-04-webhooks');
});

step('a disabled webhook delivers nothing; an edit keeps its secret', async () => {
	const row = page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/ok') });
	await row.getByRole('button', { name: `Disable webhook to ${hookURL('/ok')}` }).click();
	await row.filter({ hasText: 'disabled · signed' }).waitFor();
	const before = received.filter((r) => r.path === '/ok').length;
	await t.api('PATCH', `/tables/${items.id}/records/4`, { qty: 8 });
	await new Promise((r) => setTimeout(r, 1500));
	assert.equal(received.filter((r) => r.path === '/ok').length, before);
	await row.getByRole('button', { name: `Edit webhook to ${hookURL('/ok')}` }).click();
	const form = page.getByRole('form', { name: 'Edit webhook' });
	assert.equal(await form.getByLabel('Keep the current secret').isChecked(), true);
	await form.getByLabel('record.deleted').check();
	await form.getByLabel('Enabled').check();
	await form.getByRole('button', { name: 'Save webhook' }).click();
	await row.filter({ hasText: 'enabled · signed' }).filter({ hasText: 'record.deleted' }).waitFor();
	await t.api('DELETE', `/tables/${items.id}/records/99`);
	await until(() => received.some((r) => r.path === '/ok' && JSON.parse(r.body).event === 'record.deleted'));
	const deleted = received.find((r) => r.path === '/ok' && JSON.parse(r.body).event === 'record.deleted');
	assert.equal(deleted.signature, `sha256=${createHmac('sha256', secret).update(deleted.body).digest('hex')}`);
});

step('a webhook saved by someone else while its form is open: the form comes back over the saved webhook and says what changed', async () => {
	const row = page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/ok') });
	await row.getByRole('button', { name: `Edit webhook to ${hookURL('/ok')}` }).click();
	const form = page.getByRole('form', { name: 'Edit webhook' });
	await form.getByLabel('record.deleted').waitFor();
	// Another administrator stops the deletions meanwhile.
	const hook = (await t.api('GET', `/datasources/${shop.id}/webhooks`)).data.webhooks.find((h) => h.target_url === hookURL('/ok'));
	const body = { target_url: hook.target_url, events: ['record.created', 'record.updated'], table_ids: hook.table_ids ?? [], secret: null, enabled: true };
	assert.equal((await t.api('PATCH', `/datasources/${shop.id}/webhooks/${hook.id}`, { ...body, version: hook.version })).status, 200);
	await form.getByLabel('record.created').uncheck();
	await expecting(t, [/status of 412/], async () => {
		await form.getByRole('button', { name: 'Save webhook' }).click();
		await page
			.getByRole('form', { name: 'Edit webhook' })
			.getByRole('alert')
			.filter({ hasText: `The webhook to ${hookURL('/ok')} was changed by someone else while you edited it: the events. The form shows the saved webhook now; make your change again and save.` })
			.waitFor();
	});
	const again = page.getByRole('form', { name: 'Edit webhook' });
	assert.equal(await again.getByLabel('record.deleted').isChecked(), false);
	assert.equal(await again.getByLabel('record.created').isChecked(), true);
	await again.getByLabel('record.created').uncheck();
	await again.getByRole('button', { name: 'Save webhook' }).click();
	await row.filter({ hasText: 'enabled · signed' }).filter({ hasText: 'record.updated' }).waitFor();
	const saved = (await t.api('GET', `/datasources/${shop.id}/webhooks`)).data.webhooks.find((h) => h.id === hook.id);
	assert.deepEqual(saved.events, ['record.updated']);
	assert.equal(saved.has_secret, true);
});

step('a webhook is deleted after the question', async () => {
	const asked = confirmNext(page);
	await page.getByRole('button', { name: `Delete webhook to ${hookURL('/fail')}` }).click();
	assert.match(await asked, /Delete the webhook to http:\/\/127\.0\.0\.1:\d+\/fail\?/);
	await page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/fail') }).waitFor({ state: 'detached' });
});

step('the data source chosen on one tool screen stays chosen on the next and after a reload', async () => {
	const tools = page.getByRole('group', { name: 'Tools' });
	const chosen = () => page.getByLabel('Data source', { exact: true }).evaluate((el) => el.selectedOptions[0].text);
	await page.getByLabel('Data source', { exact: true }).selectOption({ label: 'Warehouse (sqlite)' });
	await page.getByRole('cell', { name: 'No webhooks for Warehouse.' }).waitFor();
	await tools.getByRole('link', { name: 'SQL editor' }).click();
	await page.getByRole('heading', { name: 'SQL editor', level: 1 }).waitFor();
	assert.equal(await chosen(), 'Warehouse (sqlite)');
	await tools.getByRole('link', { name: 'Webhooks' }).click();
	await page.getByRole('cell', { name: 'No webhooks for Warehouse.' }).waitFor();
	await page.goto(`${server.url}/webhooks`);
	await page.getByRole('cell', { name: 'No webhooks for Warehouse.' }).waitFor();
	assert.equal(await chosen(), 'Warehouse (sqlite)');
	// Back on the shop, its webhook is listed again.
	await page.getByLabel('Data source', { exact: true }).selectOption({ label: 'Shop (sqlite)' });
	await page.getByRole('table', { name: 'Webhooks' }).getByRole('row').filter({ hasText: hookURL('/ok') }).waitFor();
});

await run('web e2e automation', t, list, () => new Promise((r) => receiver.close(r)));
