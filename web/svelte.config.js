import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import adapter from '@sveltejs/adapter-static';

// The output goes where the server build wants it (a directory of its own build
// tree), or to build/ for a plain `npm run build`.
const out = process.env.OXVANE_WEB_OUT || 'build';

// The version name ends up in _app/version.json and in the start script. It is a
// digest of the inputs rather than the default build timestamp, so that the same
// sources always give byte-identical output (and the same inline-script hash).
function inputDigest() {
	const hash = createHash('sha256');
	const visit = (path) => {
		if (statSync(path).isDirectory()) {
			for (const name of readdirSync(path).sort()) visit(join(path, name));
		} else {
			hash.update(path.replaceAll('\\', '/')).update('\0').update(readFileSync(path)).update('\0');
		}
	};
	for (const path of ['src', 'static', 'package-lock.json', 'svelte.config.js', 'vite.config.js']) {
		visit(path);
	}
	return hash.digest('hex').slice(0, 16);
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		adapter: adapter({
			pages: out,
			assets: out,
			fallback: 'index.html',
			precompress: true,
			strict: true
		}),
		// The index page is served for every client-side route, at any depth, so
		// asset URLs must not be relative to the page.
		paths: { relative: false },
		// A chunk per screen: a page's first paint evaluates the shell and that
		// page's own code, not every tool screen and editor. The index page
		// preloads the shell's chunks; the page's come with its route.
		output: { bundleStrategy: 'split' },
		version: { name: inputDigest() }
	}
};

export default config;
