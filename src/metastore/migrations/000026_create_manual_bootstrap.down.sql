DROP TABLE manual_handbook_bootstrap;
