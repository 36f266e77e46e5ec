// The last steps of the interface's build, after `vite build`:
// - The index page gets the preload links of a table page's code and styles
//   (and the root error page's, which the router loads at every start), so
//   that a table's address fetches them with the shell's rather than after
//   the shell has started; every other page gets them into the cache early.
//   The start script waits for the first script's word before it imports
//   the interface's entries. The compressed copies of the index page are
//   written again.
// - A compressed copy that is not smaller than its file (a tiny chunk) is
//   removed: the server would send it in place of the file.
//
// usage: node finish-build.mjs OUT_DIR
import { readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const out = process.argv[2];
if (!out) {
	console.error('usage: node finish-build.mjs OUT_DIR');
	process.exit(2);
}
const generated = '.svelte-kit/generated/client-optimized/nodes';
const manifest = JSON.parse(readFileSync('.svelte-kit/output/client/.vite/manifest.json', 'utf8'));
const nodeOf = (pattern) => {
	const name = readdirSync(generated).find((n) => pattern.test(readFileSync(join(generated, n), 'utf8')));
	if (!name) throw new Error(`no route node matches ${pattern}`);
	return `${generated}/${name}`;
};
const roots = [nodeOf(/routes\/tables\/\[id\]\/\+page\.svelte/), nodeOf(/routes\/\+error\.svelte|kit\/src\/runtime\/components\/svelte-5\/error\.svelte/)];

const scripts = new Set();
const styles = new Set();
const visit = (key) => {
	const chunk = manifest[key];
	if (!chunk) throw new Error(`${key} is not in the build manifest`);
	if (scripts.has(chunk.file)) return;
	scripts.add(chunk.file);
	for (const css of chunk.css ?? []) styles.add(css);
	for (const dep of chunk.imports ?? []) visit(dep);
};
roots.forEach(visit);

const index = join(out, 'index.html');
let html = readFileSync(index, 'utf8');
const links = [
	...[...scripts].filter((f) => !html.includes(`"/${f}"`)).map((f) => `<link href="/${f}" rel="modulepreload">`),
	...[...styles].filter((f) => !html.includes(`"/${f}"`)).map((f) => `<link href="/${f}" rel="preload" as="style">`)
];
if (!html.includes('</head>')) throw new Error('the index page has no </head>');
html = html.replace('</head>', `${links.join('\n\t\t')}\n\t</head>`);
// The start script imports the entries once the first script lets it
// (app.html: after the table's first rows are drawn, or at once).
const entries = /Promise\.all\(\[(\s*import\("[^"]+"\),?)+\s*\]\)/;
if (!entries.test(html)) throw new Error('the start script of the index page does not import its entries as expected');
html = html.replace(entries, (all) => `Promise.resolve(window.__oxvaneStartGate).then(() => ${all})`);
writeFileSync(index, html);
writeFileSync(`${index}.gz`, gzipSync(html, { level: 9 }));
writeFileSync(`${index}.br`, brotliCompressSync(html, { params: { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY } }));

const visitOut = (dir) => {
	for (const name of readdirSync(dir)) {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) visitOut(path);
		else if (/\.(gz|br)$/.test(name) && statSync(path).size >= statSync(path.slice(0, -3)).size) rmSync(path);
	}
};
visitOut(out);
