// What a card shows, without a document: its teaser's words and its image's
// address.

import { plainText as text, seg } from '../../kit.js';

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

/** Markdown reduced to its words, for a teaser. */
export function plainTeaser(value) {
	return text(value)
		.replace(/```[\s\S]*?```/g, ' ')
		.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
		.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
		.replace(/^\s{0,3}(#{1,6}|>|[-*+]|\d+[.)])\s+/gm, '')
		.replace(/[*_`~]/g, '')
		.replace(/\s+/g, ' ')
		.trim();
}

/**
 * The address of a card's image, or '' for none: a file of an attachment
 * column (its thumbnail when it has one), or a text that names an image on
 * this server. Addresses of other sites are left out: the page's content
 * policy would refuse them.
 */
export function imageURL(value, { tableId, pk, column }) {
	if (Array.isArray(value)) {
		const file = value.find((f) => f && typeof f.id === 'string' && IMAGE_TYPES.has(f.mime_type));
		if (!file || pk === null || pk === undefined) return '';
		const url = `/api/v1/tables/${seg(tableId)}/records/${seg(pk)}/attachments/${seg(column.id)}/${seg(file.id)}`;
		return file.has_thumbnail ? `${url}/thumbnail` : url;
	}
	const s = text(value).trim();
	return s.startsWith('/') && !s.startsWith('//') && !s.includes('\\') ? s : '';
}
