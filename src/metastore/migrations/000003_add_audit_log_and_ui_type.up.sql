ALTER TABLE meta_columns ADD COLUMN ui_type TEXT NOT NULL DEFAULT 'text';

CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    data_source_id TEXT NOT NULL REFERENCES data_sources(id),
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    details TEXT,
    created_at TEXT NOT NULL
);
