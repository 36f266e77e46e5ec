DROP TABLE table_permissions;
