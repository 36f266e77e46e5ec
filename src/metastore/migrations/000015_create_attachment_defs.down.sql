DROP TABLE attachment_files;
DROP TABLE attachment_defs;
