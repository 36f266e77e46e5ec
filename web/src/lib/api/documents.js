// Document templates (administrators only).
import { api, fetchFile, query, seg } from './core.js';

const BASE = '/document-templates-admin';

/** Every template, or those of one table. */
export const listDocumentTemplates = (tableId) => api('GET', `${BASE}${query({ table_id: tableId })}`);
/** One template with its `content`. */
export const getDocumentTemplate = (id) => api('GET', `${BASE}/${seg(id)}`);
/** body: {name, table_id, is_public, content}; an update replaces all four. */
export const createDocumentTemplate = (body) => api('POST', BASE, body);
export const updateDocumentTemplate = (id, body) => api('PATCH', `${BASE}/${seg(id)}`, body);
export const deleteDocumentTemplate = (id) => api('DELETE', `${BASE}/${seg(id)}`);
/** The stored template filled with one record, as "pdf", "png" or "jpeg". */
export const renderDocument = (id, rowId, format) =>
	fetchFile('POST', `${BASE}/${seg(id)}/generate${query({ row_id: rowId, format })}`);
