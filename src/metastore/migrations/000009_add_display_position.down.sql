ALTER TABLE meta_columns DROP COLUMN display_position;
