// The project settings and the admin-interface switch.
import { api } from './core.js';

export const getProjectSettings = () => api('GET', '/project-settings');
export const setDefaultLocale = (default_locale) => api('PUT', '/project-settings', { default_locale });
/** {admin_enabled, forced, admin_tokens, master_token, version} */
export const getSystem = () => api('GET', '/system');
export const setAdminEnabled = (admin_enabled) => api('PUT', '/system', { admin_enabled });
