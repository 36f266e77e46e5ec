/*
 * Imports the records of an uploaded CSV file into a table that already exists. ImportCSVIntoTable
 * reads the upload, has DecodeMappings turn the "meta" field into mappings, and lets MapCSVColumns
 * match them against the CSV headers and the writable columns. The resulting column plan drives
 * one bulk insert inside a transaction, followed by the commit and then the audit entry. A failure
 * up to the commit is returned as a Status for the caller to write; after it the answer is 200,
 * with a warning if the audit entry failed.
 */
#include "api/datasources/csv_table_import.h"

#include <fmt/format.h>

#include "api/datasources/upload.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// The "meta" field: {"mappings": [{"csv_column", "target_column"}...]}.
std::optional<std::vector<CSVMapping>> DecodeMappings(const std::optional<std::string>& meta) {
  std::optional<wire::BodyFields> parsed = ParseMetaField(meta);
  if (!parsed) return std::nullopt;
  wire::BodyFields& f = *parsed;
  json::Value list;
  f.Get("mappings", &list);
  // A null list is let through and gives an empty vector, so the caller ends up with the
  // empty-mapping error of MapCSVColumns and not with an invalid body.
  if (!f.ok() || !(list.is_array() || list.is_null())) return std::nullopt;
  std::vector<CSVMapping> out;
  if (list.is_array()) {
    for (const json::Value& m : list.as_array()) {
      if (!(m.is_object() || m.is_null())) return std::nullopt;
      wire::BodyFields mf(m);
      CSVMapping mapping;
      mf.Get("csv_column", &mapping.csv_column);
      mf.Get("target_column", &mapping.target_column);
      if (!mf.ok()) return std::nullopt;
      out.push_back(std::move(mapping));
    }
  }
  return out;
}

struct CSVImportAnswer {
  int64_t rows_imported = 0;
  // Left out of the JSON while empty: an import of two records with its audit entry answers
  // {"rows_imported":2}.
  json::OmitEmpty<std::string> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(CSVImportAnswer, (), (rows_imported, audit_log_warning))

}  // namespace

Result<std::vector<CSVInsertColumn>> MapCSVColumns(
    const std::vector<std::string>& headers, const std::vector<metastore::MetaColumn>& writable,
    const std::vector<CSVMapping>& mappings) {
  std::vector<CSVInsertColumn> out;
  for (const CSVMapping& m : mappings) {
    // A skipped entry is not checked further, so its csv_column may name a header that does not
    // exist.
    if (!m.target_column || m.target_column->empty()) continue;
    const metastore::MetaColumn* target = nullptr;
    for (const auto& c : writable) {
      if (c.EffectiveName() == *m.target_column) {
        target = &c;
        break;
      }
    }
    if (target == nullptr) return Errorf("unknown target column: {}", Quote(*m.target_column));
    // Compared by database name, the form kept in `out`, not by the effective name the mapping
    // used.
    for (const CSVInsertColumn& done : out) {
      if (done.column == target->column_name) {
        return Errorf("target column {} is mapped more than once", Quote(target->column_name));
      }
    }
    // headers.size() stands for "not found". If two headers are equal, the first one is taken.
    size_t index = headers.size();
    for (size_t i = 0; i < headers.size(); ++i) {
      if (headers[i] == m.csv_column) {
        index = i;
        break;
      }
    }
    if (index == headers.size()) return Errorf("unknown CSV column: {}", Quote(m.csv_column));
    // csv_index counts in the full header row, so skipped columns keep their place: with headers
    // Name,Count,Ignored the mapping of Count gives 1.
    out.push_back({.csv_index = index,
                   .column = target->column_name,
                   .ui_type = target->ui_type,
                   .nullable = target->is_nullable,
                   .binary = sql::IsBinaryColumnType(target->db_data_type)});
  }
  if (out.empty()) return Status::Of(kErrEmptyMapping);
  return out;
}

Status ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w, const EditableTable& t,
                          metastore::AuditLogRepo& audit, size_t max_upload_bytes) {
  OX_ASSIGN_OR_RETURN(Upload up, ReadUpload(req, max_upload_bytes, "csv"));
  std::optional<std::vector<CSVMapping>> mappings = DecodeMappings(up.form.Value("meta"));
  if (!mappings) return wire::Fail(wire::kInvalidBody, "\"meta\" field is not valid JSON");
  // The reader works on *in, so `in` is declared first and destroyed after it.
  std::unique_ptr<ByteReader> in = up.file->Open();
  Result<std::unique_ptr<csvimport::StreamReader>> reader = csvimport::StreamReader::Open(*in);
  if (!reader.ok()) return CSVParseFailure(reader.status());
  Result<std::vector<CSVInsertColumn>> columns =
      MapCSVColumns((*reader)->headers(), t.writable, *mappings);
  if (!columns.ok()) {
    return wire::Fail(
        columns.status().Is(kErrEmptyMapping) ? wire::kEmptyMapping : wire::kInvalidField,
        columns.status());
  }
  // CSVInsertColumn::column holds the database name, so the key is recognised even if the mapping
  // named it by its display name.
  bool pk_mapped = false;
  for (const CSVInsertColumn& c : *columns) pk_mapped = pk_mapped || c.column == t.pk.column_name;
  const bool generate_key = t.table.pk_origin == "created_by_tool" && !pk_mapped;

  Result<std::unique_ptr<sql::Tx>> tx = t.pool->Begin(req.ctx);
  if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
  Result<int64_t> n =
      BulkInsertCSVRows(req.ctx, **tx, t.dialect, t.table.schema_name, t.table.table_name, *columns,
                        **reader, (*reader)->headers().size(), t.pk.column_name, generate_key);
  // A failed insert skips the commit and passes its own status on, so both failures share the
  // rollback below.
  Status committed = n.ok() ? (*tx)->Commit() : n.status();
  if (!committed.ok()) {
    (void)(*tx)->Rollback();
    // Records are read while they are inserted, so bad encoding further down the file surfaces as
    // the status of the insert.
    if (committed.Is(csvimport::kErrInvalidUTF8)) {
      return wire::Fail(wire::kInvalidEncoding, "file is not valid UTF-8 encoded text");
    }
    return wire::Fail(wire::kRowImportFailed, committed);
  }
  // Recorded after the commit, so that no entry claims records that were rolled back.
  Status recorded =
      audit.Record(req.ctx, metastore::AuditLogEntry{
                                .id = NewUUID(),
                                .data_source_id = t.table.data_source_id,
                                .user_id = auth::ActorUserID(req),
                                .action = "csv_import",
                                .target = t.table.schema_name + "." + t.table.table_name,
                                .details = fmt::format("{} rows imported via CSV", *n),
                                .created_at = NowText(),
                            });
  CSVImportAnswer out{.rows_imported = *n};
  // The records are committed: a missing audit entry must not read as a
  // failed import, which a client would retry and so import twice.
  if (!recorded.ok()) {
    out.audit_log_warning =
        "rows were imported, but this action could not be recorded in the audit log: " +
        recorded.message();
  }
  return wire::Reply(w, 200, out);
}

}  // namespace oxvane::handlers
