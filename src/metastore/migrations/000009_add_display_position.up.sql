ALTER TABLE meta_columns ADD COLUMN display_position INTEGER NOT NULL DEFAULT 0;

-- Until a user reorders columns, the display order is the introspected order.
UPDATE meta_columns SET display_position = ordinal_position;
