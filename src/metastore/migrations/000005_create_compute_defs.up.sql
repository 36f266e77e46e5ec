CREATE TABLE formula_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    expression TEXT NOT NULL,
    referenced_meta_column_ids TEXT NOT NULL DEFAULT '[]'
);

CREATE TABLE lookup_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    fk_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    target_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id)
);

CREATE TABLE rollup_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    child_fk_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    target_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    aggregate_fn TEXT NOT NULL
);
