// The file library and its folders.
import { api, fetchFile, fileForm, fileURL, query, seg } from './core.js';

/**
 * A page of files: {entries, total, mime_types}. `folder_id` "" lists the files
 * in no folder; left out, every folder counts.
 * @param {{limit?: number, offset?: number, filename?: string, mime_type?: string, folder_id?: string}} p
 */
export function listFiles(p) {
	const { folder_id, ...rest } = p;
	const q = query(rest);
	if (folder_id === undefined) return api('GET', `/attachment-files${q}`);
	const sep = q ? '&' : '?';
	return api('GET', `/attachment-files${q}${sep}folder_id=${seg(folder_id)}`);
}
export const uploadFile = (file) => api('POST', '/attachment-files', fileForm(file));
/** Deletes the file everywhere, also from the cells that hold it. */
export const deleteFile = (id) => api('DELETE', `/attachment-files/${seg(id)}`);
/** folderId null: no folder. */
export const moveFile = (id, folderId) => api('PATCH', `/attachment-files/${seg(id)}/folder`, { folder_id: folderId });
export const libraryFileURL = (id) => fileURL(`/attachment-files/${seg(id)}`);
export const libraryThumbnailURL = (id) => fileURL(`/attachment-files/${seg(id)}/thumbnail`);
export const fetchLibraryFile = (id) => fetchFile('GET', `/attachment-files/${seg(id)}`);

export const listFolders = () => api('GET', '/attachment-folders');
export const createFolder = (name, parentId) => api('POST', '/attachment-folders', { name, parent_folder_id: parentId ?? null });
export const renameFolder = (id, name) => api('PATCH', `/attachment-folders/${seg(id)}`, { name });
/** Only an empty folder can be deleted. */
export const deleteFolder = (id) => api('DELETE', `/attachment-folders/${seg(id)}`);
