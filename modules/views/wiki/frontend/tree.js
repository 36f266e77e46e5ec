// The page tree of a wiki, without a document: pages by key, each under the
// page its parent column names, siblings in the order column's order.

export const keyText = (v) => (v === null || v === undefined ? '' : String(v));

const orderNumber = (v) => (v === null || v === undefined || v === '' ? null : Number(v));

/**
 * Siblings by their order value: numbers (or numeric texts, as decimal
 * columns arrive) ascending, other texts in collation order, pages without
 * a value last; ties keep the order the records came in.
 */
export function compareOrder(a, b) {
	const xn = orderNumber(a.order);
	const yn = orderNumber(b.order);
	if (xn === null || yn === null) {
		if (xn !== yn) return xn === null ? 1 : -1;
		return a.seq - b.seq;
	}
	if (!Number.isNaN(xn) && !Number.isNaN(yn)) {
		if (xn !== yn) return xn - yn;
	} else {
		const c = keyText(a.order).localeCompare(keyText(b.order));
		if (c) return c;
	}
	return a.seq - b.seq;
}

/**
 * The tree of `records` by the effective names in `cols` (pk, and parent and
 * order when the view has them). A page whose parent is missing, or that is
 * its own ancestor, stands at the top, so the tree reaches every page exactly
 * once; a record without a key, or with the key of an earlier one, is left
 * out.
 */
export function buildTree(records, cols) {
	const pages = new Map();
	records.forEach((record, seq) => {
		const key = keyText(record[cols.pk]);
		if (key === '' || pages.has(key)) return;
		pages.set(key, {
			key,
			record,
			seq,
			order: cols.order ? record[cols.order] : null,
			parent: cols.parent ? keyText(record[cols.parent]) : '',
			children: []
		});
	});
	const ownAncestor = (page) => {
		const seen = new Set();
		for (let p = pages.get(page.parent); p && !seen.has(p.key); p = pages.get(p.parent)) {
			if (p.key === page.key) return true;
			seen.add(p.key);
		}
		return false;
	};
	const roots = [];
	for (const page of pages.values()) {
		const parent = pages.get(page.parent);
		if (!parent || ownAncestor(page)) roots.push(page);
		else parent.children.push(page);
	}
	const sortAll = (list) => {
		list.sort(compareOrder);
		for (const p of list) sortAll(p.children);
	};
	sortAll(roots);
	return { pages, roots };
}

/** The keys of the ancestors of `key`, nearest first. */
export function ancestors(pages, key) {
	const out = [];
	const seen = new Set([key]);
	for (let p = pages.get(pages.get(key)?.parent); p && !seen.has(p.key); p = pages.get(p.parent)) {
		out.push(p.key);
		seen.add(p.key);
	}
	return out;
}
