DROP INDEX IF EXISTS idx_meta_views_meta_table_id;
DROP TABLE IF EXISTS meta_views;
