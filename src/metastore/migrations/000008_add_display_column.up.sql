ALTER TABLE meta_columns ADD COLUMN is_display_column INTEGER NOT NULL DEFAULT 0;

CREATE UNIQUE INDEX idx_meta_columns_one_display_per_table
    ON meta_columns (meta_table_id)
    WHERE is_display_column = 1;
