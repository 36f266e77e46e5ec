// What the browser tests of the tool screens share: a server with an
// administrator signed in through the setup page and the shop database
// connected, a viewer signed in in a second browser context, a way to call
// the API as either of them, and the harness's step runner, which fails on any
// console error, unexpected error answer or CSP violation.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { addSQLiteSource, launchBrowser, makeShopDb, pageApi, runTest, setupAdmin, startServer, watchConsole } from './harness.mjs';

export { args } from './harness.mjs';

export const ADMIN = { email: 'admin@example.com', password: 'correct horse battery' };
export const VIEWER = { email: 'viewer@example.com', password: 'viewer password 123' };

/**
 * Starts the server, signs the administrator up and connects `db` (made by
 * makeShopDb unless `makeDb` is given) as the data source "Shop".
 */
export async function startScreens({ binary, artefacts, env = {}, makeDb }) {
	const server = await startServer(binary, env);
	const db = join(server.dir, 'shop.db');
	(makeDb ?? ((file) => makeShopDb(file, 10)))(db);
	const browser = await launchBrowser();
	const problems = [];
	const allowed = [];
	const context = await browser.newContext({ viewport: { width: 1400, height: 950 }, acceptDownloads: true });
	const page = await context.newPage();
	watchConsole(page, problems, allowed);
	await setupAdmin(page, server.url, ADMIN.email, ADMIN.password);
	await addSQLiteSource(page, server.url, 'Shop', db);
	const shot = (name, p = page) => p.screenshot({ path: join(artefacts, `${name}.png`), fullPage: true });
	return { server, db, browser, context, page, problems, allowed, shot, api: (m, p, b) => pageApi(page, m, p, b) };
}

/** A viewer account made by the administrator and signed in in a browser context of its own. */
export async function signInViewer(t) {
	const made = await t.api('POST', '/auth/users', { email: VIEWER.email, password: VIEWER.password, role: 'viewer' });
	assert.equal(made.status, 201, JSON.stringify(made.data));
	const context = await t.browser.newContext({ viewport: { width: 1400, height: 950 }, acceptDownloads: true });
	const page = await context.newPage();
	watchConsole(page, t.problems, t.allowed);
	await page.goto(`${t.server.url}/login`);
	await page.getByLabel('E-mail').fill(VIEWER.email);
	await page.getByLabel('Password').fill(VIEWER.password);
	await page.getByRole('button', { name: 'Sign in' }).click();
	await page.getByRole('navigation', { name: 'Data sources and tables' }).waitFor();
	return page;
}

/**
 * Accepts the next confirmation of `page` and resolves with its text, so a
 * step can check that it said what will happen.
 */
export function confirmNext(page, accept = true) {
	return new Promise((resolve) => {
		page.once('dialog', async (d) => {
			const text = d.message();
			await (accept ? d.accept() : d.dismiss());
			resolve(text);
		});
	});
}

/** Clicks what `click` names and resolves with the download's name and bytes. */
export async function download(page, click) {
	const [file] = await Promise.all([page.waitForEvent('download'), click()]);
	return { name: file.suggestedFilename(), bytes: readFileSync(await file.path()) };
}

/**
 * Runs the steps with the harness's runner, a screenshot at the first
 * failure; then stops the browser and the server and ends the process.
 */
export function run(label, t, steps, cleanup = async () => {}) {
	return runTest(label, steps, {
		onFail: (i) => t.shot(`failed-${i}`),
		problems: t.problems,
		close: async () => {
			await t.browser.close();
			await t.server.stop();
			await cleanup();
		}
	});
}

/** A list of steps and the function that adds one. */
export function steps() {
	const list = [];
	return { list, step: (name, fn) => list.push({ name, fn }) };
}

/**
 * Lets the answers matching `patterns` (such as /status of 400/) pass the
 * console watch while `fn` runs: a step that provokes a refusal on purpose.
 */
export async function expecting(t, patterns, fn) {
	t.allowed.push(...patterns);
	try {
		return await fn();
	} finally {
		t.allowed.splice(t.allowed.length - patterns.length, patterns.length);
	}
}
