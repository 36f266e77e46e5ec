import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// The modules a table's address runs before its first rows: the router, the
// root layout and error page, and the table page with everything they import
// (not what they import on first use). The build puts them into one chunk, so
// that the page starts from a handful of files rather than dozens: on a busy
// machine each file costs the browser's main thread a request and a module of
// its own before the first rows can be drawn. The other screens keep a chunk
// of their own each.
const START_ROOTS = [
	/\/@sveltejs\/kit\/src\/runtime\/client\/entry\.js$/,
	/\/src\/routes\/\+layout\.(svelte|js)$/,
	/\/src\/routes\/\+error\.svelte$/,
	/\/src\/routes\/tables\/\[id\]\/\+page\.(svelte|js)$/
];

/** The static imports of the start roots, all the way down. */
function startModules(getModuleInfo, ids) {
	const seen = new Set();
	const visit = (id) => {
		if (seen.has(id)) return;
		const info = getModuleInfo(id);
		if (!info) return;
		seen.add(id);
		for (const next of info.importedIds) visit(next);
	};
	for (const id of ids) if (START_ROOTS.some((root) => root.test(id))) visit(id);
	return seen;
}

/** Puts the start modules of the browser's build into the chunk "start". */
function startChunk() {
	let ssr = false;
	let start = null;
	return {
		name: 'oxvane-start-chunk',
		apply: 'build',
		configResolved(config) {
			ssr = !!config.build.ssr;
		},
		buildStart() {
			start = null;
		},
		outputOptions(options) {
			if (ssr) return null;
			return {
				...options,
				manualChunks(id, { getModuleInfo, getModuleIds }) {
					start ??= startModules(getModuleInfo, [...getModuleIds()]);
					return start.has(id) ? 'start' : undefined;
				}
			};
		}
	};
}

export default defineConfig({
	plugins: [sveltekit(), startChunk()],
	build: {
		// Keep the embedded tree small: the server carries it in its executable.
		sourcemap: false,
		reportCompressedSize: false
	},
	server: {
		// `npm run dev` talks to a server started separately on its default port.
		proxy: { '/api': 'http://127.0.0.1:8080' }
	}
});
