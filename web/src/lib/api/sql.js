// The SQL editor and its saved snippets, per data source.
import { api, seg } from './core.js';

const ds = (id) => `/datasources/${seg(id)}`;

/** One statement: {type: "rows", columns, rows, truncated} or {type: "exec", rows_affected}. */
export const runSQL = (id, sql) => api('POST', `${ds(id)}/sql`, { sql });

export const listSnippets = (id) => api('GET', `${ds(id)}/sql-snippets`);
export const createSnippet = (id, name, sql) => api('POST', `${ds(id)}/sql-snippets`, { name, sql });
export const updateSnippet = (id, snippetId, name, sql) => api('PATCH', `${ds(id)}/sql-snippets/${seg(snippetId)}`, { name, sql });
export const deleteSnippet = (id, snippetId) => api('DELETE', `${ds(id)}/sql-snippets/${seg(snippetId)}`);
