CREATE TABLE child_records_defs (
    id TEXT PRIMARY KEY,
    meta_column_id TEXT NOT NULL UNIQUE REFERENCES meta_columns(id),
    child_fk_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    summary_target_meta_column_id TEXT REFERENCES meta_columns(id)
);

CREATE TABLE child_records_def_columns (
    id TEXT PRIMARY KEY,
    child_records_def_id TEXT NOT NULL REFERENCES child_records_defs(id),
    target_meta_column_id TEXT NOT NULL REFERENCES meta_columns(id),
    ordinal_position INTEGER NOT NULL
);
