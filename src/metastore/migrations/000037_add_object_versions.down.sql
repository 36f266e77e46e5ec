ALTER TABLE scripts DROP COLUMN version;
ALTER TABLE webhooks DROP COLUMN version;
ALTER TABLE groups DROP COLUMN version;
