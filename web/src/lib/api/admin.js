// Administration: users, groups, table permissions, security settings, the
// audit log.
import { api, query, seg } from './core.js';

export const listUsers = () => api('GET', '/auth/users');
export const createUser = (email, password, role) => api('POST', '/auth/users', { email, password, role });
export const updateUser = (id, body) => api('PATCH', `/auth/users/${seg(id)}`, body);
export const deleteUser = (id) => api('DELETE', `/auth/users/${seg(id)}`);
/** `current_password` only when changing one's own password. */
export const changePassword = (id, body) => api('POST', `/auth/users/${seg(id)}/password`, body);
export const listUserGroups = (id) => api('GET', `/auth/users/${seg(id)}/groups`);
export const userPermissions = (id) => api('GET', `/auth/users/${seg(id)}/table-permissions`);
/** permissions: [{meta_table_id, permission: "none" | "read" | "write" | "inherit"}] */
export const setUserPermissions = (id, permissions) => api('PUT', `/auth/users/${seg(id)}/table-permissions`, { permissions });

export const listGroups = () => api('GET', '/groups');
export const createGroup = (name) => api('POST', '/groups', { name });
export const renameGroup = (id, name) => api('PATCH', `/groups/${seg(id)}`, { name });
export const deleteGroup = (id) => api('DELETE', `/groups/${seg(id)}`);
export const groupMembers = (id) => api('GET', `/groups/${seg(id)}/members`);
/** `version`: the one the members were read at (412 when someone changed them since). */
export const setGroupMembers = (id, user_ids, version) => api('PUT', `/groups/${seg(id)}/members`, { user_ids, version });
export const groupPermissions = (id) => api('GET', `/groups/${seg(id)}/table-permissions`);
export const setGroupPermissions = (id, permissions) => api('PUT', `/groups/${seg(id)}/table-permissions`, { permissions });

export const getSecuritySettings = () => api('GET', '/security-settings');
export const updateSecuritySettings = (changes) => api('PUT', '/security-settings', changes);

export const listAuditLog = (p) => api('GET', `/audit-log${query(p)}`);
