ALTER TABLE webhooks DROP COLUMN table_ids;
