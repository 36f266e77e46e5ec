-- The change counters of the objects clients send back whole. Number 36 stays
-- unused: an earlier build recorded a 36 of its own, since withdrawn.
ALTER TABLE groups ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE webhooks ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE scripts ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
