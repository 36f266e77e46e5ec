// The rules of the wiki, cards and documents view modules shipped in
// modules/views that need no browser: the wiki's page tree and which
// addresses its Markdown may keep, and what a card shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ancestors, buildTree } from '../../modules/views/wiki/frontend/tree.js';
import { safeHref, safeImageSrc } from '../../modules/views/wiki/frontend/markdown.js';
import { imageURL, plainTeaser } from '../../modules/views/cms/frontend/cards.js';

const cols = { pk: 'id', parent: 'parent', order: 'pos' };
/** The tree as nested [key, children] pairs. */
const shape = (list) => list.map((p) => (p.children.length ? [p.key, shape(p.children)] : p.key));

test('wiki tree: parents, order and the pages that stand at the top', () => {
	const cases = [
		{
			name: 'children under their parent, siblings by order',
			records: [
				{ id: 1, parent: null, pos: 2 },
				{ id: 2, parent: null, pos: 1 },
				{ id: 3, parent: 1, pos: 2 },
				{ id: 4, parent: 1, pos: 1 }
			],
			want: ['2', ['1', ['4', '3']]]
		},
		{
			name: 'decimal orders arrive as text and compare as numbers',
			records: [
				{ id: 'a', parent: '', pos: '10' },
				{ id: 'b', parent: '', pos: '9.5' },
				{ id: 'c', parent: '', pos: '-1' }
			],
			want: ['c', 'b', 'a']
		},
		{
			name: 'pages without an order come last, in the order they came',
			records: [
				{ id: 1, parent: null, pos: null },
				{ id: 2, parent: null, pos: 5 },
				{ id: 3, parent: null, pos: '' }
			],
			want: ['2', '1', '3']
		},
		{
			name: 'orders that are not numbers compare as text',
			records: [
				{ id: 1, parent: null, pos: 'b' },
				{ id: 2, parent: null, pos: 'a' }
			],
			want: ['2', '1']
		},
		{
			name: 'a parent key as text finds a numeric key',
			records: [
				{ id: 7, parent: null, pos: 1 },
				{ id: 8, parent: '7', pos: 1 }
			],
			want: [['7', ['8']]]
		},
		{
			name: 'a missing parent, a page its own parent and a loop of two stand at the top',
			records: [
				{ id: 1, parent: 99, pos: 1 },
				{ id: 2, parent: 2, pos: 2 },
				{ id: 3, parent: 4, pos: 3 },
				{ id: 4, parent: 3, pos: 4 },
				{ id: 5, parent: 3, pos: 5 }
			],
			want: ['1', '2', ['3', ['5']], '4']
		},
		{
			name: 'records without a key, and repeated keys, are left out',
			records: [
				{ id: null, parent: null, pos: 1 },
				{ id: 1, parent: null, pos: 2 },
				{ id: 1, parent: null, pos: 0 }
			],
			want: ['1']
		}
	];
	for (const c of cases) {
		const { pages, roots } = buildTree(c.records, cols);
		assert.deepEqual(shape(roots), c.want, c.name);
		// Every page is reached exactly once.
		const seen = [];
		const walk = (list) => list.forEach((p) => (seen.push(p.key), walk(p.children)));
		walk(roots);
		assert.deepEqual(seen.sort(), [...pages.keys()].sort(), c.name);
	}
	// Without a parent column every page stands at the top.
	assert.deepEqual(shape(buildTree([{ id: 1, parent: 5 }, { id: 5 }], { pk: 'id' }).roots), ['1', '5']);
});

test('wiki tree: the ancestors of a page, nearest first, even around a loop', () => {
	const { pages } = buildTree(
		[
			{ id: 1, parent: null },
			{ id: 2, parent: 1 },
			{ id: 3, parent: 2 },
			{ id: 8, parent: 9 },
			{ id: 9, parent: 8 }
		],
		cols
	);
	assert.deepEqual(ancestors(pages, '3'), ['2', '1']);
	assert.deepEqual(ancestors(pages, '1'), []);
	assert.deepEqual(ancestors(pages, '8'), ['9']);
	assert.deepEqual(ancestors(pages, 'none'), []);
});

test('wiki Markdown: the addresses a link or an image may keep', () => {
	const cases = [
		// [address, as a link, as an image]
		['https://example.com/a', 'https://example.com/a', null],
		['HTTP://example.com', 'HTTP://example.com', null],
		['mailto:a@example.com', 'mailto:a@example.com', null],
		['/api/v1/x.png', '/api/v1/x.png', '/api/v1/x.png'],
		['docs/page', 'docs/page', 'docs/page'],
		['#section', '#section', '#section'],
		['javascript:alert(1)', null, null],
		[' JavaScript:alert(1)', null, null],
		['java\tscript:alert(1)', null, null],
		['java\u0000script:alert(1)', null, null],
		['vbscript:msgbox(1)', null, null],
		['data:text/html,<script>', null, null],
		['data:image/png;base64,AAAA', null, null],
		['file:///etc/passwd', null, null],
		['//elsewhere.example/x', null, null],
		['\\\\elsewhere\\x', null, null]
	];
	for (const [url, href, src] of cases) {
		assert.equal(safeHref(url), href === null ? null : href, `link ${JSON.stringify(url)}`);
		assert.equal(safeImageSrc(url), src, `image ${JSON.stringify(url)}`);
	}
});

test('cards: the teaser as words, the image from an attachment or this server', () => {
	const teasers = [
		['A **first** post', 'A first post'],
		['# Title\n\n- one\n- two\n\n> quoted', 'Title one two quoted'],
		['See [the page](https://x.example) and ![pic](/p.png)', 'See the page and pic'],
		['```\ncode\n```\nafter', 'after'],
		[null, ''],
		[42, '42']
	];
	for (const [value, want] of teasers) assert.equal(plainTeaser(value), want, JSON.stringify(value));

	const column = { id: 'col 1' };
	const at = { tableId: 't/1', pk: 'k 1', column };
	const base = '/api/v1/tables/t%2F1/records/k%201/attachments/col%201';
	const images = [
		['first image file, by its thumbnail', [{ id: 'f0', mime_type: 'application/pdf' }, { id: 'f1', mime_type: 'image/png', has_thumbnail: true }], at, `${base}/f1/thumbnail`],
		['an image without a thumbnail, whole', [{ id: 'f2', mime_type: 'image/webp', has_thumbnail: false }], at, `${base}/f2`],
		['no image among the files', [{ id: 'f3', mime_type: 'text/plain' }], at, ''],
		['no files', [], at, ''],
		['a record without a key', [{ id: 'f1', mime_type: 'image/png' }], { ...at, pk: null }, ''],
		['a path on this server', '/static/logo.png', at, '/static/logo.png'],
		['another site', 'https://elsewhere.example/logo.png', at, ''],
		['a protocol-relative address', '//elsewhere.example/logo.png', at, ''],
		['a script address', 'javascript:alert(1)', at, ''],
		['nothing', null, at, '']
	];
	for (const [name, value, where, want] of images) assert.equal(imageURL(value, where), want, name);
});
