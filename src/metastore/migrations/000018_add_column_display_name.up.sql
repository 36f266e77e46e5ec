ALTER TABLE meta_columns ADD COLUMN display_name TEXT;
