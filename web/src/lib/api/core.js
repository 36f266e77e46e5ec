// The one way the interface talks to the server: JSON over /api/v1, with the
// session cookie of this origin and nothing else. The server refuses writes that
// carry the cookie from another origin; a same-origin fetch sends its Origin, so
// no token of our own is needed. The area modules beside this file name the
// routes; nothing else in the interface builds an API path.

import { parseJSON, stringifyJSON } from './json.js';

const BASE = '/api/v1';

/**
 * The outcome of one call. `error` holds the server's error object
 * ({code, message}) or one made up here when the server could not be reached
 * or did not answer JSON.
 * @typedef {{ ok: boolean, status: number, data: any, error: { code: string, message: string } | null }} ApiResult
 */

/**
 * @param {string} method
 * @param {string} path below /api/v1, starting with "/"
 * @param {unknown} [body] sent as JSON when given; a FormData goes as a multipart form
 * @param {typeof fetch} [fetcher] the load function's fetch, where there is one
 * @returns {Promise<ApiResult>}
 */
export async function api(method, path, body, fetcher = fetch) {
	/** @type {RequestInit} */
	const init = {
		method,
		credentials: 'same-origin',
		headers: { Accept: 'application/json' }
	};
	if (body instanceof FormData) {
		// The browser sets the multipart content type with its boundary.
		init.body = body;
	} else if (body instanceof Blob) {
		// A JSON document chosen as a file goes as it is, so that the server
		// judges it (and names what is wrong with it).
		init.headers = { ...init.headers, 'Content-Type': 'application/json' };
		init.body = body;
	} else if (body !== undefined) {
		init.headers = { ...init.headers, 'Content-Type': 'application/json' };
		init.body = stringifyJSON(body);
	}

	let response;
	try {
		const early = method === 'GET' ? takeEarly(path) : null;
		response = await (early ?? fetcher(BASE + path, init));
	} catch {
		return unreachable();
	}

	const data = await readJSON(response);
	if (response.ok) return { ok: true, status: response.status, data, error: null };
	return refusal(response, data);
}

/**
 * The answer to a GET of `path` that the index page's first script asked for
 * while the interface loaded, once; else null.
 * @returns {Promise<Response> | null}
 */
function takeEarly(/** @type {string} */ path) {
	const early = /** @type {any} */ (globalThis).__oxvaneEarly;
	const answer = early?.[path] ?? null;
	if (answer) {
		delete early[path];
		answer.then(() => taken.set(path, /** @type {any} */ (globalThis).__oxvaneEarlyDigests?.[path] ?? null)).catch(() => {});
	}
	return answer;
}

/** @type {Map<string, string | null>} */
const taken = new Map();

/**
 * The digest of the answer to a GET of `path` that the index page's first
 * script asked for and a call took, or null when no call took one.
 */
export const earlyDigest = (/** @type {string} */ path) => taken.get(path) ?? null;

/** The answer's body as JSON (integers beyond 2^53 as text), or null when it is empty or not JSON. */
async function readJSON(response) {
	const text = await response.text().catch(() => '');
	if (text === '') return null;
	try {
		return parseJSON(text);
	} catch {
		return null;
	}
}

/** The error result of an answer that is not a success, from its JSON body if it has one. */
function refusal(response, data) {
	const error = data && typeof data.error === 'object' && data.error !== null ? data.error : null;
	if (error && typeof error.message === 'string') {
		return { ok: false, status: response.status, data, error: { code: String(error.code ?? ''), message: error.message } };
	}
	return failure(response.status, 'http_error', `The server answered ${response.status} ${response.statusText}`.trim());
}

/**
 * A query string from the entries whose value is not undefined, null or ''.
 * @param {Record<string, string | number | undefined | null>} params
 */
export function query(params) {
	const q = new URLSearchParams();
	for (const [key, value] of Object.entries(params)) {
		if (value !== undefined && value !== null && value !== '') q.set(key, String(value));
	}
	const text = q.toString();
	return text ? `?${text}` : '';
}

/** A path segment, escaped. */
export const seg = (/** @type {string | number} */ value) => encodeURIComponent(String(value));

/** @returns {ApiResult} */
function failure(status, code, message) {
	return { ok: false, status, data: null, error: { code, message } };
}

const unreachable = () => failure(0, 'network_error', 'The server cannot be reached. Check your connection and try again.');

/** A multipart form with `file` in the part "file" and each of `fields` as JSON text. */
export function fileForm(/** @type {File} */ file, /** @type {Record<string, unknown>} */ fields = {}) {
	const form = new FormData();
	form.append('file', file, file.name);
	for (const [key, value] of Object.entries(fields)) form.append(key, JSON.stringify(value));
	return form;
}

/** The address of a file the server serves below /api/v1 (for links and images). */
export const fileURL = (/** @type {string} */ path) => BASE + path;

/**
 * A file the server answers (a download, a rendered document): its bytes and
 * the name the server suggests, or the server's refusal like `api` gives it.
 * @param {string} method
 * @param {string} path below /api/v1
 * @returns {Promise<ApiResult & { blob: Blob | null, filename: string }>}
 */
export async function fetchFile(method, path) {
	let response;
	try {
		response = await fetch(BASE + path, { method, credentials: 'same-origin' });
	} catch {
		return { ...unreachable(), blob: null, filename: '' };
	}
	if (!response.ok) return { ...refusal(response, await readJSON(response)), blob: null, filename: '' };
	const blob = await response.blob();
	return { ok: true, status: response.status, data: null, error: null, blob, filename: dispositionName(response.headers.get('Content-Disposition')) };
}

/** The file name of a Content-Disposition header (`filename="..."` with backslash escapes). */
export function dispositionName(header) {
	const m = /filename="((?:[^"\\]|\\.)*)"/.exec(header ?? '') ?? /filename=([^;\s]+)/.exec(header ?? '');
	return m ? m[1].replace(/\\(.)/g, '$1') : '';
}
