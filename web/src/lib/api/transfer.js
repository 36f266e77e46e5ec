// Imports and exports: CSV into a new or an existing table, CSV out of a
// table, SQL scripts, the schema document and the SQLite file.
import { api, fetchFile, fileForm, query, seg } from './core.js';

const ds = (id) => `/datasources/${seg(id)}`;

/** Suggested columns with UI types, up to 1000 sample rows, the row count and the delimiter. */
export const previewCSV = (id, file) => api('POST', `${ds(id)}/csv-import/preview`, fileForm(file));
/** meta: {schema_name?, table_name, columns: [{name, ui_type}]}, one column per CSV column in file order. */
export const createTableFromCSV = (id, file, meta) => api('POST', `${ds(id)}/csv-import/tables`, fileForm(file, { meta }));
/** mappings: [{csv_column, target_column}]; a target of null skips the CSV column. */
export const importCSVIntoTable = (tableId, file, mappings) =>
	api('POST', `/tables/${seg(tableId)}/csv-import`, fileForm(file, { meta: { mappings } }));
/** The records of a table (as a saved view shows them, when one is given) as a CSV file. */
export const exportCSV = (tableId, view) => fetchFile('GET', `/tables/${seg(tableId)}/records/export${query({ view })}`);

/** The statements of a script with their kinds; nothing runs. */
export const previewSQLImport = (id, file) => api('POST', `${ds(id)}/sql-import/preview`, fileForm(file));
/** Runs the script; the answer reports every statement. */
export const runSQLImport = (id, file) => api('POST', `${ds(id)}/sql-import`, fileForm(file));

export const exportSchema = (id) => fetchFile('GET', `${ds(id)}/export-schema`);
/** `doc` is the schema document as chosen (a Blob); the server reads it as it is. */
export const importSchema = (id, doc) => api('POST', `${ds(id)}/import-schema`, doc);

/** A consistent copy of an SQLite data source's file. */
export const downloadSQLite = (id) => fetchFile('GET', `${ds(id)}/download`);
