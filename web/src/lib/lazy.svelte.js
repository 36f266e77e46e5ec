// A component whose code comes with its first use rather than with the page:
// panels and editors a page's first paint does not need.

/**
 * @param {() => Promise<{default: any}>} load the component's dynamic import
 * @returns {{readonly component: any, preload: () => Promise<unknown>}} `component` is null until its code is in; reading it starts the load
 */
export function lazyComponent(load) {
	const box = $state({ component: null });
	/** @type {Promise<unknown> | null} */
	let started = null;
	const preload = () => {
		started ??= load().then(
			(m) => (box.component = m.default),
			(e) => {
				// A chunk that could not be fetched (a new version was installed
				// meanwhile, the network dropped) is asked for again next time.
				started = null;
				console.error(e);
			}
		);
		return started;
	};
	return {
		get component() {
			if (!box.component) preload();
			return box.component;
		},
		preload
	};
}
