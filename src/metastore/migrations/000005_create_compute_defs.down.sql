DROP TABLE rollup_defs;
DROP TABLE lookup_defs;
DROP TABLE formula_defs;
