#pragma once

// The one road to a user's records: the record routes, the CSV export,
// documents, scripts' table access and endpoint modules all read and write
// rows through this store. A table is resolved by its model
// (records::TableModels, read once and kept while its metadata is unchanged)
// and its data source (datasource::Sources), once per request.
//
// Two kinds of write, named apart so that a caller says which it makes:
//   - the record routes' writes (Create, Update, Delete): the body checked
//     against the writable columns, values passed through their field-type
//     module, auto-number columns claimed, the write and its read-back in one
//     transaction, and the record event handed to the given subscribers;
//   - the lean writes of scripts and endpoint modules (CreateAsGiven,
//     UpdateAsGiven, DeleteAsGiven): values written exactly as given, no
//     check, no field-type module, no auto-number claim and no record event,
//     so that a hook's own writes never set off hooks or webhooks.
//
// One instance, built at start and shared by every request thread; it keeps
// no state of its own and holds no lock. Database work follows the given
// context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "datasource/sources.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"
#include "modulehost/module.h"
#include "query/field_value.h"
#include "records/editable_table.h"
#include "records/record.h"
#include "records/seams.h"
#include "records/table_model.h"
#include "recordstore/list_run.h"

namespace oxvane::recordstore {

// No table has the ID asked for.
inline const ErrorKind kErrTableNotFound{"table not found"};

// Where a read of one record failed.
enum class ReadStep { kBuild, kQuery, kCompute };

// Who hears of a route's write: the record event goes to `events` (null:
// nobody) on behalf of `user` (may be null).
struct EventsTo {
  records::RecordEvents* events = nullptr;
  const metastore::User* user = nullptr;
};

class RecordStore {
 public:
  struct Deps {
    const records::TableModels& models;
    const datasource::Sources& sources;
    // Claims the numbers of auto-number columns a route's create leaves out.
    const metastore::AutoNumberDefRepo& auto_numbers;
    // Field-type modules: the "auto_number" one may turn each claimed number
    // into the number stored, and the one of a column's UI type each value a
    // route writes ("transform_write_value"). Null: none.
    const modulehost::Registry* modules = nullptr;
    // Fills computed columns; null: none are filled.
    const records::ComputedColumns* computed = nullptr;
  };

  explicit RecordStore(Deps deps) : d_(deps) {}
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // --- Resolving a table

  // The model of `table_id`, null when there is no such table; `known` and
  // `failed_at` as records::TableModels::Get takes them.
  Result<std::shared_ptr<const records::TableModel>> Model(
      const Context& ctx, std::string_view table_id, const metastore::MetaTable* known = nullptr,
      records::ModelStep* failed_at = nullptr) const;
  // The data source of `table`, opened (datasource::Sources::OpenForTable).
  Result<datasource::OpenedSource> Open(const Context& ctx, const metastore::MetaTable& table,
                                        datasource::OpenStep* failed_at = nullptr) const;
  // The table as the writes take it: its stored columns with exactly one
  // primary key among them, its pool and dialect. Errors: "lookup table:
  // ...", kErrTableNotFound, "list columns: ...", "list definitions: ...",
  // the metastore's no/composite primary-key sentinels, then those of Open.
  Result<records::EditableTable> Editable(const Context& ctx, std::string_view table_id) const;

  // --- Reading

  // The stored row whose key is `key` (records::KeyField), its `columns`
  // (column names) read; nullopt when no row has the key. With `computed_for`
  // (the caller's read access) the computed columns are filled too. Keys are
  // column names; the caller applies the effective names it answers with.
  // A failure is returned as it is, with where it failed in `failed_at`.
  Result<std::optional<records::Record>> Get(const Context& ctx, const records::TableModel& model,
                                             sql::Db& pool, const query::Dialect& dialect,
                                             const query::FieldValue& key,
                                             const std::vector<std::string>& columns,
                                             const records::TableReadAccess* computed_for,
                                             ReadStep* failed_at = nullptr) const;

  // The run of a record-list plan over the table of `model`, its columns for
  // `purpose`, on its opened data source, with the computed columns filled
  // for the caller whose read access is `access`.
  RecordListRun ListRun(const records::TableModel& model, records::Purpose purpose,
                        const datasource::OpenedSource& source,
                        const records::TableReadAccess& access,
                        const ListBounds& bounds = {}) const;

  // --- The record routes' writes (catalogue errors)

  // Creates a record from a request body (keys: effective names of the
  // writable columns): a table whose key the system creates gets a new UUID
  // key, every auto-number column left out its claimed number. Answers the
  // record as stored, under effective names, after the commit and the
  // "record.created" event. Errors: 400 `invalid_field`, 500
  // `auto_number_failed`, 400 `empty_body`, 502 `connection_failed`, the
  // failed writes of `insert_failed` (wire::FailWrite), 500
  // `insert_no_result`, `insert_refetch_failed`.
  Result<records::Record> Create(const Context& ctx, const records::EditableTable& t,
                                 const boost::json::object& body, const EventsTo& to) const;
  // Updates the record whose key is `pk_text` (the path's form): checked as
  // Create checks, a self-referencing foreign key refused when it would make
  // the record its own ancestor. Errors: 400 `invalid_field`, `empty_body`,
  // `fk_cycle`, 500 `query_build_failed`, 502 `connection_failed`, the failed
  // writes of `update_failed`, 404 "record not found", 500
  // `update_refetch_failed`. Event "record.updated".
  Result<records::Record> Update(const Context& ctx, const records::EditableTable& t,
                                 std::string_view pk_text, const boost::json::object& body,
                                 const EventsTo& to) const;
  // Deletes the record whose key is `pk_text`; the "record.deleted" event
  // carries the record as it was, read first only when someone listens.
  // Errors: 400 `invalid_field`, the failed writes of `delete_failed`, 404
  // "record not found".
  Status Delete(const Context& ctx, const records::EditableTable& t, std::string_view pk_text,
                const EventsTo& to) const;

  // --- The lean writes of scripts and endpoint modules (plain errors)

  // `values` are keyed by effective names of the stored columns ("unknown
  // column: <quoted name>"); binary columns take "\x" hex text. Records come
  // back under effective names; database errors pass through with the
  // driver's text.

  // A table whose key the system creates gets a new UUID key when the values
  // name none. Nothing to write: "at least one field is required". The row
  // the database returned ("insert did not return a row" when none), or on a
  // database without RETURNING the row read back by its key: nullopt when it
  // cannot be read.
  Result<std::optional<records::Record>> CreateAsGiven(const Context& ctx,
                                                       const records::EditableTable& t,
                                                       const boost::json::object& values) const;
  // nullopt when no row has the key.
  Result<std::optional<records::Record>> UpdateAsGiven(const Context& ctx,
                                                       const records::EditableTable& t,
                                                       const boost::json::value& key,
                                                       const boost::json::object& values) const;
  // Whether a row was deleted.
  Result<bool> DeleteAsGiven(const Context& ctx, const records::EditableTable& t,
                             const boost::json::value& key) const;
  // The stored row with key `key`, as the lean path reads it: its stored
  // columns under effective names; nullopt when no row has the key.
  Result<std::optional<records::Record>> GetAsStored(const Context& ctx,
                                                     const records::EditableTable& t,
                                                     const boost::json::value& key) const;
  // The stored rows equal to every entry of `filter` (null: IS NULL; none:
  // every row), joined with AND, in key order, at most `limit` from `offset`
  // (skipped below 1), as GetAsStored reads them.
  Result<records::Records> ListAsStored(const Context& ctx, const records::EditableTable& t,
                                        const boost::json::object* filter, uint64_t limit,
                                        int64_t offset) const;

 private:
  Deps d_;
};

}  // namespace oxvane::recordstore
