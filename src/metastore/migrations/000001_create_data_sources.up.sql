CREATE TABLE data_sources (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    db_type TEXT NOT NULL,
    host TEXT,
    port INTEGER,
    database TEXT,
    username TEXT,
    encrypted_password TEXT,
    ssl_mode TEXT,
    file_path TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    last_introspected_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
