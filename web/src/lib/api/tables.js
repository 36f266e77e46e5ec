// One table: its structure and its records.
import { api, fileURL, query, seg } from './core.js';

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
	const params = {
		limit: p.limit,
		offset: p.offset,
		sort: p.sort?.length ? p.sort.join(',') : undefined,
		where: p.where ? JSON.stringify(p.where) : undefined,
		group_by: p.groupBy?.length ? p.groupBy.join(',') : undefined,
		summary: p.summary && Object.keys(p.summary).length ? JSON.stringify(p.summary) : undefined,
		fields: p.fields?.length ? p.fields.join(',') : undefined,
		view: p.view
	};
	const fetcher = signal ? (url, init) => fetch(url, { ...init, signal }) : undefined;
	return api('GET', `${t(id)}/records${query(params)}`, undefined, fetcher);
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
export function uploadAttachment(id, pk, columnId, file) {
	const form = new FormData();
	form.append('file', file, file.name);
	return api('POST', cell(id, pk, columnId), form);
}
export const removeAttachment = (id, pk, columnId, fileId) =>
	api('DELETE', `${cell(id, pk, columnId)}/${seg(fileId)}`);
export const attachmentURL = (id, pk, columnId, fileId) => fileURL(`${cell(id, pk, columnId)}/${seg(fileId)}`);
export const thumbnailURL = (id, pk, columnId, fileId) =>
	fileURL(`${cell(id, pk, columnId)}/${seg(fileId)}/thumbnail`);
