DROP INDEX idx_files_folder;
ALTER TABLE files DROP COLUMN folder_id;
DROP INDEX idx_attachment_folders_parent;
DROP TABLE attachment_folders;
