ALTER TABLE meta_columns DROP COLUMN fk_origin;
