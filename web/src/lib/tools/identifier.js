// The name under which a document template reaches a record's value: the
// column's effective name with umlauts spelled out and every other run of
// characters outside letters, digits and "_" made one "_".

const UMLAUTS = { ä: 'ae', ö: 'oe', ü: 'ue', ß: 'ss', Ä: 'Ae', Ö: 'Oe', Ü: 'Ue' };

/** @param {string} name */
export function templateIdentifier(name) {
	const id = name.replace(/[äöüßÄÖÜ]/g, (c) => UMLAUTS[c]).replace(/[^a-zA-Z0-9_]+/g, '_') || '_';
	return /^[0-9]/.test(id) ? `_${id}` : id;
}
