ALTER TABLE meta_views DROP COLUMN group_by;
