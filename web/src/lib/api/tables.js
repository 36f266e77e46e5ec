// One table: its structure and its records.
import { api, fileForm, fileURL, query, seg } from './core.js';
import { stringifyJSON } from './json.js';

const t = (id) => `/tables/${seg(id)}`;

export const getTable = (id) => api('GET', t(id));

/**
 * One page of records. `where` and `summary` are objects and travel as JSON;
 * `sort` and `groupBy` are lists of effective names ("-name" descending).
 * @param {string} id
 * @param {{limit?: number, offset?: number, sort?: string[], where?: object | null,
 *   groupBy?: string[], summary?: Record<string, string>, fields?: string[], view?: string}} p
 * @param {AbortSignal} [signal]
 */
export function listRecords(id, p, signal) {
	const fetcher = signal ? (url, init) => fetch(url, { ...init, signal }) : undefined;
	return api('GET', recordsPath(id, p), undefined, fetcher);
}

/** The path below /api/v1 that `listRecords` reads. */
export function recordsPath(id, p) {
	const params = {
		limit: p.limit,
		offset: p.offset,
		sort: p.sort?.length ? p.sort.join(',') : undefined,
		where: p.where ? stringifyJSON(p.where) : undefined,
		group_by: p.groupBy?.length ? p.groupBy.join(',') : undefined,
		summary: p.summary && Object.keys(p.summary).length ? stringifyJSON(p.summary) : undefined,
		fields: p.fields?.length ? p.fields.join(',') : undefined,
		view: p.view
	};
	return `${t(id)}/records${query(params)}`;
}

export const getRecord = (id, pk) => api('GET', `${t(id)}/records/${seg(pk)}`);
export const createRecord = (id, fields) => api('POST', `${t(id)}/records`, fields);
export const updateRecord = (id, pk, fields) => api('PATCH', `${t(id)}/records/${seg(pk)}`, fields);
export const deleteRecord = (id, pk) => api('DELETE', `${t(id)}/records/${seg(pk)}`);

export const addLink = (id, pk, columnId, targetId) =>
	api('POST', `${t(id)}/records/${seg(pk)}/links/${seg(columnId)}`, { target_id: targetId });
export const removeLink = (id, pk, columnId, targetId) =>
	api('DELETE', `${t(id)}/records/${seg(pk)}/links/${seg(columnId)}/${seg(targetId)}`);

/** The column whose value labels this table's records elsewhere (foreign keys, links). */
export const setDisplayColumn = (id, column_id) => api('PUT', `${t(id)}/display-column`, { column_id });
export const addColumn = (id, body) => api('POST', `${t(id)}/columns`, body);
export const dropColumn = (id, columnId) => api('DELETE', `${t(id)}/columns/${seg(columnId)}`);
export const setDisplayName = (id, columnId, display_name) =>
	api('PUT', `${t(id)}/columns/${seg(columnId)}/display-name`, { display_name });
export const setUIType = (id, columnId, ui_type) =>
	api('PUT', `${t(id)}/columns/${seg(columnId)}/ui-type`, { ui_type });
export const setFormat = (id, columnId, display_format, format_config) =>
	api('PUT', `${t(id)}/columns/${seg(columnId)}/format`, { display_format, format_config });

/**
 * A computed or structural column. `kind` is one of formula, lookup, rollup,
 * child-records, links, auto-number, attachment; the body carries that kind's fields.
 */
export const addKindColumn = (id, kind, body) => api('POST', `${t(id)}/columns/${seg(kind)}`, body);

const cell = (id, pk, columnId) => `${t(id)}/records/${seg(pk)}/attachments/${seg(columnId)}`;
/** Stores `file` in a record's attachment cell. */
export const uploadAttachment = (id, pk, columnId, file) => api('POST', cell(id, pk, columnId), fileForm(file));
export const removeAttachment = (id, pk, columnId, fileId) =>
	api('DELETE', `${cell(id, pk, columnId)}/${seg(fileId)}`);
export const attachmentURL = (id, pk, columnId, fileId) => fileURL(`${cell(id, pk, columnId)}/${seg(fileId)}`);
export const thumbnailURL = (id, pk, columnId, fileId) =>
	fileURL(`${cell(id, pk, columnId)}/${seg(fileId)}/thumbnail`);

// The grid's further calls: pickers, definitions of computed columns, and the
// CSV file of a view going out (CSV coming in: transfer.js).

/** Up to 50 distinct values of a physical text column, for filter suggestions. */
export const distinctValues = (id, columnId) => api('GET', `${t(id)}/columns/${seg(columnId)}/distinct-values`);

/** The server's look at an unsaved formula: {error, names, rows} (the add route's refusal or null, the names its program uses, its values on the first records). */
export const previewFormula = (id, expression) => api('POST', `${t(id)}/columns/formula/preview`, { expression });
export const updateFormula = (id, columnId, expression) =>
	api('PUT', `${t(id)}/columns/${seg(columnId)}/formula`, { expression });
/** body: {fk_column_id, target_column_id} */
export const updateLookup = (id, columnId, body) => api('PUT', `${t(id)}/columns/${seg(columnId)}/lookup`, body);
/** body: {child_fk_column_id, target_column_id, aggregate_fn} */
export const updateRollup = (id, columnId, body) => api('PUT', `${t(id)}/columns/${seg(columnId)}/rollup`, body);
/** body: {child_fk_column_id, column_ids} */
export const updateChildRecords = (id, columnId, body) =>
	api('PUT', `${t(id)}/columns/${seg(columnId)}/child-records`, body);

/**
 * The address of the CSV file of a table's records, as a saved view and the
 * given filter, order and grouping show them.
 * @param {string} id
 * @param {{view?: string, sort?: string[], where?: object | null, groupBy?: string[]}} p
 */
export function recordsExportURL(id, p) {
	// Given even when empty, so that the view's own filter or order does not
	// come back in place of one that was cleared.
	const q = new URLSearchParams();
	if (p.view) q.set('view', p.view);
	q.set('sort', (p.sort ?? []).join(','));
	q.set('where', p.where ? stringifyJSON(p.where) : '');
	q.set('group_by', (p.groupBy ?? []).join(','));
	return fileURL(`${t(id)}/records/export?${q}`);
}
