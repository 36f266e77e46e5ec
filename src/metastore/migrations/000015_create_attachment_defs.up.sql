CREATE TABLE attachment_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    max_file_size_bytes INTEGER NOT NULL,
    allowed_mime_types TEXT NOT NULL,
    storage_backend TEXT NOT NULL DEFAULT 'local',
    created_at TEXT NOT NULL
);

CREATE TABLE attachment_files (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    record_pk TEXT NOT NULL,
    original_filename TEXT NOT NULL,
    stored_key TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    thumbnail_stored_key TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_attachment_files_column_record ON attachment_files (meta_column_id, record_pk);
