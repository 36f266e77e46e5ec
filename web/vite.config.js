import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
	plugins: [sveltekit()],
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
