DROP TABLE hook_bindings;
DROP TABLE custom_endpoints;
DROP TABLE scripts;
