// CSV import into a data source: the preview and the table creation.

#include <fmt/format.h>

#include "api/handlers/csv_bulk_insert.h"
#include "api/handlers/datasource_handler.h"
#include "api/handlers/datasource_sync.h"
#include "csvimport/csvimport.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/strings.h"
#include "modulehost/exports.h"
#include "query/dialect.h"
#include "schema/column_types.h"
#include "schema/ddl.h"

namespace oxvane::handlers {

namespace {

// Row limit handed to the parser for the preview. The kept rows serve both as the sample shown and
// as the basis for the type guesses.
constexpr int kPreviewRows = 1000;

// One column as the client wants it. It belongs to the CSV column at the same position, so its
// name may differ from the header.
struct CSVTableColumn {
  std::string name;
  std::string ui_type;
};

// Decoded form of the "meta" field. Decoding checks shape alone; empty names and unknown types are
// refused later by the handler and CheckColumns.
struct CSVTableRequest {
  std::string schema_name;
  std::string table_name;
  std::vector<CSVTableColumn> columns;
};

// The meta field of the table creation; nullopt when it is not valid JSON
// of the expected shape (a missing field is empty text, so invalid too).
std::optional<CSVTableRequest> DecodeTableMeta(const std::optional<std::string>& meta) {
  std::optional<httpx::BodyFields> parsed = ParseMetaField(meta);
  if (!parsed) return std::nullopt;
  httpx::BodyFields& f = *parsed;
  CSVTableRequest r;
  json::Value columns;
  f.Get("schema_name", &r.schema_name);
  f.Get("table_name", &r.table_name);
  f.Get("columns", &columns);
  // Null, like a missing list, counts as no columns here. The column count check against the file
  // deals with that case later.
  if (!f.ok() || !(columns.is_array() || columns.is_null())) return std::nullopt;
  if (columns.is_array()) {
    for (const json::Value& c : columns.as_array()) {
      // A null element decodes to a column with empty texts, which CheckColumns then refuses by
      // name.
      if (!(c.is_object() || c.is_null())) return std::nullopt;
      httpx::BodyFields cf(c);
      CSVTableColumn col;
      cf.Get("name", &col.name);
      cf.Get("ui_type", &col.ui_type);
      if (!cf.ok()) return std::nullopt;
      r.columns.push_back(std::move(col));
    }
  }
  return r;
}

std::string DefaultSchemaFor(const metastore::DataSource& ds) {
  if (ds.db_type == "postgres") return "public";
  if (ds.db_type == "sqlite") return "main";
  if (ds.db_type == "mysql" || ds.db_type == "mariadb") return ds.database;
  return "";
}

// Returns the first problem found, in column order, and the caller answers it with 400.
Status CheckColumns(const std::vector<CSVTableColumn>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const CSVTableColumn& c = columns[i];
    if (c.name.empty()) return Status::Error("column name must not be empty");
    // Comparing with the earlier columns alone covers each pair once and reports the second of two
    // equal names.
    for (size_t j = 0; j < i; ++j) {
      if (columns[j].name == c.name) return Errorf("duplicate column name: {}", Quote(c.name));
    }
    if (!schema::IsCreatableUIType(c.ui_type))
      return Errorf("unknown ui_type: {}", Quote(c.ui_type));
  }
  return Status();
}

}  // namespace

// Builds the lookup that the DDL builder uses to turn a UI type into a column type. The lambda
// keeps the registry pointer, so the registry must outlive the resolver.
schema::TypeResolver NativeTypeResolver(const modulehost::Registry* modules) {
  return [modules](std::string_view dialect, std::string_view ui_type) -> Result<std::string> {
    // A module's own type wins; the built-in mapping is asked when no module supplies one for this
    // dialect.
    if (std::optional<std::string> t = modulehost::NativeType(modules, ui_type, dialect)) return *t;
    return schema::NativeType(dialect, ui_type);
  };
}

// Parses the upload and answers with guessed columns, sample rows and the delimiter found. Nothing
// is stored, so the client has to send the file again to create the table.
void DataSourceHandler::PreviewCSVImport(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  std::optional<Upload> up = ReadUpload(req, w, d_.max_upload_bytes, "csv");
  if (!up) return;
  std::unique_ptr<ByteReader> in = up->file->Open();
  Result<csvimport::ParseResult> parsed = csvimport::Parse(*in, kPreviewRows);
  if (!parsed.ok()) return WriteCSVParseError(w, parsed.status());

  json::Array columns;
  // The guesses rest on the rows the parser kept, so a later row may not fit them.
  // CreateTableFromCSV therefore converts every record before it creates anything.
  for (const csvimport::ColumnGuess& g : csvimport::InferColumns(parsed->headers, parsed->rows)) {
    json::Object c;
    c["name"] = g.name;
    c["ui_type"] = g.ui_type;
    columns.emplace_back(std::move(c));
  }
  json::Array sample;
  for (const auto& row : parsed->rows) {
    json::Array r;
    // Cells go out as text, not as the guessed type, so a cell of 007 keeps its zeros in the
    // preview.
    for (const std::string& f : row) r.emplace_back(boost::json::string_view(f));
    sample.emplace_back(std::move(r));
  }
  json::Array ragged;
  for (int64_t n : parsed->ragged_rows) ragged.emplace_back(n);
  json::Object out;
  out["columns"] = std::move(columns);
  out["sample_rows"] = std::move(sample);
  out["row_count"] = parsed->row_count;
  out["sample_truncated"] = parsed->rows_truncated;
  out["ragged_rows"] = std::move(ragged);
  // Makes a one-character string, so a comma is sent as "," and not as a number.
  out["delimiter"] = std::string(1, parsed->delimiter);
  httpx::WriteJSON(w, 200, out);
}

// Reads the upload twice: once to check every record, once to insert. In between it connects and
// builds the DDL, and after the commit it updates the audit log and the catalogue.
void DataSourceHandler::CreateTableFromCSV(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  std::optional<Upload> up = ReadUpload(req, w, d_.max_upload_bytes, "csv");
  if (!up) return;
  std::optional<CSVTableRequest> meta = DecodeTableMeta(up->form.Value("meta"));
  if (!meta) return httpx::WriteError(w, 400, "invalid_body", "\"meta\" field is not valid JSON");
  if (meta->table_name.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "table_name is required");
  }
  const std::string schema_name =
      meta->schema_name.empty() ? DefaultSchemaFor(*ds) : meta->schema_name;
  const std::string& table_name = meta->table_name;
  if (Status s = CheckColumns(meta->columns); !s.ok()) {
    return httpx::WriteError(w, 400, "invalid_field", s.message());
  }

  std::vector<CSVInsertColumn> insert_columns;
  std::vector<schema::ColumnDef> defs;
  for (size_t j = 0; j < meta->columns.size(); ++j) {
    const CSVTableColumn& c = meta->columns[j];
    // Columns pair with the file by position: the third entry of meta reads CSV field 2. The
    // insert columns and the table definition come from the same loop and so stay in step.
    insert_columns.push_back(
        {.csv_index = j, .column = c.name, .ui_type = c.ui_type, .nullable = true});
    defs.push_back({.name = c.name, .ui_type = c.ui_type, .nullable = true});
  }

  // The check pass: every record is read and converted before anything is
  // created, so a bad record refuses the whole file with nothing made.
  auto failed_rows = [&](std::string_view message) {
    // Shared by the check pass and the failed insert. The body carries the import's outcome beside
    // the error, which is taken out of the standard error body to keep its usual shape.
    json::Object out;
    out["table_created"] = false;
    out["rows_imported"] = 0;
    out["schema_name"] = schema_name;
    out["table_name"] = table_name;
    out["error"] = httpx::ErrorBody("row_import_failed", message).as_object().at("error");
    httpx::WriteJSON(w, 400, out);
  };
  {
    std::unique_ptr<ByteReader> in = up->file->Open();
    Result<std::unique_ptr<csvimport::StreamReader>> reader = csvimport::StreamReader::Open(*in);
    if (!reader.ok()) return WriteCSVParseError(w, reader.status());
    // Equal counts make each csv_index a valid field position. With 3 columns in meta and 4 in the
    // file, the request ends here with 400 before any record is read.
    const size_t header_count = (*reader)->headers().size();
    if (meta->columns.size() != header_count) {
      return httpx::WriteError(
          w, 400, "column_count_mismatch",
          fmt::format("meta describes {} columns but the CSV has {} -- re-run the preview step",
                      meta->columns.size(), header_count));
    }
    csvimport::Record record;
    for (;;) {
      Result<bool> got = (*reader)->Next(&record);
      if (!got.ok()) return WriteCSVParseError(w, got.status());
      if (!*got) break;
      Result<std::vector<sql::Value>> values =
          CSVRecordValues(record, header_count, insert_columns, /*keys=*/nullptr);
      // The converted values are dropped; this pass wants just the verdict. The first bad record
      // ends it, and its row number is in the message.
      if (!values.ok()) return failed_rows(values.status().message());
    }
  }

  // Opened after the check pass, so a file with bad records is refused without connecting to the
  // data source.
  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) return httpx::WriteError(w, 502, "connection_failed", pool.status().message());
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) {
    return httpx::WriteError(w, 400, "unsupported_db_type", dialect.status().message());
  }
  Result<std::string> ddl =
      schema::BuildCreateTable(dialect->name, dialect->quote_ident, schema_name, table_name,
                               NativeTypeResolver(d_.modules), defs);
  if (!ddl.ok()) return httpx::WriteError(w, 400, "invalid_field", ddl.status().message());

  // PostgreSQL and SQLite create the table inside the insert's transaction,
  // so a failure leaves nothing. MySQL and MariaDB commit DDL at once; there
  // the table is dropped again when the rows fail.
  const bool ddl_commits = dialect->name == "mysql";
  // Prepared up front because two failure paths need it: a transaction that cannot start and rows
  // that cannot be inserted.
  const std::string drop =
      "DROP TABLE " + query::QuoteQualified(dialect->quote_ident, schema_name, table_name);
  if (ddl_commits) {
    Result<sql::ExecResult> created = (*pool)->Exec(req.ctx, *ddl);
    if (!created.ok()) {
      return httpx::WriteError(w, 502, "create_table_failed", created.status().message());
    }
  }
  int64_t imported = 0;
  std::string row_error;
  {
    Result<std::unique_ptr<sql::Tx>> tx = (*pool)->Begin(req.ctx);
    if (!tx.ok()) {
      // The table already exists at this point and has no rows. The drop's own result is ignored,
      // since the connection error is what gets reported.
      if (ddl_commits) (void)(*pool)->Exec(req.ctx, drop);
      return httpx::WriteError(w, 502, "connection_failed", tx.status().message());
    }
    if (!ddl_commits) {
      Result<sql::ExecResult> created = (*tx)->Exec(req.ctx, *ddl);
      if (!created.ok()) {
        return httpx::WriteError(w, 502, "create_table_failed", created.status().message());
      }
    }
    // The check pass has consumed its stream, so the upload is opened afresh and read from the
    // start.
    std::unique_ptr<ByteReader> in = up->file->Open();
    Result<std::unique_ptr<csvimport::StreamReader>> reader = csvimport::StreamReader::Open(*in);
    // The meta column count stands in for the header count, as the check pass found them equal.
    // Each row gets a generated UUID in the "id" column.
    Result<int64_t> n =
        reader.ok()
            ? BulkInsertCSVRows(req.ctx, **tx, *dialect, schema_name, table_name, insert_columns,
                                **reader, meta->columns.size(), "id", /*generate_key=*/true)
            : Result<int64_t>(reader.status().Wrap("could not re-read uploaded file"));
    // Commit runs only after every row went in, and its own failure is handled like a failed row.
    Status committed = n.ok() ? (*tx)->Commit() : n.status();
    if (committed.ok()) {
      imported = *n;
    } else {
      (void)(*tx)->Rollback();
      row_error = committed.message();
    }
  }
  if (!row_error.empty()) {
    if (ddl_commits) {
      Result<sql::ExecResult> dropped = (*pool)->Exec(req.ctx, drop);
      if (!dropped.ok()) {
        // The drop failure is appended to the row error, so the client learns both why the import
        // failed and that a table was left behind.
        row_error +=
            "; the created table could not be dropped again: " + dropped.status().message();
      }
    }
    return failed_rows(row_error);
  }

  // The rows are committed by now, so a failed audit record is kept aside and becomes a warning in
  // the 201 answer.
  Status audit = RecordAudit(req.ctx, ds->id, ActorUserID(req), "create_table_from_csv",
                             schema_name + "." + table_name, *ddl);
  // Runs before the key origin is marked, so that the catalogue has been refreshed from the
  // database when the new table is looked up by name.
  Result<SyncResult> sync = ResyncDataSource(req.ctx, d_.meta_repo, d_.ds_repo, *pool, *ds);
  if (!sync.ok()) {
    return httpx::WriteError(
        w, 502, "resync_failed",
        "table was created but refreshing its metadata failed -- try syncing manually: " +
            sync.status().message());
  }
  Status marked =
      d_.meta_repo.SetTablePKOrigin(req.ctx, ds->id, schema_name, table_name, "created_by_tool");
  if (!marked.ok()) return httpx::WriteError(w, 500, "mark_pk_origin_failed", marked.message());

  json::Object out;
  out["table_created"] = true;
  out["rows_imported"] = imported;
  out["schema_name"] = schema_name;
  out["table_name"] = table_name;
  if (!audit.ok()) {
    out["audit_log_warning"] =
        "table was created, but this action could not be recorded in the audit log: " +
        audit.message();
  }
  httpx::WriteJSON(w, 201, out);
}

}  // namespace oxvane::handlers
