CREATE TABLE project_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    default_locale TEXT NOT NULL
);
