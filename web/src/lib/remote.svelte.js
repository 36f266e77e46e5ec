// The remote instance this browser works against, if any: while one is
// selected, every API call but the account's own is answered there.
import { activeRemote, selectConnection } from '$lib/api/remote.js';

export const remote = $state({
	/** @type {{id: string, name: string, url: string} | null} */ connection: null,
	error: ''
});

export async function refreshRemote() {
	const r = await activeRemote();
	remote.connection = r.ok ? r.data.connection : null;
}

/** Selects a connection (or "" for this instance) and reports the refusal's message, if any. */
export async function chooseRemote(/** @type {string} */ id) {
	const r = await selectConnection(id);
	if (!r.ok) return r.error.message;
	await refreshRemote();
	return '';
}
