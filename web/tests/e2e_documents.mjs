// Document templates and the file library in Chromium against the real
// server: a template of a table is written with the record's fields,
// previewed as the server renders it for a chosen record, rendered as PDF,
// PNG and JPEG downloads, shows a template error, and is deleted; files are
// uploaded into the library and into folders, moved, previewed as image and
// PDF, shown where they are used, refused by type, deleted after saying what
// goes with them; folders are made, nested, renamed and refused deletion
// while not empty; a viewer sees the files without the actions.
//
// usage: node e2e_documents.mjs SERVER_BINARY ARTEFACT_DIR
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './harness.mjs';
import { args, confirmNext, download, expecting, run, signInViewer, startScreens, steps } from './screens.mjs';

const { binary, artefacts } = args('e2e_documents.mjs');
const t = await startScreens({ binary, artefacts });
const { page, server } = t;
const { list, step } = steps();

const shop = (await t.api('GET', '/datasources')).data.datasources[0];
const items = (await t.api('GET', `/datasources/${shop.id}/tables`)).data.tables.find((x) => x.table_name === 'items');
// Records are labelled by their name wherever one is chosen.
const nameColumn = (await t.api('GET', `/tables/${items.id}`)).data.columns.find((c) => c.name === 'name');
assert.equal((await t.api('PUT', `/tables/${items.id}/display-column`, { column_id: nameColumn.id })).status < 300, true);
const preview = () => page.getByRole('img', { name: /^Preview of / });
const previewShown = () => page.waitForFunction(() => {
	const img = document.querySelector('img.preview');
	return img && img.complete && img.naturalWidth > 0;
}, null, { timeout: 60000 });
let pdfBytes = null;

step('a new template of a table starts from its fields and renders for the first record', async () => {
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'Document templates' }).click();
	await page.getByLabel('Table', { exact: true }).selectOption({ label: 'items' });
	await page.getByRole('button', { name: 'New template' }).click();
	await page.getByLabel('Name').fill('Item sheet');
	const content = page.getByLabel('Template HTML');
	assert.match(await content.inputValue(), /<tr><th>qty<\/th><td>\{\{ qty \}\}<\/td><\/tr>/);
	await page.getByRole('button', { name: 'Create template' }).click();
	await page.getByRole('complementary', { name: 'Templates' }).getByRole('button', { name: 'Item sheet' }).waitFor();
	await previewShown();
	assert.equal(await page.getByLabel('Record', { exact: true }).inputValue(), '1');
	assert.equal(await page.getByLabel('Record', { exact: true }).locator('option:checked').innerText(), 'Item 01 (1)');
	await t.shot('documents-01-new');
});

step('an edited template is previewed after saving, for another record too', async () => {
	const content = page.getByLabel('Template HTML');
	await content.fill('<h1 style="font-size:64px">{{ name }}</h1>\n<p>Quantity: ');
	await content.press('End');
	await page.getByRole('group', { name: 'Fields of the record' }).getByRole('button', { name: 'qty', exact: true }).click();
	assert.equal(await content.inputValue(), '<h1 style="font-size:64px">{{ name }}</h1>\n<p>Quantity: {{ qty }}');
	await page.getByText('Unsaved changes: the preview shows the saved template.').waitFor();
	const before = await preview().getAttribute('src');
	await page.getByRole('button', { name: 'Save and preview' }).click();
	await page.getByRole('status').filter({ hasText: 'Template Item sheet saved.' }).waitFor();
	await until(async () => (await preview().getAttribute('src')) !== before, 'the saved template is previewed', 60000);
	await previewShown();
	const first = await preview().getAttribute('src');
	await page.getByLabel('Record', { exact: true }).selectOption({ label: 'Item 05 (5)' });
	await until(async () => (await preview().getAttribute('src')) !== first, 'the other record is previewed', 60000);
	await previewShown();
	await t.shot('documents-02-preview');
});

step('the template renders as PDF, PNG and JPEG downloads', async () => {
	const pdf = await download(page, () => page.getByRole('button', { name: 'Render as PDF' }).click());
	assert.equal(pdf.name, 'Item sheet-Item 05.pdf');
	assert.equal(pdf.bytes.subarray(0, 5).toString(), '%PDF-');
	pdfBytes = pdf.bytes;
	const png = await download(page, () => page.getByRole('button', { name: 'Render as PNG' }).click());
	assert.equal(png.name, 'Item sheet-Item 05.png');
	assert.deepEqual([...png.bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
	const jpeg = await download(page, () => page.getByRole('button', { name: 'Render as JPEG' }).click());
	assert.equal(jpeg.name, 'Item sheet-Item 05.jpeg');
	assert.deepEqual([...jpeg.bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
});

step('a template the engine refuses is not saved and its message names the line', async () => {
	const before = await preview().getAttribute('src');
	await expecting(t, [/status of 400/], async () => {
		await page.getByLabel('Template HTML').fill('<p>\n{% include "other.html" %}');
		await page.getByRole('button', { name: 'Save and preview' }).click();
		await page.getByRole('alert').filter({ hasText: 'template does not parse: line 2:' }).waitFor({ timeout: 60000 });
	});
	// The saved template stays and is still what the preview shows.
	await page.getByText('Unsaved changes: the preview shows the saved template.').waitFor();
	assert.equal(await preview().getAttribute('src'), before);
});

step('a template saved by someone else meanwhile is not overwritten: the editor names what changed and saves on top only when asked again', async () => {
	const listed = (await t.api('GET', `/document-templates-admin?table_id=${items.id}`)).data.templates.find((x) => x.name === 'Item sheet');
	const read = await t.api('GET', `/document-templates-admin/${listed.id}`);
	assert.equal(read.data.version, listed.version);
	const theirs = '<h2>{{ name }}</h2>';
	const changed = await t.api('PATCH', `/document-templates-admin/${listed.id}`, { name: 'Item sheet', table_id: items.id, is_public: true, content: theirs, version: read.data.version });
	assert.equal(changed.status, 200);
	const mine = '<h1>{{ name }}</h1>\n<p>mine</p>';
	await page.getByLabel('Template HTML').fill(mine);
	await expecting(t, [/status of 412/], async () => {
		await page.getByRole('button', { name: 'Save and preview' }).click();
		await page
			.getByRole('alert')
			.filter({ hasText: 'The template Item sheet was changed by someone else while you edited it: whether it is public; the content. Your edits are still in the editor; save again to put them in place of the saved version.' })
			.waitFor({ timeout: 60000 });
	});
	assert.equal(await page.getByLabel('Template HTML').inputValue(), mine);
	assert.equal((await t.api('GET', `/document-templates-admin/${listed.id}`)).data.content, theirs);
	// Saved again, the user's template replaces the one now stored.
	await page.getByRole('button', { name: 'Save and preview' }).click();
	await page.getByRole('status').filter({ hasText: 'Template Item sheet saved.' }).waitFor();
	const stored = (await t.api('GET', `/document-templates-admin/${listed.id}`)).data;
	assert.equal(stored.content, mine);
	assert.equal(stored.version, changed.data.version + 1);
});

step('a template is deleted after the question', async () => {
	const asked = confirmNext(page);
	await page.getByRole('button', { name: 'Delete template' }).click();
	assert.match(await asked, /^Delete the template "Item sheet"\?/);
	await page.getByRole('complementary', { name: 'Templates' }).getByText('No templates for this table.').waitFor();
});

const files = page.getByRole('table', { name: 'Files' });
const folders = page.getByRole('complementary', { name: 'Folders' });
const row = (name) => files.getByRole('row').filter({ has: page.getByRole('button', { name, exact: true }) });

step('files are uploaded into the library, and a type it does not take is refused', async () => {
	const png = fileURLToPath(new URL('../static/favicon.png', import.meta.url));
	const pdf = join(server.dir, 'sheet.pdf');
	writeFileSync(pdf, pdfBytes);
	const notes = join(server.dir, 'notes.txt');
	writeFileSync(notes, 'plain words\n');
	await page.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'File library' }).click();
	await page.getByLabel('Upload files').setInputFiles([png, pdf, notes]);
	await row('sheet.pdf').waitFor();
	await row('favicon.png').locator('img').waitFor();
	await row('notes.txt').getByText('not used in any cell').waitFor();
	assert.equal(await files.locator('tbody tr').count(), 3);
	const odd = join(server.dir, 'tool.bin');
	writeFileSync(odd, Buffer.from([0, 1, 2, 3, 0xfe, 0xff, 0, 7]));
	await expecting(t, [/status of 415/], async () => {
		await page.getByLabel('Upload files').setInputFiles(odd);
		await page.getByRole('alert').filter({ hasText: 'tool.bin: detected content type "application/octet-stream" is not allowed' }).waitFor();
	});
});

step('folders are made, nested and renamed; files move into them', async () => {
	await folders.getByLabel('New folder name').fill('Logos');
	await folders.getByRole('button', { name: 'Create folder' }).click();
	await folders.getByRole('button', { name: 'Logos', exact: true }).click();
	await folders.getByLabel('New folder name').fill('Old');
	await folders.getByRole('button', { name: 'Create folder' }).click();
	await folders.getByRole('button', { name: 'Old', exact: true }).click();
	await folders.getByRole('button', { name: 'Rename “Old”' }).click();
	await folders.getByLabel('New name of Old').fill('Archive');
	await folders.getByRole('button', { name: 'Save name' }).click();
	await folders.getByRole('button', { name: 'Archive', exact: true }).waitFor();
	// A name taken beside it is refused with the server's message.
	await folders.getByRole('button', { name: 'All files', exact: true }).click();
	await expecting(t, [/status of 409/], async () => {
		await folders.getByLabel('New folder name').fill('Logos');
		await folders.getByRole('button', { name: 'Create folder' }).click();
		await folders.getByRole('alert').filter({ hasText: 'a folder with this name already exists here' }).waitFor();
	});
	await row('favicon.png').getByLabel('Move favicon.png to').selectOption({ label: 'Logos' });
	await folders.getByRole('button', { name: 'Logos', exact: true }).click();
	await until(async () => (await files.locator('tbody tr').count()) === 1 && (await row('favicon.png').count()) === 1);
	await folders.getByRole('button', { name: 'Not in a folder', exact: true }).click();
	await until(async () => (await files.locator('tbody tr').count()) === 2 && (await row('favicon.png').count()) === 0);
	// An upload lands in the folder that is open.
	await folders.getByRole('button', { name: 'Archive', exact: true }).click();
	const more = join(server.dir, 'old.txt');
	writeFileSync(more, 'kept for later\n');
	await page.getByLabel('Upload files').setInputFiles(more);
	await row('old.txt').waitFor();
	await t.shot('documents-03-folders');
});

step('a folder with something in it cannot be deleted; an empty one can', async () => {
	await folders.getByRole('button', { name: 'Logos', exact: true }).click();
	await expecting(t, [/status of 409/], async () => {
		const asked = confirmNext(page);
		await folders.getByRole('button', { name: 'Delete folder' }).click();
		assert.match(await asked, /Only an empty folder can be deleted/);
		await folders.getByRole('alert').filter({ hasText: 'this folder still has subfolders or files in it' }).waitFor();
	});
	await folders.getByRole('button', { name: 'Archive', exact: true }).click();
	await row('old.txt').getByLabel('Move old.txt to').selectOption({ label: 'No folder' });
	await until(async () => (await files.locator('tbody tr').count()) === 1 && (await row('old.txt').count()) === 0);
	const asked = confirmNext(page);
	await folders.getByRole('button', { name: 'Delete folder' }).click();
	await asked;
	await folders.getByRole('button', { name: 'Archive', exact: true }).waitFor({ state: 'detached' });
});

step('images and PDFs are previewed; a file shows the cells that use it', async () => {
	await folders.getByRole('button', { name: 'All files', exact: true }).click();
	await row('favicon.png').getByRole('button', { name: 'favicon.png', exact: true }).click();
	const imageView = page.getByRole('region', { name: 'Preview of favicon.png' });
	await page.waitForFunction(() => document.querySelector('section img')?.naturalWidth > 0);
	await imageView.getByRole('button', { name: 'Close' }).click();
	await row('sheet.pdf').getByRole('button', { name: 'sheet.pdf', exact: true }).click();
	const frame = page.getByRole('region', { name: 'Preview of sheet.pdf' }).locator('iframe');
	await frame.waitFor();
	assert.match(await frame.getAttribute('src'), /^blob:/);
	await t.shot('documents-04-pdf');
	// Linked into a record's attachment cell, the file names that cell.
	const column = await t.api('POST', `/tables/${items.id}/columns/attachment`, { name: 'photo' });
	assert.equal(column.status, 201, JSON.stringify(column.data));
	const listed = await t.api('GET', '/attachment-files?filename=favicon');
	const linked = await t.api('POST', `/tables/${items.id}/records/1/attachments/${column.data.id}/link`, { file_id: listed.data.entries[0].id });
	assert.equal(linked.status, 201, JSON.stringify(linked.data));
	await page.getByRole('button', { name: 'Search' }).click();
	const where = row('favicon.png').getByRole('link', { name: 'Shop · items · photo · record 1' });
	await where.waitFor();
	assert.equal(await where.getAttribute('href'), `/tables/${items.id}`);
	// Searched by name and type.
	await page.getByLabel('File name').fill('SHEET');
	await page.getByRole('button', { name: 'Search' }).click();
	await until(async () => (await files.locator('tbody tr').count()) === 1 && (await row('sheet.pdf').count()) === 1);
	await page.getByLabel('File name').fill('');
	await page.getByLabel('Type').selectOption('text/plain');
	await until(async () => (await files.locator('tbody tr').count()) === 2);
	await page.getByLabel('Type').selectOption('');
});

step('a viewer finds and opens files, without upload, folders, moves or deletes', async () => {
	const viewer = await signInViewer(t);
	await viewer.getByRole('group', { name: 'Tools' }).getByRole('link', { name: 'File library' }).click();
	const theirs = viewer.getByRole('table', { name: 'Files' });
	await theirs.getByRole('button', { name: 'favicon.png', exact: true }).waitFor();
	assert.equal(await viewer.getByLabel('Upload files').count(), 0);
	assert.equal(await viewer.getByRole('complementary', { name: 'Folders' }).count(), 0);
	assert.equal(await theirs.getByRole('button', { name: /^Delete/ }).count(), 0);
	assert.equal(await theirs.getByRole('combobox').count(), 0);
	await theirs.getByRole('button', { name: 'favicon.png', exact: true }).click();
	await viewer.waitForFunction(() => document.querySelector('section img')?.naturalWidth > 0);
	await t.shot('documents-05-viewer', viewer);
});

step('deleting a file says which cells lose it, and takes it out of them', async () => {
	const asked = confirmNext(page);
	await row('favicon.png').getByRole('button', { name: 'Delete favicon.png' }).click();
	assert.equal(await asked, 'Delete favicon.png for good? It is removed from the 1 cell that uses it. This cannot be undone.');
	await row('favicon.png').waitFor({ state: 'detached' });
	const record = await t.api('GET', `/tables/${items.id}/records/1`);
	assert.equal(record.status, 200);
	assert.ok(!JSON.stringify(record.data).includes('favicon.png'), JSON.stringify(record.data));
});

await run('web e2e documents', t, list);
