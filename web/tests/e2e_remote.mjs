// Remote instances and the settings in Chromium against two real servers: a
// connection to a second instance is checked (a wrong token and a plain-HTTP
// address elsewhere are reported), selected, and the whole interface then
// reads that instance under a banner until the way back is taken; the
// project language is changed; the web interface is switched off (refused
// first without an administrator token) and on again with the token.
//
// usage: node e2e_remote.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { sqlite, startServer, until } from './harness.mjs';
import { ADMIN, args, confirmNext, expecting, run, startScreens, steps } from './screens.mjs';

const { binary, artefacts } = args('e2e_remote.mjs');
const t = await startScreens({ binary, artefacts });
const { page, server } = t;
const { list, step } = steps();

// The other instance, set up through its API: an administrator, a token of
// theirs, and a data source of its own.
const far = await startServer(binary);
async function farApi(method, path, body, auth) {
	const r = await fetch(`${far.url}/api/v1${path}`, {
		method,
		headers: { 'Content-Type': 'application/json', ...auth },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	const text = await r.text();
	return { status: r.status, data: text ? JSON.parse(text) : null, cookie: r.headers.get('set-cookie') };
}
const made = await farApi('POST', '/auth/setup', { username: 'far@example.com', password: ADMIN.password, manual: false });
assert.equal(made.status, 201, JSON.stringify(made.data));
const farToken = (await farApi('POST', '/auth/tokens', { name: 'for the near instance' }, { Cookie: made.cookie.split(';')[0] })).data.token;
const asFar = { Authorization: `Bearer ${farToken}` };
const planets = join(far.dir, 'planets.db');
sqlite(planets, "CREATE TABLE planets (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO planets VALUES (1, 'Mercury'), (2, 'Venus'), (3, 'Mars');");
const farSource = await farApi('POST', '/datasources', { name: 'Solar', db_type: 'sqlite', file_path: planets }, asFar);
assert.equal(farSource.status, 201, JSON.stringify(farSource.data));
assert.equal((await farApi('POST', `/datasources/${farSource.data.id}/sync`, undefined, asFar)).status, 200);

const nav = () => page.getByRole('navigation', { name: 'Data sources and tables' });
const connections = () => page.getByRole('table', { name: 'Connections' });

async function addConnection(name, url, token) {
	await page.getByRole('button', { name: 'New connection' }).click();
	const form = page.getByRole('form', { name: 'New connection' });
	await form.getByLabel('Name').fill(name);
	await form.getByLabel('Address').fill(url);
	await form.getByLabel('API token').fill(token);
	await form.getByRole('button', { name: 'Add connection' }).click();
	return form;
}

step('a connection to another instance is stored and checked', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'Remote instances' }).click();
	await addConnection('Far', far.url, farToken);
	const status = page.getByLabel('Status of Far');
	await status.getByText('reachable').waitFor();
	assert.match(await status.innerText(), /version 1\.2\.1 · interface on/);
	assert.equal(await connections().getByRole('row').filter({ hasText: 'Far' }).getByRole('cell').nth(2).innerText(), `${farToken.slice(0, 8)}…`);
	await t.shot('remote-01-connection');
});

step('a wrong token and a plain-HTTP address elsewhere are reported where they happen', async () => {
	await addConnection('Broken', far.url, 'not-a-token-of-theirs');
	const status = page.getByLabel('Status of Broken');
	await status.getByText('invalid_token').waitFor();
	await status.getByText('the remote instance does not accept this API token').waitFor();
	await expecting(t, [/status of 400/], async () => {
		const form = await addConnection('Elsewhere', 'http://192.0.2.10:8080', 'x'.repeat(20));
		await form.getByRole('alert').filter({ hasText: 'plain http:// is only allowed for localhost' }).waitFor();
		await form.getByRole('button', { name: 'Cancel' }).click();
	});
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Delete Broken' }).click();
	assert.match(await asked, /^Delete the connection "Broken"\?/);
	await connections().getByRole('row').filter({ hasText: 'Broken' }).waitFor({ state: 'detached' });
});

step('working on the other instance: a banner says so and every screen reads it', async () => {
	await page.getByRole('button', { name: 'Work on Far' }).click();
	const banner = page.getByRole('status', { name: 'Remote instance' });
	await banner.filter({ hasText: 'Working on the remote instance Far' }).waitFor();
	await nav().getByRole('link', { name: 'planets', exact: true }).waitFor();
	assert.equal(await nav().getByRole('link', { name: 'items', exact: true }).count(), 0);
	const answer = await t.api('GET', '/datasources');
	assert.equal(answer.remote, 'Far');
	assert.deepEqual(answer.data.datasources.map((d) => d.name), ['Solar']);
	await nav().getByRole('link', { name: 'planets', exact: true }).click();
	await page.getByRole('heading', { name: 'planets', level: 1 }).waitFor();
	await page.getByText('Mars', { exact: true }).waitFor();
	// Another screen reads it too, and the banner stays over a reload.
	await page.goto(`${server.url}/sql`);
	await banner.waitFor();
	await page.getByLabel('SQL statement').fill('SELECT name FROM planets ORDER BY id DESC');
	await page.getByRole('button', { name: 'Run' }).click();
	await page.getByRole('table', { name: 'Query result' }).getByRole('cell', { name: 'Mars' }).waitFor();
	await t.shot('remote-02-working-remotely');
	// The remote instance's own audit and data stay there.
	assert.equal(sqlite(planets, 'SELECT count(*) FROM planets'), '3');
});

step('the way back returns the interface to this instance', async () => {
	await page.getByRole('status', { name: 'Remote instance' }).getByRole('button', { name: 'Back to this instance' }).click();
	await page.getByRole('status', { name: 'Remote instance' }).waitFor({ state: 'detached' });
	await nav().getByRole('link', { name: 'items', exact: true }).waitFor();
	const answer = await t.api('GET', '/datasources');
	assert.equal(answer.remote, null);
	assert.deepEqual(answer.data.datasources.map((d) => d.name), ['Shop']);
});

step('the project language is changed', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'Settings' }).click();
	await page.getByLabel('Default language').selectOption('de');
	await page.getByRole('button', { name: 'Save language' }).click();
	await page.getByRole('status').filter({ hasText: 'Default language saved.' }).waitFor();
	assert.deepEqual((await t.api('GET', '/project-settings')).data, { default_locale: 'de' });
	// The module views' editors are a link away.
	await page.getByRole('region', { name: 'Views of the view modules' }).waitFor();
	await page.getByRole('region', { name: 'More settings' }).getByRole('link', { name: 'Security' }).waitFor();
});

let token = '';

step('switching the interface off is refused while no administrator has a token', async () => {
	await page.getByText('API tokens of administrators: 0').waitFor();
	await expecting(t, [/status of 409/], async () => {
		const asked = confirmNext(page);
		await page.getByRole('button', { name: 'Switch the web interface off' }).click();
		assert.match(await asked, /-enable-admin/);
		await page.getByRole('alert').filter({ hasText: 'create an API token for an admin account first' }).waitFor();
	});
	await page.goto(`${server.url}/account/tokens`);
	await page.getByLabel('Token name').fill('headless use');
	await page.getByRole('button', { name: 'Create token' }).click();
	token = await page.getByLabel('New token').inputValue();
	assert.ok(token.length >= 32);
});

step('the interface is switched off, and on again with the token', async () => {
	await page.goto(`${server.url}/settings`);
	await page.getByText('API tokens of administrators: 1').waitFor();
	await t.shot('remote-03-settings');
	// Until the page is left, whatever it still asks for while the interface
	// is off is answered 404, however late a slow machine sends it.
	await expecting(t, [/status of 404/], async () => {
		const asked = confirmNext(page);
		await page.getByRole('button', { name: 'Switch the web interface off' }).click();
		assert.match(await asked, /stops working at once, for everyone/);
		await page.getByText('Oxvane is running headless -- only the API is available.').waitFor();
		const system = await fetch(`${server.url}/api/v1/system`, { headers: { Authorization: `Bearer ${token}` } });
		assert.equal((await system.json()).admin_enabled, false);
		const on = await fetch(`${server.url}/api/v1/system`, {
			method: 'PUT',
			headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
			body: JSON.stringify({ admin_enabled: true })
		});
		assert.equal(on.status, 200);
		await page.goto(`${server.url}/settings`);
	});
	await until(async () => (await page.getByText('The web interface is on.').count()) === 1);
});

await run('web e2e remote and settings', t, list, () => far.stop());
