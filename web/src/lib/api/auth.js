// Sign-in, the first-run setup and the caller's own API tokens.
import { api, seg } from './core.js';

export const me = (fetcher) => api('GET', '/auth/me', undefined, fetcher);
export const setupStatus = (fetcher) => api('GET', '/auth/setup-status', undefined, fetcher);
export const setup = (body) => api('POST', '/auth/setup', body);
export const login = (email, password) => api('POST', '/auth/login', { email, password });
export const logout = () => api('POST', '/auth/logout');

export const listTokens = () => api('GET', '/auth/tokens');
export const createToken = (name) => api('POST', '/auth/tokens', { name });
export const deleteToken = (id) => api('DELETE', `/auth/tokens/${seg(id)}`);
