#pragma once

// What the record routes need of the computed-field evaluator and of the
// record-event subscribers (webhooks, script hooks). The composition root fills
// both; a null pointer means "none", and the routes then pay nothing for them.

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"
#include "query/dialect.h"
#include "query/filter.h"
#include "records/record.h"
#include "records/table_model.h"

namespace oxvane::records {

// Whether the caller a page is computed for may read a table. The computed
// columns that show values of another table (foreign-key labels, lookups,
// rollups, child records, links) ask it for that table and show nothing of a
// table the caller may not read, so that a value never reveals what the table
// itself would hide. Implementations decide each table once per request.
class TableReadAccess {
 public:
  virtual ~TableReadAccess() = default;
  // True when the caller holds at least "read" on the table; an error when
  // that cannot be decided (the page then fails rather than guessing).
  virtual Result<bool> MayRead(const Context& ctx, std::string_view table_id) const = 0;
};

// Every table readable: for work that runs on no caller's behalf, or for one
// (an administrator) who may read everything.
const TableReadAccess& ReadsEveryTable();

class ComputedColumns {
 public:
  virtual ~ComputedColumns() = default;
  // Fills the computed columns (and foreign-key labels) of a page of the
  // table of `model` in place, by the model's columns and definitions;
  // `access` is the caller's.
  virtual Status Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                       const TableModel& model, Records& records,
                       const TableReadAccess& access) const = 0;
  // Rewrites leaves on foreign-key, lookup and links columns (column names)
  // of the table of `model` into key lists, in that order; a leaf on a table
  // the caller may not read tests only what the caller sees of it.
  virtual Result<query::FilterNode> ResolveFilters(const Context& ctx, sql::Db& pool,
                                                   const query::Dialect& dialect,
                                                   const TableModel& model,
                                                   query::FilterNode filter,
                                                   const TableReadAccess& access) const = 0;
};

// The table a record event concerns.
struct EventTable {
  std::string_view id;
  std::string_view schema_name;
  std::string_view table_name;
};

inline constexpr std::string_view kRecordCreated = "record.created";
inline constexpr std::string_view kRecordUpdated = "record.updated";
inline constexpr std::string_view kRecordDeleted = "record.deleted";

// Receives each record event after a successful write and before its answer is
// written: webhook deliveries first, then script hooks. Implementations copy
// what they keep and return at once; `record` is null when a deleted record
// could not be read first; `user` may be null.
class RecordEvents {
 public:
  virtual ~RecordEvents() = default;
  virtual void Fire(std::string_view data_source_id, std::string_view event,
                    const boost::json::value& record, const EventTable& table,
                    const metastore::User* user) = 0;
};

}  // namespace oxvane::records
