// Administration: users, groups, table permissions, security settings, the
// audit log.
import { api, query, seg } from './core.js';

/**
 * The table-permission overrides of the user or group at `owner` (its route):
 * `load()` reads them, `save(permissions)` sets
 * [{meta_table_id, permission: "none" | "read" | "write" | "inherit"}] and
 * answers with the overrides as they then stand.
 */
function tablePermissions(owner) {
	const path = `${owner}/table-permissions`;
	return {
		load: () => api('GET', path),
		save: (permissions) => api('PUT', path, { permissions })
	};
}

export const listUsers = () => api('GET', '/auth/users');
export const createUser = (email, password, role) => api('POST', '/auth/users', { email, password, role });
export const updateUser = (id, body) => api('PATCH', `/auth/users/${seg(id)}`, body);
export const deleteUser = (id) => api('DELETE', `/auth/users/${seg(id)}`);
/** `current_password` only when changing one's own password. */
export const changePassword = (id, body) => api('POST', `/auth/users/${seg(id)}/password`, body);
export const listUserGroups = (id) => api('GET', `/auth/users/${seg(id)}/groups`);
/** The table-permission overrides of the user `id`, as tablePermissions. */
export const userPermissions = (id) => tablePermissions(`/auth/users/${seg(id)}`);

export const listGroups = () => api('GET', '/groups');
export const createGroup = (name) => api('POST', '/groups', { name });
export const renameGroup = (id, name) => api('PATCH', `/groups/${seg(id)}`, { name });
export const deleteGroup = (id) => api('DELETE', `/groups/${seg(id)}`);
export const groupMembers = (id) => api('GET', `/groups/${seg(id)}/members`);
/** `version`: the one the members were read at (412 when someone changed them since). */
export const setGroupMembers = (id, user_ids, version) => api('PUT', `/groups/${seg(id)}/members`, { user_ids, version });
/** The table-permission overrides of the group `id`, as tablePermissions. */
export const groupPermissions = (id) => tablePermissions(`/groups/${seg(id)}`);

export const getSecuritySettings = () => api('GET', '/security-settings');
export const updateSecuritySettings = (changes) => api('PUT', '/security-settings', changes);

export const listAuditLog = (p) => api('GET', `/audit-log${query(p)}`);
