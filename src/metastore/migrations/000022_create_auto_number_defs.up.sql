CREATE TABLE auto_number_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    next_value INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
