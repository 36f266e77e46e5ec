DROP TABLE audit_log;
ALTER TABLE meta_columns DROP COLUMN ui_type;
