// The one way the interface talks to the server: JSON over /api/v1, with the
// session cookie of this origin and nothing else. The server refuses writes that
// carry the cookie from another origin; a same-origin fetch sends its Origin, so
// no token of our own is needed. The area modules beside this file name the
// routes; nothing else in the interface builds an API path.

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
	} else if (body !== undefined) {
		init.headers = { ...init.headers, 'Content-Type': 'application/json' };
		init.body = JSON.stringify(body);
	}

	let response;
	try {
		response = await fetcher(BASE + path, init);
	} catch {
		return failure(0, 'network_error', 'The server cannot be reached. Check your connection and try again.');
	}

	let data = null;
	const text = await response.text().catch(() => '');
	if (text !== '') {
		try {
			data = JSON.parse(text);
		} catch {
			data = null;
		}
	}

	if (response.ok) return { ok: true, status: response.status, data, error: null };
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

/** The address of a file the server serves below /api/v1 (for links and images). */
export const fileURL = (/** @type {string} */ path) => BASE + path;
