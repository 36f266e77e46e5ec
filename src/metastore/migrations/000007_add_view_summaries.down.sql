ALTER TABLE meta_views DROP COLUMN summaries;
