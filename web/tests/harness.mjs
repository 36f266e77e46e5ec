// What the browser tests and the performance run share: a real server binary
// on a free loopback port with a fresh working directory, a real SQLite file
// to connect, and Debian's Chromium driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.OXVANE_CHROMIUM || '/usr/bin/chromium';

/**
 * The command line of a browser test `file`: SERVER_BINARY ARTEFACT_DIR, both
 * made absolute; the artefact directory is created.
 */
export function args(file) {
	const [binary, artefacts] = process.argv.slice(2).map((p) => resolve(p));
	if (!binary || !artefacts) {
		console.error(`usage: node ${file} SERVER_BINARY ARTEFACT_DIR`);
		process.exit(2);
	}
	mkdirSync(artefacts, { recursive: true });
	return { binary, artefacts };
}

export function sqlite(file, sql) {
	return execFileSync('sqlite3', ['-batch', '-noheader', file], { input: sql, encoding: 'utf8' }).trim();
}

/** The shop database of the tests: a small table to edit and a large one to scroll. */
export function makeShopDb(file, bigRows) {
	sqlite(
		file,
		`
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  qty INTEGER CHECK (qty >= 0),
  price NUMERIC,
  status TEXT,
  delivered DATE,
  notes TEXT
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)
INSERT INTO items (id, name, qty, price, status, delivered, notes)
SELECT i, 'Item ' || printf('%02d', i), (i * 7) % 23, printf('%.2f', i * 1.25),
       CASE i % 3 WHEN 0 THEN 'open' WHEN 1 THEN 'closed' ELSE 'waiting' END,
       printf('2026-01-%02d', (i % 28) + 1), NULL
FROM n;
CREATE TABLE orders (id INTEGER PRIMARY KEY, item_id INTEGER REFERENCES items(id), note TEXT);
INSERT INTO orders VALUES (1, 1, 'first'), (2, NULL, 'second');
CREATE TABLE wide (id INTEGER PRIMARY KEY, ${Array.from({ length: 40 }, (_, i) => `c${i + 1} TEXT`).join(', ')});
INSERT INTO wide (id, c1, c40) VALUES (1, 'left', 'right');
CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, amount INTEGER, ratio REAL, code TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${bigRows})
INSERT INTO big SELECT i, 'Row ' || i, i % 1000, i / 7.0, hex(randomblob(4)) FROM n;
`
	);
}

async function freePort() {
	return new Promise((resolve, reject) => {
		const srv = createServer();
		srv.unref();
		srv.on('error', reject);
		srv.listen(0, '127.0.0.1', () => {
			const { port } = srv.address();
			srv.close(() => resolve(port));
		});
	});
}

/** Starts the server in a fresh directory, with `extraEnv` added; resolves once it is ready. */
export async function startServer(binary, extraEnv = {}) {
	const dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'oxvane-web-'));
	mkdirSync(join(dir, 'home'));
	const port = await freePort();
	const env = { PORT: String(port), HOME: join(dir, 'home'), PATH: '/usr/bin:/bin', ...extraEnv };
	for (const pass of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
		if (process.env[pass]) env[pass] = process.env[pass];
	}
	const child = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
	let output = '';
	const ready = new Promise((resolve, reject) => {
		// Generous: a sanitizer build installing the demo beside other tests
		// on two cores takes far longer than the few seconds of a release.
		const timer = setTimeout(() => reject(new Error(`server not ready after 120 s:\n${output}`)), 120000);
		const onData = (chunk) => {
			output += chunk;
			if (output.includes(' ready -- open ')) {
				clearTimeout(timer);
				resolve();
			}
		};
		child.stdout.on('data', onData);
		child.stderr.on('data', onData);
		child.on('exit', (code) => {
			clearTimeout(timer);
			reject(new Error(`server exited with ${code}:\n${output}`));
		});
	});
	await ready;
	return {
		dir,
		url: `http://127.0.0.1:${port}`,
		output: () => output,
		async stop() {
			child.kill('SIGTERM');
			await new Promise((resolve) => {
				if (child.exitCode !== null) resolve();
				else child.once('exit', resolve);
			});
			rmSync(dir, { recursive: true, force: true });
		}
	};
}

export function launchBrowser() {
	return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-dev-shm-usage'] });
}

/**
 * Collects console errors, page errors and CSP violations of a page. The one
 * expected failure is the 401 of the "who am I" probe before sign-in; a step
 * that provokes an error answer on purpose puts its pattern into `allowed`
 * for its own duration.
 */
export function watchConsole(page, problems, allowed = []) {
	page.on('console', (msg) => {
		if (msg.type() !== 'error') return;
		const text = msg.text();
		if (/Failed to load resource: the server responded with a status of 401/.test(text)) return;
		if (allowed.some((re) => re.test(text))) return;
		problems.push(`console: ${text}`);
	});
	// The console does not say which request failed; the answers do.
	page.on('response', (r) => {
		if (r.status() < 400 || r.status() === 401 || allowed.some((re) => re.test(`status of ${r.status()}`))) return;
		problems.push(`answer: ${r.status()} ${r.request().method()} ${r.url()}`);
	});
	page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
	page.addInitScript(() => {
		document.addEventListener('securitypolicyviolation', (e) => {
			console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
		});
	});
}

/** Signs up the first administrator through the setup page. */
export async function setupAdmin(page, url, email, password) {
	await page.goto(`${url}/`);
	await page.waitForURL(/\/setup$/);
	await page.getByLabel('E-mail').fill(email);
	await page.getByLabel('Password', { exact: true }).fill(password);
	await page.getByLabel('Repeat the password').fill(password);
	const handbook = page.getByLabel('Install the built-in handbook');
	if (await handbook.count()) await handbook.uncheck();
	await page.getByRole('button', { name: /create|set up|start/i }).click();
	await page.getByRole('navigation', { name: 'Data sources and tables' }).waitFor();
}

/** Registers the SQLite file through the creation page and waits for its tables. */
export async function addSQLiteSource(page, url, name, file) {
	await page.goto(`${url}/datasources/new`);
	await page.getByLabel('Database type').selectOption('sqlite');
	await page.getByLabel('Name', { exact: true }).fill(name);
	await page.getByLabel('Path of the file on the server').fill(file);
	await page.getByRole('button', { name: 'Add and connect' }).click();
	await page.getByRole('heading', { name, level: 1 }).waitFor();
}

/**
 * Calls the API from inside `page`, with its session: {status, data, remote}.
 * `data` is the parsed JSON answer, the text itself when it is not JSON, or
 * null when empty; `remote` is the X-Oxvane-Remote header.
 */
export function pageApi(page, method, path, body) {
	return page.evaluate(
		async ([method, path, body]) => {
			const init = { method, headers: {} };
			if (body !== undefined) {
				init.headers['Content-Type'] = 'application/json';
				init.body = JSON.stringify(body);
			}
			const r = await fetch(`/api/v1${path}`, init);
			const text = await r.text();
			let data = null;
			try {
				data = text ? JSON.parse(text) : null;
			} catch {
				data = text;
			}
			return { status: r.status, data, remote: r.headers.get('X-Oxvane-Remote') };
		},
		[method, path, body]
	);
}

/**
 * Polls `check` (a database file, a request log, a page's state; it may be
 * async) every 100 ms for up to `ms`, failing with `what` when it never holds.
 */
export async function until(check, what = String(check), ms = 10000) {
	// A time limit given in place of the description would be read as one.
	if (typeof what !== 'string') throw new TypeError(`until: the description comes before the time limit, got ${what}`);
	for (let waited = 0; waited < ms; waited += 100) {
		if (await check()) return;
		await new Promise((r) => setTimeout(r, 100));
	}
	throw new Error(`condition not met within ${ms} ms: ${what}`);
}

/**
 * Runs `steps` ({name, fn}) in order, printing "ok" or "FAIL" for each, and
 * stops at the first failure after `onFail(index)` (a screenshot, say). With
 * OXVANE_E2E_KEEP_GOING set it goes on, to see which steps fail on a build
 * without a change. Returns the number of failed steps.
 */
export async function runSteps(steps, onFail) {
	let failed = 0;
	for (const [i, { name, fn }] of steps.entries()) {
		try {
			await fn();
			console.log(`ok   ${name}`);
		} catch (err) {
			failed++;
			console.log(`FAIL ${name}\n${err?.stack ?? err}`);
			await Promise.resolve(onFail(i)).catch(() => {});
			if (!process.env.OXVANE_E2E_KEEP_GOING) break;
		}
	}
	return failed;
}

/**
 * A whole browser test: runs `steps` with runSteps, then `close()` (the
 * browser, the server), counts the console `problems` as a failure, prints the
 * outcome under `label` (with `done` after a pass) and ends the process.
 */
export async function runTest(label, steps, { onFail, problems, close, done = '' }) {
	let failed = await runSteps(steps, onFail);
	await close();
	if (problems.length) {
		console.log(`FAIL console:\n  ${problems.join('\n  ')}`);
		failed++;
	}
	console.log(failed ? `${label}: FAILED` : `${label}: all ${steps.length} steps passed${done}`);
	process.exit(failed ? 1 : 0);
}
