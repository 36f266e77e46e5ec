#pragma once

// Rows of one user table, named by its metadata table ID, read and written on
// behalf of an acting user whose table permission is checked on every call.
// Records enter and leave under effective column names.
//
// The lean path beside the record routes, for scripts and endpoint modules:
// the record store's writes "as given" (no validation, no field-type module,
// no auto-number claim) and no write fires a record event, so that a hook's
// own writes set off no hook and no webhook.
//
// One instance, built at start and shared; it keeps no state between calls and
// holds no lock. Database work follows the given context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/permission_level.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "records/editable_table.h"
#include "records/record.h"
#include "recordstore/record_store.h"

namespace oxvane::scripting {

inline const ErrorKind kErrPermissionDenied{"permission denied: insufficient table permission"};
inline const ErrorKind& kErrTableNotFound = recordstore::kErrTableNotFound;

// At most this many rows per query; a limit outside 1..kMaxQueryLimit reads this many.
inline constexpr int64_t kMaxQueryLimit = 1000;

class TableAccess {
 public:
  struct Deps {
    // Resolves the tables (by their shared models) and reads and writes the rows.
    const recordstore::RecordStore& store;
    metastore::TablePermissionRepo& table_perms;
    metastore::GroupTablePermissionRepo& group_perms;
  };

  explicit TableAccess(Deps deps);

  // Every operation authorises first (no user, or a level below the one
  // needed: kErrPermissionDenied; "resolve permission: ..."), then resolves
  // the table ("lookup table: ...", kErrTableNotFound, "list columns: ...", "list
  // definitions: ...", "table has no primary key", "table has a composite primary key", "lookup
  // data source: ...", "table references a missing data source", "decrypt password:
  // ...", "connect: ...", "unknown db_type ..."). Keys of values and filters
  // must be effective names of stored columns ("unknown column: <quoted name>"). Database
  // errors pass through with the driver's text.

  // "read". nullopt when no row has the key.
  Result<std::optional<records::Record>> GetRecord(const Context& ctx, const metastore::User* user,
                                                   std::string_view table_id,
                                                   const boost::json::value& key);
  // "read". Equality on every filter entry (null: IS NULL), joined with AND;
  // rows in the database's order.
  Result<std::vector<records::Record>> Query(const Context& ctx, const metastore::User* user,
                                             std::string_view table_id,
                                             const boost::json::object* filter, int64_t limit,
                                             int64_t offset);
  // "write". A table whose key the system creates gets a new UUID key when
  // the values name none. Nothing to write: "at least one field is required".
  // nullopt only when a database without RETURNING cannot read the row back.
  Result<std::optional<records::Record>> CreateRecord(const Context& ctx,
                                                      const metastore::User* user,
                                                      std::string_view table_id,
                                                      const boost::json::object& values);
  // "write". nullopt when no row has the key.
  Result<std::optional<records::Record>> UpdateRecord(const Context& ctx,
                                                      const metastore::User* user,
                                                      std::string_view table_id,
                                                      const boost::json::value& key,
                                                      const boost::json::object& values);
  // "write". Whether a row was deleted.
  Result<bool> DeleteRecord(const Context& ctx, const metastore::User* user,
                            std::string_view table_id, const boost::json::value& key);

 private:
  // Authorises `user` for `level` on the table, then resolves it.
  Result<records::EditableTable> Open(const Context& ctx, const metastore::User* user,
                                      std::string_view table_id, metastore::PermissionLevel level);

  Deps d_;
};

}  // namespace oxvane::scripting
