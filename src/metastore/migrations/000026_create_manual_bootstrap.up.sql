CREATE TABLE manual_handbook_bootstrap (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    provisioned_at TEXT NOT NULL
);
