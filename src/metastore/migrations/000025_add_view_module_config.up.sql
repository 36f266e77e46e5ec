ALTER TABLE meta_views ADD COLUMN module_config TEXT NOT NULL DEFAULT '{}';

-- CMS views keep their settings in module_config from now on; the legacy
-- columns stay but are no longer read.
UPDATE meta_views
SET module_config = json_object(
    'image_column_id', cms_image_column_id,
    'title_column_id', cms_title_column_id,
    'teaser_column_id', cms_teaser_column_id
)
WHERE view_type = 'cms';
