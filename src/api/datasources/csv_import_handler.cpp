/*
 * Turns an uploaded CSV file into a new table in two requests: a preview that guesses the columns,
 * and a creation that takes the columns the client settled on. The creation reads the upload
 * twice. The first pass converts each record and discards the values, so a bad cell is refused
 * before the target database is contacted; the second inserts the records in one transaction. In
 * between it takes a structure turn and records an undo step, which is abandoned if the CREATE
 * fails, undone if the rows fail, and kept and then marked done on success.
 */
#include "api/datasources/csv_import_handler.h"

#include <string_view>
#include <unordered_set>

#include <utility>

#include <fmt/format.h>

#include "api/datasources/csv_bulk_insert.h"
#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "csvimport/csvimport.h"
#include "datasource/sync.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "modulehost/exports.h"
#include "query/dialect.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// Rows kept for the sample, and also the only rows the type guess sees. A cell further down that
// contradicts the guess goes unnoticed here and is caught by the check pass of the creation.
constexpr int kPreviewRows = 1000;

// Matched to the file by position, not by name: the first entry describes the first CSV column,
// whatever its header says.
struct CSVTableColumn {
  std::string name;
  schema::ColumnUIType ui_type;  // as sent; a text naming no built-in type stays kOther
};

// Decoded but not yet checked: names may be empty or repeated, and an empty schema_name stands for
// the data source's default schema.
struct CSVTableRequest {
  std::string schema_name;
  std::string table_name;
  std::vector<CSVTableColumn> columns;
};

// The meta field of the table creation; nullopt when it is not valid JSON
// of the expected shape (a missing field is empty text, so invalid too).
std::optional<CSVTableRequest> DecodeTableMeta(const std::optional<std::string>& meta) {
  std::optional<wire::BodyFields> parsed = ParseMetaField(meta);
  if (!parsed) return std::nullopt;
  wire::BodyFields& f = *parsed;
  CSVTableRequest r;
  json::Value columns;
  f.Get("schema_name", &r.schema_name);
  f.Get("table_name", &r.table_name);
  f.Get("columns", &columns);
  // The Get calls are checked together here, so a field of the wrong type, such as a table_name of
  // 5, makes the whole meta invalid. A null list passes as no columns and is left to the
  // comparison with the header count.
  if (!f.ok() || !(columns.is_array() || columns.is_null())) return std::nullopt;
  if (columns.is_array()) {
    for (const json::Value& c : columns.as_array()) {
      if (!(c.is_object() || c.is_null())) return std::nullopt;
      wire::BodyFields cf(c);
      CSVTableColumn col;
      std::string ui_type;
      cf.Get("name", &col.name);
      cf.Get("ui_type", &ui_type);
      if (!cf.ok()) return std::nullopt;
      // An unknown type name is no decoding failure: CheckColumns refuses it later as an invalid
      // field and quotes the text as sent.
      col.ui_type = schema::ColumnUIType::FromText(ui_type);
      r.columns.push_back(std::move(col));
    }
  }
  return r;
}

// Stops at the first offending column. Names are compared byte for byte, so "Name" and "name" both
// pass here. An empty list passes too, since the number of columns is compared with the file
// separately.
Status CheckColumns(const std::vector<CSVTableColumn>& columns) {
  // Views into the names in `columns`, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(columns.size());
  for (const CSVTableColumn& c : columns) {
    if (c.name.empty()) return Status::Error("column name must not be empty");
    OX_RETURN_IF_ERROR(wire::CheckLength("column name", c.name));
    if (!seen.insert(c.name).second) return Errorf("duplicate column name: {}", Quote(c.name));
    if (!schema::IsCreatableUIType(c.ui_type.type()))
      return Errorf("unknown ui_type: {}", Quote(c.ui_type.text()));
  }
  return Status();
}

struct CSVPreviewColumn {
  std::string name;
  std::string ui_type;
};
// The listed members, in this order, are what the JSON answer carries; a member added to the
// struct needs adding here as well.
BOOST_DESCRIBE_STRUCT(CSVPreviewColumn, (), (name, ui_type))

struct CSVPreviewAnswer {
  std::vector<CSVPreviewColumn> columns;
  std::vector<std::vector<std::string>> sample_rows;
  int64_t row_count = 0;
  bool sample_truncated = false;
  // Numbers of the records whose field count differs from the header's. The header is record 1, so
  // sample_rows[10] is record 12.
  std::vector<int64_t> ragged_rows;
  std::string delimiter;
};
BOOST_DESCRIBE_STRUCT(CSVPreviewAnswer, (),
                      (columns, sample_rows, row_count, sample_truncated, ragged_rows, delimiter))

struct ErrorDetail {
  std::string code;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (code, message))

// Success, or the refused rows after the check pass (with `error`).
struct CreateFromCSVAnswer {
  bool table_created = false;
  int64_t rows_imported = 0;
  std::string schema_name;
  std::string table_name;
  // Left out of the answer when empty, so a plain success has just the first four keys.
  json::OmitEmpty<std::optional<ErrorDetail>> error;
  json::OmitEmpty<std::string> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(CreateFromCSVAnswer, (),
                      (table_created, rows_imported, schema_name, table_name, error,
                       audit_log_warning))

}  // namespace

CsvImportHandler::CsvImportHandler(Deps deps) : d_(std::move(deps)) {}

// Keeps nothing of the upload, which is why the creation request has to send the file again.
Status CsvImportHandler::PreviewCSVImport(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  (void)ds;  // only checked to exist
  OX_ASSIGN_OR_RETURN(Upload up, ReadUpload(req, d_.max_upload_bytes, "csv"));
  std::unique_ptr<ByteReader> in = up.file->Open();
  Result<csvimport::ParseResult> parsed = csvimport::Parse(*in, kPreviewRows);
  if (!parsed.ok()) return CSVParseFailure(parsed.status());

  CSVPreviewAnswer out;
  // Has to run before the rows are moved into the answer below, because the guess reads them.
  for (csvimport::ColumnGuess& g : csvimport::InferColumns(parsed->headers, parsed->rows)) {
    out.columns.push_back({std::move(g.name), std::string(schema::ToString(g.ui_type))});
  }
  out.sample_rows = std::move(parsed->rows);
  out.row_count = parsed->row_count;
  out.sample_truncated = parsed->rows_truncated;
  out.ragged_rows = std::move(parsed->ragged_rows);
  out.delimiter = std::string(1, parsed->delimiter);
  return wire::Reply(w, 200, out);
}

// Checks run from cheap to costly: meta, column names, header count, every record, then the
// connection and the DDL. Nothing is recorded or created until all of them pass.
Status CsvImportHandler::CreateTableFromCSV(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  OX_ASSIGN_OR_RETURN(Upload up, ReadUpload(req, d_.max_upload_bytes, "csv"));
  std::optional<CSVTableRequest> meta = DecodeTableMeta(up.form.Value("meta"));
  if (!meta) return wire::Fail(wire::kInvalidBody, "\"meta\" field is not valid JSON");
  if (meta->table_name.empty()) return wire::Fail(wire::kMissingField, "table_name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("table_name", meta->table_name));
  OX_RETURN_IF_ERROR(wire::CheckLength("schema_name", meta->schema_name));
  // The resolved name, not the one sent, goes into the DDL, the inserts, the audit entry and the
  // answer.
  const std::string schema_name =
      meta->schema_name.empty() ? metastore::DefaultSchema(ds) : meta->schema_name;
  const std::string& table_name = meta->table_name;
  if (Status s = CheckColumns(meta->columns); !s.ok()) return wire::Fail(wire::kInvalidField, s);

  std::vector<CSVInsertColumn> insert_columns;
  std::vector<schema::ColumnDef> defs;
  for (size_t j = 0; j < meta->columns.size(); ++j) {
    const CSVTableColumn& c = meta->columns[j];
    // The index is the column's place in meta, so a header can be renamed freely. It stays in
    // range because the header count is compared with meta below and CSVRecordValues refuses a
    // record of any other width before indexing. Every column is nullable, so a cell converted to
    // NULL is accepted.
    insert_columns.push_back(
        {.csv_index = j, .column = c.name, .ui_type = c.ui_type, .nullable = true});
    defs.push_back({.name = c.name, .ui_type = c.ui_type, .nullable = true});
  }

  CreateFromCSVAnswer out;
  out.schema_name = schema_name;
  out.table_name = table_name;
  // 400 with the answer's keys and the error; nothing was created.
  auto failed_rows = [&](std::string message) {
    out.error = ErrorDetail{"row_import_failed", std::move(message)};
    return wire::Reply(w, 400, out);
  };
  // The check pass: every record is read and converted before anything is
  // created, so a bad record refuses the whole file with nothing made.
  {
    std::unique_ptr<ByteReader> in = up.file->Open();
    Result<std::unique_ptr<csvimport::StreamReader>> reader = csvimport::StreamReader::Open(*in);
    if (!reader.ok()) return CSVParseFailure(reader.status());
    const size_t header_count = (*reader)->headers().size();
    if (meta->columns.size() != header_count) {
      return wire::Fail(
          wire::kColumnCountMismatch,
          fmt::format("meta describes {} columns but the CSV has {} -- re-run the preview step",
                      meta->columns.size(), header_count));
    }
    csvimport::Record record;
    for (;;) {
      Result<bool> got = (*reader)->Next(&record);
      if (!got.ok()) return CSVParseFailure(got.status());
      if (!*got) break;
      // The values are thrown away, so no keys are generated and only one record is held at a
      // time.
      Result<std::vector<sql::Value>> values =
          CSVRecordValues(record, header_count, insert_columns, /*keys=*/nullptr);
      if (!values.ok()) return failed_rows(values.status().message());
    }
  }

  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());
  Result<query::Dialect> dialect = query::DialectFor(ds.db_type.text());
  if (!dialect.ok()) return wire::Fail(wire::kUnsupportedDBType, dialect.status());
  // Built before the turn begins, so that a definition it refuses, such as a file column named
  // "id", leaves no step behind.
  Result<std::string> ddl =
      schema::BuildCreateTable(dialect->name, dialect->quote_ident, schema_name, table_name,
                               tables::NativeTypeResolver(d_.modules), defs);
  if (!ddl.ok()) return wire::Fail(wire::kInvalidField, ddl.status());

  // Taken only once the file has passed, and held to the end of the method because the resync
  // below works under it.
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, ds, *pool));
  // The table exists only with every row in it. PostgreSQL and SQLite create
  // it inside the insert's transaction, so a failure leaves nothing; MySQL and
  // MariaDB commit DDL at once, and there the recorded step drops it again,
  // on every way out and, should the process die, at the next turn.
  Result<datasource::PendingStep> step =
      d_.structure.Record(req.ctx, turn, metastore::kStepUndoTable, schema_name, table_name);
  // The step must be on record before the CREATE runs; otherwise a process dying between the two
  // would leave a table that no later turn knows to drop.
  if (!step.ok()) return StructureStepFailure(step.status());
  const bool ddl_commits = dialect->ddl_commits;
  if (ddl_commits) {
    Result<sql::ExecResult> created = (*pool)->Exec(req.ctx, *ddl);
    if (!created.ok()) {
      // The CREATE failed, so this request made no table. One of the same name may have existed
      // before, and undoing the step would aim the drop at that one.
      step->Abandon();
      return wire::Fail(wire::kCreateTableFailed, created.status());
    }
  }
  int64_t imported = 0;
  Status row_failure;
  {
    // The transaction lives only in this block, so it is gone before Undo has to drop the table.
    Result<std::unique_ptr<sql::Tx>> tx = (*pool)->Begin(req.ctx);
    if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
    if (!ddl_commits) {
      Result<sql::ExecResult> created = (*tx)->Exec(req.ctx, *ddl);
      if (!created.ok()) {
        step->Abandon();
        return wire::Fail(wire::kCreateTableFailed, created.status());
      }
    }
    // A fresh reader starts again at the header; the one of the check pass has been read to its
    // end.
    std::unique_ptr<ByteReader> in = up.file->Open();
    Result<std::unique_ptr<csvimport::StreamReader>> reader = csvimport::StreamReader::Open(*in);
    Result<int64_t> n =
        reader.ok() ? BulkInsertCSVRows(req.ctx, **tx, *dialect, schema_name, table_name,
                                        insert_columns, **reader, meta->columns.size(), "id",
                                        /*generate_key=*/true)
                    : Result<int64_t>(reader.status().Wrap("could not re-read uploaded file"));
    // A failed commit is treated like a failed row: rolled back, undone and reported.
    Status committed = n.ok() ? (*tx)->Commit() : n.status();
    if (committed.ok()) {
      imported = *n;
    } else {
      (void)(*tx)->Rollback();
      row_failure = committed;
    }
  }
  if (!row_failure.ok()) {
    Status undone = step->Undo();
    // A full or failing disk is the server's, not the file's.
    if (wire::StorageFailure(row_failure) != nullptr) {
      return wire::Fail(wire::kRowImportFailed, row_failure);
    }
    std::string row_error = row_failure.message();
    if (!undone.ok()) {
      row_error += "; the created table could not be dropped again: " + undone.message();
    }
    return failed_rows(row_error);
  }
  // Every row is in: from here on the table stays, and what is left (its
  // metadata) the next turn finishes should this request not.
  const Status kept = step->Keep();
  if (!kept.ok()) log::Printf("csv import: {}", kept);

  // Held back rather than returned: the table is already kept, so a failed audit entry becomes a
  // warning in the answer instead of an error.
  Status audit =
      metastore::RecordAuditEntry(req.ctx, d_.audit_repo, ds.id, auth::ActorUserID(req),
                                  "create_table_from_csv", schema_name + "." + table_name, *ddl);
  // Comes before the key's origin is set, so that the stored metadata knows the new table by then.
  OX_RETURN_IF_ERROR(ResyncAfterChange(req.ctx, d_.structure, turn, "table was created").status());
  Status marked =
      d_.meta_repo.SetTablePKOrigin(req.ctx, ds.id, schema_name, table_name, "created_by_tool");
  if (!marked.ok()) return wire::Fail(wire::kMarkPKOriginFailed, marked);
  // A record left behind once kept only makes the next turn refresh again; one
  // never kept would drop the table, so this request cannot report success.
  if (Status done = step->Done(); !done.ok()) {
    if (!kept.ok()) return wire::Fail(wire::kPersistFailed, done);
    log::Printf("csv import: {}", done);
  }

  // Set only here, because failed_rows sends the same object and relies on its defaults of false
  // and 0.
  out.table_created = true;
  out.rows_imported = imported;
  if (!audit.ok()) {
    out.audit_log_warning =
        "table was created, but this action could not be recorded in the audit log: " +
        audit.message();
  }
  return wire::Reply(w, 201, out);
}

}  // namespace oxvane::handlers
