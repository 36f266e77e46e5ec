-- The change counters of a script's endpoints and hook bindings, which
-- clients send back whole as they do scripts.
ALTER TABLE custom_endpoints ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE hook_bindings ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
