DROP TABLE link_defs;
