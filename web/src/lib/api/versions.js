// Objects an editor sends back whole (a group's members, a webhook, a script,
// a custom endpoint, a hook binding, a document template, a user's e-mail and role)
// carry the `version` they were read at; the server refuses the write with 412
// when someone else saved the object meanwhile, so nobody's change is
// overwritten unseen. These helpers name what that other change was.

/** Whether a result is that refusal. */
export const isStale = (/** @type {{ ok: boolean, status: number }} */ r) => !r.ok && r.status === 412;

/**
 * The labels of the fields whose values differ between the copy an editor
 * started from and the object as saved now.
 * @param {Record<string, unknown> | null | undefined} before
 * @param {Record<string, unknown> | null | undefined} after
 * @param {Record<string, string>} labels field name -> label
 */
export function changedFields(before, after, labels) {
	return Object.entries(labels)
		.filter(([key]) => JSON.stringify(before?.[key] ?? null) !== JSON.stringify(after?.[key] ?? null))
		.map(([, label]) => label);
}

/**
 * The sentence an editor shows after the refusal.
 * @param {string} what "The script Nightly"
 * @param {string[]} changes what the other change was ("the code", "added a@x.org")
 * @param {string} next what the editor now shows and what the user may do
 */
export function staleNotice(what, changes, next) {
	const detail = changes.length ? `: ${changes.join('; ')}` : '';
	return `${what} was changed by someone else while you edited it${detail}. ${next}`;
}

/**
 * What every editor does after that refusal: reload, find the object as
 * saved now, and word what the other change was.
 * @template T
 * @param {object} o
 * @param {Record<string, unknown>} o.before the copy the editor sent its change from
 * @param {() => Promise<T | null | undefined>} o.reread reloads and answers the saved object (nothing when it was deleted)
 * @param {Record<string, string>} o.labels field name -> label, the fields the editor shows
 * @param {(saved: T) => string} o.what names the object ("The endpoint GET /orders")
 * @param {string} o.next what the editor now shows and what the user may do
 * @param {string} o.gone the sentence when the object was deleted meanwhile
 * @returns {Promise<{ saved: T | null, message: string }>}
 */
export async function reloadAfterStale({ before, reread, labels, what, next, gone }) {
	const saved = (await reread()) ?? null;
	if (!saved) return { saved, message: gone };
	return { saved, message: staleNotice(what(saved), changedFields(before, /** @type {any} */ (saved), labels), next) };
}
