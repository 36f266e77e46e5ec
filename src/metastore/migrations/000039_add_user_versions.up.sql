-- The change counter of a user's e-mail and role, which the administration
-- form sends back whole.
ALTER TABLE users ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
