// Remote instances: stored connections, their status, and the one this
// browser works against.
import { api, seg } from './core.js';

export const activeRemote = () => api('GET', '/remote/active');
export const listConnections = () => api('GET', '/remote/connections');
/** body: {name, url, token} */
export const createConnection = (body) => api('POST', '/remote/connections', body);
/** Only the keys given change; a blank token keeps the stored one. */
export const updateConnection = (id, body) => api('PATCH', `/remote/connections/${seg(id)}`, body);
export const deleteConnection = (id) => api('DELETE', `/remote/connections/${seg(id)}`);
/** {ok, error_code, message, version, admin_enabled, versions_match}; a failed check is still a success. */
export const connectionStatus = (id) => api('GET', `/remote/connections/${seg(id)}/status`);
/** id "" returns to this instance. */
export const selectConnection = (id) => api('POST', '/remote/select', { id });
