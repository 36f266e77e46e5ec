UPDATE meta_views
SET cms_image_column_id = json_extract(module_config, '$.image_column_id'),
    cms_title_column_id = json_extract(module_config, '$.title_column_id'),
    cms_teaser_column_id = json_extract(module_config, '$.teaser_column_id')
WHERE view_type = 'cms';

ALTER TABLE meta_views DROP COLUMN module_config;
