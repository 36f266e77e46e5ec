ALTER TABLE meta_views ADD COLUMN cms_image_column_id TEXT;
ALTER TABLE meta_views ADD COLUMN cms_title_column_id TEXT;
ALTER TABLE meta_views ADD COLUMN cms_teaser_column_id TEXT;
