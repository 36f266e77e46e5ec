CREATE TABLE meta_tables (
    id TEXT PRIMARY KEY,
    data_source_id TEXT NOT NULL REFERENCES data_sources(id),
    schema_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    pk_origin TEXT NOT NULL DEFAULT 'existing',
    last_synced_at TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (data_source_id, schema_name, table_name)
);

CREATE TABLE meta_columns (
    id TEXT PRIMARY KEY,
    meta_table_id TEXT NOT NULL REFERENCES meta_tables(id),
    column_name TEXT NOT NULL,
    db_data_type TEXT NOT NULL,
    ordinal_position INTEGER NOT NULL,
    is_nullable INTEGER NOT NULL DEFAULT 0,
    is_primary_key INTEGER NOT NULL DEFAULT 0,
    is_foreign_key INTEGER NOT NULL DEFAULT 0,
    fk_target_table_id TEXT REFERENCES meta_tables(id),
    fk_target_column TEXT,
    default_value TEXT,
    field_kind TEXT NOT NULL DEFAULT 'physical'
);

CREATE TABLE meta_indexes (
    id TEXT PRIMARY KEY,
    meta_table_id TEXT NOT NULL REFERENCES meta_tables(id),
    index_name TEXT NOT NULL,
    column_names TEXT NOT NULL,
    is_unique INTEGER NOT NULL DEFAULT 0
);
