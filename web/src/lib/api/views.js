// Saved views of a table.
import { api, seg } from './core.js';

export const listViews = (tableId) => api('GET', `/tables/${seg(tableId)}/views`);
export const createView = (tableId, body) => api('POST', `/tables/${seg(tableId)}/views`, body);
export const updateView = (id, body) => api('PATCH', `/views/${seg(id)}`, body);
export const deleteView = (id) => api('DELETE', `/views/${seg(id)}`);
