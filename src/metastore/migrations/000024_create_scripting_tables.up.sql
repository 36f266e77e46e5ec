CREATE TABLE scripts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    code TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE custom_endpoints (
    id TEXT PRIMARY KEY,
    method TEXT NOT NULL,
    path_pattern TEXT NOT NULL,
    script_id TEXT NOT NULL REFERENCES scripts(id) ON DELETE CASCADE,
    auth_mode TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX custom_endpoints_method_path ON custom_endpoints (method, path_pattern);

CREATE TABLE hook_bindings (
    id TEXT PRIMARY KEY,
    event_name TEXT NOT NULL,
    meta_table_id TEXT REFERENCES meta_tables(id) ON DELETE CASCADE,
    script_id TEXT NOT NULL REFERENCES scripts(id) ON DELETE CASCADE,
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE INDEX hook_bindings_event_table ON hook_bindings (event_name, meta_table_id);
