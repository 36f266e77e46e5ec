DROP TABLE auto_number_defs;
