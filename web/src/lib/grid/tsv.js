// Tab-separated text as spreadsheets copy it: a field in double quotes may hold
// tabs, line breaks and doubled quotes. Copying from the grid writes the same.

/** Text of one cell for the clipboard. */
export function tsvField(text) {
	return /[\t\n\r"]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/**
 * The rows and fields of pasted text. A last empty line (what most programs
 * add) is dropped.
 * @param {string} text
 * @returns {string[][]}
 */
export function parseTSV(text) {
	const rows = [];
	let row = [];
	let field = '';
	let i = 0;
	let quoted = false;
	let atStart = true;
	while (i < text.length) {
		const ch = text[i];
		if (quoted) {
			if (ch === '"' && text[i + 1] === '"') {
				field += '"';
				i += 2;
			} else if (ch === '"') {
				quoted = false;
				i++;
			} else {
				field += ch;
				i++;
			}
			continue;
		}
		if (ch === '"' && atStart) {
			quoted = true;
			atStart = false;
			i++;
		} else if (ch === '\t') {
			row.push(field);
			field = '';
			atStart = true;
			i++;
		} else if (ch === '\n' || ch === '\r') {
			row.push(field);
			rows.push(row);
			row = [];
			field = '';
			atStart = true;
			i += ch === '\r' && text[i + 1] === '\n' ? 2 : 1;
		} else {
			field += ch;
			atStart = false;
			i++;
		}
	}
	if (field !== '' || row.length || quoted) {
		row.push(field);
		rows.push(row);
	}
	return rows;
}
