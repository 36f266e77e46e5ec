ALTER TABLE meta_columns DROP COLUMN format_config;
ALTER TABLE meta_columns DROP COLUMN display_format;
