// Data sources and their tables.
import { api, seg } from './core.js';

export const listDataSources = () => api('GET', '/datasources');
export const listTables = (id) => api('GET', `/datasources/${seg(id)}/tables`);
/** A server database or an existing SQLite file; stored as "pending" until synced. */
export const createDataSource = (body) => api('POST', '/datasources', body);
/** A new, empty SQLite file in the server's SQLite data directory. */
export const createSQLiteFile = (name, filename) => api('POST', '/datasources/sqlite', { name, filename });
export const syncDataSource = (id) => api('POST', `/datasources/${seg(id)}/sync`);
export const deleteDataSource = (id) => api('DELETE', `/datasources/${seg(id)}`);
/** body: {schema_name?, table_name, columns: [{name, ui_type}]}; the server adds the key column. */
export const createTable = (id, body) => api('POST', `/datasources/${seg(id)}/tables`, body);
