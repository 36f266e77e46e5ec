ALTER TABLE meta_views DROP COLUMN cms_teaser_column_id;
ALTER TABLE meta_views DROP COLUMN cms_title_column_id;
ALTER TABLE meta_views DROP COLUMN cms_image_column_id;
