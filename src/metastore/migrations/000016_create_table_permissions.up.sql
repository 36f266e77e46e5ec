CREATE TABLE table_permissions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    meta_table_id TEXT NOT NULL REFERENCES meta_tables(id),
    permission TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, meta_table_id)
);
