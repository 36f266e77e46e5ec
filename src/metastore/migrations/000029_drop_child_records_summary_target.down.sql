ALTER TABLE child_records_defs ADD COLUMN summary_target_meta_column_id TEXT REFERENCES meta_columns(id);
