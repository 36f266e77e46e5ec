ALTER TABLE hook_bindings DROP COLUMN version;
ALTER TABLE custom_endpoints DROP COLUMN version;
