CREATE TABLE remote_connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    token_encrypted TEXT NOT NULL,
    token_prefix TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE admin_ui_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    admin_disabled INTEGER NOT NULL DEFAULT 0
);
