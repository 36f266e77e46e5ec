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

INSERT INTO attachment_files (id, meta_column_id, record_pk, original_filename, stored_key,
                              mime_type, size_bytes, thumbnail_stored_key, created_at)
SELECT l.id, l.meta_column_id, l.record_pk, f.original_filename, f.stored_key,
       f.mime_type, f.size_bytes, f.thumbnail_stored_key, l.created_at
FROM attachment_links l
JOIN files f ON f.id = l.file_id;

DROP TABLE attachment_links;
DROP TABLE files;
