DROP TABLE admin_ui_settings;
DROP TABLE remote_connections;
