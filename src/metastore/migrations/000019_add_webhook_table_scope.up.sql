ALTER TABLE webhooks ADD COLUMN table_ids TEXT;
