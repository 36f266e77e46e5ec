// Scripts, the record hooks and custom endpoints bound to them, and test runs.
import { api, seg } from './core.js';

const BASE = '/scripts-admin';

export const listScripts = () => api('GET', BASE);
/** body: {name, code, enabled}; an update replaces all three, and with the
 * script's `version` it is refused (412) when someone saved the script since. */
export const createScript = (body) => api('POST', BASE, body);
export const updateScript = (id, body) => api('PATCH', `${BASE}/${seg(id)}`, body);
/** Deletes the script with its endpoints and hooks. */
export const deleteScript = (id) => api('DELETE', `${BASE}/${seg(id)}`);
/** Runs `code` at once without storing it: {logs, return_value, response, error}. */
export const testRun = (code) => api('POST', `${BASE}/run`, { code });

export const listEndpoints = () => api('GET', `${BASE}/endpoints`);
/** body: {method, path_pattern, script_id, auth_mode: "public" | "authenticated"} */
export const createEndpoint = (body) => api('POST', `${BASE}/endpoints`, body);
export const updateEndpoint = (id, body) => api('PATCH', `${BASE}/endpoints/${seg(id)}`, body);
export const deleteEndpoint = (id) => api('DELETE', `${BASE}/endpoints/${seg(id)}`);

export const listHooks = () => api('GET', `${BASE}/hooks`);
/** body: {event_name, meta_table_id (null: every table), script_id, position} */
export const createHook = (body) => api('POST', `${BASE}/hooks`, body);
export const updateHook = (id, body) => api('PATCH', `${BASE}/hooks/${seg(id)}`, body);
export const deleteHook = (id) => api('DELETE', `${BASE}/hooks/${seg(id)}`);
