// Hands a file the interface fetched to the browser as a download.

/** @param {Blob} blob @param {string} filename */
export function saveBlob(blob, filename) {
	const url = URL.createObjectURL(blob);
	const a = document.createElement('a');
	a.href = url;
	a.download = filename;
	document.body.append(a);
	a.click();
	a.remove();
	// The download has taken the bytes once the click is handled.
	setTimeout(() => URL.revokeObjectURL(url), 60000);
}
