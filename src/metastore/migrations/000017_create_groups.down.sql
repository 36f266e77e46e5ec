DROP TABLE group_table_permissions;
DROP TABLE user_groups;
DROP TABLE groups;
