// The one place that maps a view type to the view module drawing it: the
// registry's list, read once per page load, and each module's browser part,
// imported once from the server (same origin, so the policy's script-src
// 'self' covers it) and defining the module's custom element.
//
// What a module's element is given, as properties set before it is attached:
//   view   the saved view (module_config holds column IDs; filters and sorts
//          are the ones in effect, which the page's filter panel may change)
//   table  the table answer: its id and columns (id, effective_name, ui_type,
//          field_kind, display_format, format_config, is_primary_key, ...)
//   host   { canWrite, listRecords(params, signal), updateRecord(pk, fields),
//          openRecord(record), api(method, path, body) }: the public API of
//          this session, each call answering {ok, status, data, error}
// The page calls the element's refresh(), when it has one, after a record was
// changed in the record panel.
import { listViewModules } from '$lib/api/viewmodules.js';

let registry = null;
const imports = new Map();

/** Every registered view module, by view type; a failed read is retried next time. */
export async function viewModules() {
	if (!registry) {
		registry = listViewModules().then((r) => {
			if (!r.ok) {
				registry = null;
				return { ok: false, error: r.error.message, byType: new Map() };
			}
			const list = r.data.view_modules ?? [];
			return { ok: true, error: '', byType: new Map(list.map((m) => [m.view_type, m])) };
		});
	}
	return registry;
}

/**
 * The order modules are offered in: by label. Only where they are listed, not
 * on reading the registry: the first comparison in the browser's language
 * makes it load its collation data, tens of milliseconds before a table's
 * first rows.
 */
export const moduleOrder = (a, b) => (a.label || a.view_type).localeCompare(b.label || b.view_type);

/**
 * Loads a module's browser part and waits until its element is defined.
 * @returns {Promise<string>} the tag name to create
 */
export function loadElement(module) {
	const tag = module.frontend.view_tag;
	if (!imports.has(tag)) {
		const p = import(/* @vite-ignore */ module.frontend.entry_url).then(async () => {
			// An entry that does not define its tag would leave the view empty forever.
			await new Promise((resolve, reject) => {
				const timer = setTimeout(() => reject(new Error(`the module "${module.id}" does not define <${tag}>`)), 5000);
				customElements.whenDefined(tag).then(() => {
					clearTimeout(timer);
					resolve();
				});
			});
			return tag;
		});
		p.catch(() => imports.delete(tag));
		imports.set(tag, p);
	}
	return imports.get(tag);
}
