ALTER TABLE meta_columns ADD COLUMN display_format TEXT NOT NULL DEFAULT 'plain';
ALTER TABLE meta_columns ADD COLUMN format_config TEXT NOT NULL DEFAULT '{}';
