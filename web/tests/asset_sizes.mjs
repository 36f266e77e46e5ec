// Prints the gzipped sizes of a built interface (see bench/web_assets.sh).
// usage: node asset_sizes.mjs DIST_DIR
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2];
if (!dist) {
	console.error('usage: node asset_sizes.mjs DIST_DIR');
	process.exit(2);
}
const files = [];
const visit = (p) => {
	if (statSync(p).isDirectory()) return readdirSync(p).forEach((n) => visit(join(p, n)));
	const bytes = readFileSync(p);
	files.push({ path: relative(dist, p), raw: bytes.length, gz: gzipSync(bytes, { level: 9 }).length, text: /\.(js|css)$/.test(p) ? bytes.toString('utf8') : '' });
};
visit(dist);
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const code = files.filter((f) => /\.(js|css|html)$/.test(f.path));
const sum = (list) => list.reduce((a, f) => a + f.gz, 0);
// What the start page pulls in: the entry scripts and the root layout's node.
const first = code.filter((f) => /entry\/|nodes\/0\.|nodes\/1\./.test(f.path) || f.path === 'index.html');
console.log(`total ${kb(sum(files))} gzipped; scripts, styles and pages ${kb(sum(code))}; entry and layout ${kb(sum(first))}`);
for (const f of code.filter((x) => x.gz >= 2048).sort((a, b) => b.gz - a.gz)) {
	// Screens name themselves in their page title; the editor by its token classes.
	const marks = [...new Set([...f.text.matchAll(/([A-Z][A-Za-z ]+) · Oxvane/g)].map((m) => m[1]))];
	if (f.text.includes('class="tok-')) marks.push('code editor');
	console.log(`  ${kb(f.gz).padStart(8)}  ${f.path}${marks.length ? `  (${marks.join(', ')})` : ''}`);
}
