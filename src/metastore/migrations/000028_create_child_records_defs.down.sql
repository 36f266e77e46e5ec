DROP TABLE child_records_def_columns;
DROP TABLE child_records_defs;
