DROP TABLE sql_snippets;
