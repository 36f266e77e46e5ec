ALTER TABLE meta_tables DROP COLUMN public_read;
