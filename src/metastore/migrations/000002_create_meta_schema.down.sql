DROP TABLE meta_indexes;
DROP TABLE meta_columns;
DROP TABLE meta_tables;
