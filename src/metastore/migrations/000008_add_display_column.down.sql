DROP INDEX idx_meta_columns_one_display_per_table;
ALTER TABLE meta_columns DROP COLUMN is_display_column;
