// Measures the grid in Chromium against the real server with a 100,000-row
// SQLite table: time to the first painted grid cell after navigation, the
// frame rate while scrolling and the rows still blank while flinging, a filter
// on an indexed column, a cold load of a table's address in a fresh browser
// profile (with what a visit before kept in the browser's storage, and on a
// first visit without it), and the size of the built assets. Beside each,
// what the same browser does without the interface: a blank page of the same
// origin that fetch()es the first page of records into a plain HTML table,
// and a static table of 3,000 rows scrolled at the same speeds; the ratios of
// the two are printed last. Those pages carry the headers of the server's pages (but the
// content security policy), and every page's first cell is timed by one
// watcher. The grid is opened once beforehand, as by a person who has seen
// the table before. Prints one line per figure; asserts nothing (the figures go
// into reports).
//
// usage: node perf.mjs SERVER_BINARY DIST_DIR
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { addSQLiteSource, launchBrowser, makeShopDb, setupAdmin, sqlite, startServer } from './harness.mjs';

const [binary, dist] = process.argv.slice(2).map((p) => resolve(p));
if (!binary || !dist) {
	console.error('usage: node perf.mjs SERVER_BINARY DIST_DIR');
	process.exit(2);
}
const ROWS = 100000;
const RUNS = 5;

function assetSizes(dir) {
	let raw = 0;
	let gz = 0;
	let code = 0;
	const visit = (p) => {
		if (statSync(p).isDirectory()) return readdirSync(p).forEach((n) => visit(join(p, n)));
		// The compressed copies are counted as what goes over the wire below.
		if (/\.(gz|br)$/.test(p)) return;
		const bytes = readFileSync(p);
		const z = gzipSync(bytes, { level: 9 }).length;
		raw += bytes.length;
		gz += z;
		if (/\.(js|css|html)$/.test(p)) code += z;
	};
	visit(dir);
	return { raw, gz, code };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The pages without the interface are served by the browser itself, at
// addresses of the server's origin that the server does not know; their
// fetch() goes to the real server with the session like the grid's.
const PLAIN = '/__bench/plain-table';
const STATIC = '/__bench/static-table';

/** A blank page that reads the first page of records and writes a plain table. */
const plainPage = (recordsURL) => `<!doctype html><meta charset="utf-8"><title>plain</title><table id="t"></table><script>
fetch(${JSON.stringify(recordsURL)}, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
	.then((r) => r.json())
	.then((d) => {
		const cols = Object.keys(d.records[0] ?? {}).filter((c) => !c.startsWith('_'));
		const esc = (v) => String(v ?? '').replace(/[&<]/g, (c) => (c === '&' ? '&amp;' : '&lt;'));
		let html = '<tr>' + cols.map((c) => '<th>' + esc(c) + '</th>').join('') + '</tr>';
		for (const rec of d.records) html += '<tr>' + cols.map((c) => '<td>' + esc(rec[c]) + '</td>').join('') + '</tr>';
		document.getElementById('t').innerHTML = html;
	});
</script>`;

/**
 * The first cell with text entering the document, as the page's own clock
 * sees it from navigation start: a grid cell, or a cell of the plain page's
 * table. Both pages are timed by this one watcher, then to the next frame.
 */
const watchFirstCell = (context) =>
	context.addInitScript(() => {
		new MutationObserver((_, obs) => {
			const cell = document.querySelector('[role=gridcell], #t td');
			if (cell && cell.textContent.trim() !== '') {
				window.__firstCell = performance.now();
				obs.disconnect();
			}
		}).observe(document, { childList: true, subtree: true, characterData: true });
	});

/** The frame of the first cell, after the page's load. */
async function firstCellFrame(p) {
	await p.waitForFunction(() => window.__firstCell !== undefined);
	return p.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(window.__firstCell))));
}

/** A static table of 3,000 rows in a scrolling box the size of the grid's. */
function staticPage() {
	let rows = '';
	for (let i = 1; i <= 3000; i++) rows += `<tr><td>${i}</td><td>Row ${i}</td><td>${i % 1000}</td><td>${(i / 7).toFixed(6)}</td><td>${(i * 2654435761 >>> 0).toString(16).toUpperCase()}</td></tr>`;
	return `<!doctype html><meta charset="utf-8"><title>static</title><style>
body { margin: 0; } #box { height: 860px; overflow: auto; } table { border-collapse: collapse; }
td { height: 31px; border: 1px solid #ddd; padding: 0 8px; white-space: nowrap; font: 14px sans-serif; }
</style><div id="box"><table>${rows}</table></div>`;
}

// The headers the server sends with its pages, which a page of the same
// origin carries: the opener policy, for one, puts a page opened from a blank
// tab into a browser process of its own. The content security policy is left
// out, as it would refuse the pages' own inline scripts.
let pageHeaders = {};
async function readPageHeaders(url) {
	const r = await fetch(url);
	pageHeaders = {};
	for (const [name, value] of r.headers) {
		if (/^(cross-origin-|x-frame-options$|x-content-type-options$|referrer-policy$|permissions-policy$)/.test(name)) pageHeaders[name] = value;
	}
}

/** Answers the two pages in this browser context. */
async function servePlainPages(context, recordsURL) {
	const answer = (body) => (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', headers: pageHeaders, body });
	await context.route(`**${PLAIN}`, answer(plainPage(recordsURL)));
	await context.route(`**${STATIC}`, answer(staticPage()));
}

/** Scrolls `selector` by `step` px per frame for three seconds; the frame rate. */
const scrollFor = (page, selector, step) =>
	page.evaluate(
		([selector, step]) =>
			new Promise((done) => {
				const box = document.querySelector(selector);
				box.scrollTop = 0;
				let frames = 0;
				const start = performance.now();
				const tick = (now) => {
					frames++;
					box.scrollTop += step;
					if (now - start < 3000) requestAnimationFrame(tick);
					else done({ fps: (frames * 1000) / (now - start) });
				};
				requestAnimationFrame(tick);
			}),
		[selector, step]
	);

const server = await startServer(binary);
const browser = await launchBrowser();
try {
	const db = join(server.dir, 'perf.db');
	makeShopDb(db, ROWS);
	sqlite(db, 'CREATE INDEX big_amount ON big(amount);');
	const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
	const page = await context.newPage();
	await setupAdmin(page, server.url, 'perf@example.com', 'perf password 123');
	await addSQLiteSource(page, server.url, 'Perf', db);
	const href = await page.getByRole('navigation').getByRole('link', { name: 'big', exact: true }).getAttribute('href');
	// The grid's first request: its first page in the order of the key.
	const recordsURL = `/api/v1/tables/${href.split('/').pop()}/records?limit=200&offset=0&sort=id`;
	await readPageHeaders(server.url + href);
	console.log(`headers of the server's pages given to the pages without the interface: ${Object.keys(pageHeaders).join(', ')}`);
	await servePlainPages(context, recordsURL);
	const gridFps = {};

	// A person who opened the table before: the browser keeps what its first
	// paint looked like, as it does after any visit.
	{
		const p = await context.newPage();
		await p.goto(server.url + href);
		await p.waitForFunction((id) => localStorage.getItem(`oxvane-start-plan-${id}`) !== null, href.split('/').pop());
		await p.close();
	}

	// The plain page first, in the same warm browser.
	await watchFirstCell(context);
	const plainPaints = [];
	for (let i = 0; i < RUNS; i++) {
		const p = await context.newPage();
		await p.goto(server.url + PLAIN);
		plainPaints.push(await firstCellFrame(p));
		await p.close();
	}
	console.log(`plain page: first page fetched into an HTML table: median ${median(plainPaints).toFixed(0)} ms after navigation start (runs: ${plainPaints.map((x) => x.toFixed(0)).join(', ')})`);
	const staticFps = {};
	{
		const p = await context.newPage();
		await p.goto(server.url + STATIC);
		for (const step of [32, 150]) {
			staticFps[step] = await scrollFor(p, '#box', step);
			console.log(`static 3,000-row table, scroll ${step} px per frame: ${staticFps[step].fps.toFixed(1)} frames/s`);
		}
		await p.close();
	}

	const paints = [];
	const fcps = [];
	for (let i = 0; i < RUNS; i++) {
		const p = await context.newPage();
		await p.goto(server.url + href);
		paints.push(await firstCellFrame(p));
		fcps.push(await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
		if (i === RUNS - 1) {
			// Where the time to the first cell went: each request of the page.
			const timeline = await p.evaluate(() => {
				const line = (from, to, what) => `${from.toFixed(0).padStart(5)}–${to.toFixed(0).padStart(5)} ms ${what}`;
				const nav = performance.getEntriesByType('navigation')[0];
				return [
					line(nav.requestStart, nav.responseEnd, `the page (first byte at ${nav.responseStart.toFixed(0)} ms, parsed at ${nav.domInteractive.toFixed(0)} ms)`),
					...performance.getEntriesByType('resource').map((e) => line(e.startTime, e.responseEnd, e.name.replace(location.origin, '').slice(0, 90)))
				];
			});
			console.log(`requests of the last load:\n  ${timeline.join('\n  ')}`);
		}
		if (i < RUNS - 1) await p.close();
		else {
			// Scrolling at a steady speed for three seconds each: one row per frame
			// (about 1,900 px/s, a brisk wheel) and twenty rows per frame (a flung
			// scroll bar).
			for (const step of [32, 150, 640]) {
				const fps = await p.evaluate(
					(step) =>
						new Promise((done) => {
							const grid = document.querySelector('[role=grid]');
							grid.scrollTop = 0;
							let frames = 0;
							let worst = 0;
							let last = performance.now();
							const start = last;
							// Rows in view whose record has not arrived, as painted each frame.
							let blankFrames = 0;
							let blankRows = 0;
							const view = grid.getBoundingClientRect();
							const tick = (now) => {
								frames++;
								worst = Math.max(worst, now - last);
								last = now;
								let blank = 0;
								for (const ph of grid.querySelectorAll('.rows .placeholder')) {
									const b = ph.getBoundingClientRect();
									if (b.bottom > view.top + 36 && b.top < view.bottom - 32) blank++;
								}
								if (blank) blankFrames++;
								blankRows = Math.max(blankRows, blank);
								grid.scrollTop += step;
								if (now - start < 3000) requestAnimationFrame(tick);
								else done({ fps: (frames * 1000) / (now - start), worst, rows: Math.round(grid.scrollTop / 32), blankFrames, blankRows, frames });
							};
							requestAnimationFrame(tick);
						}),
					step
				);
				gridFps[step] = fps;
				console.log(
					`scroll ${step} px (${(step / 32).toFixed(1)} rows) per frame: ${fps.fps.toFixed(1)} frames/s (longest frame ${fps.worst.toFixed(1)} ms, ${fps.rows} rows passed); ` +
						`frames with blank cells in view: ${fps.blankFrames} of ${fps.frames} (at most ${fps.blankRows} cells)`
				);
			}
			const domRows = await p.locator('[role=row]').count();
			console.log(`rows in the document while scrolling 100,000: ${domRows}`);

			// A filter on the indexed column, from the click on "Apply filter" to
			// the count of the filtered rows on screen.
			await p.evaluate(() => (document.querySelector('[role=grid]').scrollTop = 0));
			await p.getByRole('button', { name: /^Filter/ }).click();
			const form = p.getByRole('form', { name: 'Filter' });
			await form.getByRole('button', { name: 'Add condition' }).click();
			await form.getByLabel('Filter column').selectOption('amount');
			const filters = [];
			for (const value of [500, 7, 999, 123, 42]) {
				await form.getByLabel('Filter value').fill(String(value));
				const want = sqlite(db, `SELECT COUNT(*) FROM big WHERE amount = ${value}`);
				const ms = await p.evaluate(
					(want) =>
						new Promise((done) => {
							const button = [...document.querySelectorAll('form[aria-label=Filter] button')].find((b) => b.textContent === 'Apply filter');
							const t0 = performance.now();
							const check = () => {
								const cell = document.querySelector('#cell-0-0');
								if (document.querySelector('.foot .gutter')?.textContent === want && cell && !cell.querySelector('.placeholder')) done(performance.now() - t0);
								else requestAnimationFrame(check);
							};
							button.click();
							requestAnimationFrame(check);
						}),
					want
				);
				filters.push(ms);
			}
			console.log(`filter on an indexed column of 100,000 rows applied: median ${median(filters).toFixed(0)} ms (runs: ${filters.map((x) => x.toFixed(0)).join(', ')})`);
		}
	}
	console.log(`first grid cell painted: median ${median(paints).toFixed(0)} ms after navigation start (runs: ${paints.map((x) => x.toFixed(0)).join(', ')})`);
	console.log(`first contentful paint: median ${median(fcps).toFixed(0)} ms`);
	// The machine's speed at the time, for reading the figures above: the same
	// loop takes about 30 ms on an idle core of a current desktop.
	const loop = await page.evaluate(() => {
		const t = performance.now();
		let x = 0;
		for (let i = 0; i < 3e7; i++) x += i;
		return [performance.now() - t, x];
	});
	console.log(`calibration: 3e7 additions in the page took ${loop[0].toFixed(0)} ms`);

	// A cold load: a fresh profile (nothing cached) with the session, straight
	// to the table's address, until its first cell is painted.
	const session = await context.storageState();
	const colds = [];
	let transfer = 0;
	for (let i = 0; i < RUNS; i++) {
		const cold = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: session });
		await watchFirstCell(cold);
		const p = await cold.newPage();
		await p.goto(server.url + href);
		colds.push(await firstCellFrame(p));
		transfer = await p.evaluate(() =>
			performance
				.getEntriesByType('resource')
				.concat(performance.getEntriesByType('navigation'))
				.filter((e) => !e.name.includes('/api/'))
				.reduce((a, e) => a + e.transferSize, 0)
		);
		await cold.close();
	}
	console.log(`cold load of a table's address: median ${median(colds).toFixed(0)} ms to the first painted cell (runs: ${colds.map((x) => x.toFixed(0)).join(', ')}); ${(transfer / 1024).toFixed(1)} KB of page and assets over the wire`);
	// The same, for a person who never opened the table in this browser: the
	// session only, no plan of the first paint and no first page to ask again.
	const firstVisits = [];
	for (let i = 0; i < RUNS; i++) {
		const cold = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: { cookies: session.cookies, origins: [] } });
		await watchFirstCell(cold);
		const p = await cold.newPage();
		await p.goto(server.url + href);
		firstVisits.push(await firstCellFrame(p));
		await cold.close();
	}
	console.log(`cold load of a table's address on a first visit: median ${median(firstVisits).toFixed(0)} ms to the first painted cell (runs: ${firstVisits.map((x) => x.toFixed(0)).join(', ')})`);
	const plainColds = [];
	for (let i = 0; i < RUNS; i++) {
		const cold = await browser.newContext({ viewport: { width: 1400, height: 900 }, storageState: session });
		await servePlainPages(cold, recordsURL);
		await watchFirstCell(cold);
		const p = await cold.newPage();
		await p.goto(server.url + PLAIN);
		plainColds.push(await firstCellFrame(p));
		await cold.close();
	}
	console.log(`cold load of the plain page: median ${median(plainColds).toFixed(0)} ms to its table (runs: ${plainColds.map((x) => x.toFixed(0)).join(', ')})`);
	console.log('ratios, grid to the page without the interface (in this one run):');
	console.log(`  first cells: ${(median(paints) / median(plainPaints)).toFixed(2)}x the plain page's time (target: at most 2)`);
	console.log(`  cold load: ${(median(colds) / median(plainColds)).toFixed(2)}x the plain page's cold load (target: at most 2)`);
	console.log(`  cold load on a first visit: ${(median(firstVisits) / median(plainColds)).toFixed(2)}x the plain page's cold load (target: at most 2)`);
	for (const step of [32, 150]) {
		console.log(
			`  scrolling 100,000 rows at ${step} px per frame: ${(gridFps[step].fps / staticFps[step].fps).toFixed(2)}x the static table's frame rate (target: at least 0.9); ` +
				`${gridFps[step].blankFrames} frames with blank rows in view`
		);
	}
	const s = assetSizes(dist);
	console.log(`assets: ${(s.raw / 1024).toFixed(1)} KB raw, ${(s.gz / 1024).toFixed(1)} KB gzipped in total, ${(s.code / 1024).toFixed(1)} KB of it scripts, styles and the page`);
} finally {
	await browser.close();
	await server.stop();
}
