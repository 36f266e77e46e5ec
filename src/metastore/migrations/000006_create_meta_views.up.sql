CREATE TABLE IF NOT EXISTS meta_views (
    id TEXT PRIMARY KEY,
    meta_table_id TEXT NOT NULL REFERENCES meta_tables(id),
    name TEXT NOT NULL,
    view_type TEXT NOT NULL DEFAULT 'grid',
    is_default INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    filters TEXT NOT NULL DEFAULT '[]',
    sorts TEXT NOT NULL DEFAULT '[]',
    page_size INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (meta_table_id, name)
);

CREATE INDEX IF NOT EXISTS idx_meta_views_meta_table_id ON meta_views (meta_table_id);
