CREATE TABLE files (
    id TEXT PRIMARY KEY,
    original_filename TEXT NOT NULL,
    stored_key TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    thumbnail_stored_key TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE attachment_links (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    record_pk TEXT NOT NULL,
    file_id TEXT NOT NULL REFERENCES files(id),
    created_at TEXT NOT NULL,
    UNIQUE (meta_column_id, record_pk, file_id)
);

CREATE INDEX idx_attachment_links_column_record ON attachment_links (meta_column_id, record_pk);
CREATE INDEX idx_attachment_links_file ON attachment_links (file_id);

-- Each file keeps its id, so identifiers already handed out stay valid.
INSERT INTO files (id, original_filename, stored_key, mime_type, size_bytes,
                   thumbnail_stored_key, created_at)
SELECT id, original_filename, stored_key, mime_type, size_bytes, thumbnail_stored_key, created_at
FROM attachment_files;

INSERT INTO attachment_links (id, meta_column_id, record_pk, file_id, created_at)
SELECT lower(hex(randomblob(16))), meta_column_id, record_pk, id, created_at
FROM attachment_files;

DROP TABLE attachment_files;
