CREATE TABLE link_defs (
    id TEXT PRIMARY KEY,
    meta_table_a_id TEXT NOT NULL REFERENCES meta_tables(id),
    meta_column_a_id TEXT NOT NULL UNIQUE,
    meta_table_b_id TEXT NOT NULL REFERENCES meta_tables(id),
    meta_column_b_id TEXT NOT NULL UNIQUE,
    junction_meta_table_id TEXT NOT NULL REFERENCES meta_tables(id),
    junction_column_a_name TEXT NOT NULL,
    junction_column_b_name TEXT NOT NULL
);
