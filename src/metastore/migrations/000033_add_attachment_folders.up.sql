CREATE TABLE attachment_folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_folder_id TEXT REFERENCES attachment_folders(id),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_attachment_folders_parent ON attachment_folders (parent_folder_id);

ALTER TABLE files ADD COLUMN folder_id TEXT REFERENCES attachment_folders(id) ON DELETE SET NULL;

CREATE INDEX idx_files_folder ON files (folder_id);
