#pragma once

// What every computed-column kind shares: matching keys across tables and
// drivers, collecting a page's keys, reading related rows in one statement,
// the foreign-key label maps of a record, and telling a broken definition from
// a failing database.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "compute/record.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "query/statement.h"
#include "records/seams.h"

namespace oxvane::compute {

// The text by which two keys match: the printed key (query::PrintedKey), except
// that a whole float within the 64-bit integer ranges prints as that integer,
// so numbers compare by value whatever their kind (a module's 1000000.0 matches
// the integer key 1000000).
std::string MatchKey(const boost::json::value& v);

// A key as a statement argument: a whole float binds as the integer it equals,
// so integer columns of every dialect accept it.
sql::Value KeyArg(const boost::json::value& v);
std::vector<sql::Value> KeyArgs(const std::vector<boost::json::value>& keys);
// The keys as the operand of an "in" leaf (whole floats as integers).
boost::json::array KeyList(const std::vector<boost::json::value>& keys);

// The values under `key` of the records, in page order, each once by MatchKey;
// records lacking the key or holding null there are skipped.
std::vector<boost::json::value> DistinctNonNilValues(const Records& records, std::string_view key);

// The non-null keys of a list, each once by MatchKey, in order.
std::vector<boost::json::value> UniqueKeys(const std::vector<boost::json::value>& keys);

// One value per record in page order: the value under `key`, null when absent.
boost::json::array ValuesPerRecord(const Records& records, std::string_view key);

// The record's value under `key`, or nullptr when it is absent or null.
const boost::json::value* PresentValue(const Record& record, std::string_view key);

// Writes `value` under `key` into every record.
void SetAll(Records& records, std::string_view key, const boost::json::value& value);

using KeyedValues = std::unordered_map<std::string, boost::json::value>;

// Writes under `column` of every record what `found` holds for MatchKey of the
// record's value under `key`, or `missing` when the record has no key or the
// map no entry. `found` maps text to something a JSON value is built from.
template <typename Map>
void WriteByKey(Records& records, std::string_view key, std::string_view column, const Map& found,
                const boost::json::value& missing) {
  for (auto& r : records) {
    const boost::json::value* k = PresentValue(r, key);
    auto it = k == nullptr ? found.end() : found.find(MatchKey(*k));
    r[column] = it == found.end() ? missing : boost::json::value(it->second);
  }
}

// Runs a two-column statement (key, value) and maps each row's MatchKey of the
// key to its value (driver values normalised; a later row replaces an earlier
// one). The database's error comes back unwrapped.
Result<KeyedValues> FetchKeyedValues(const Context& ctx, sql::Db& pool, const query::Statement& st);

// Runs a statement and hands each row to `fn` as a record keyed by the column
// names the database reports (driver values normalised). `fn` may stop the read
// with an error, which is returned.
Status ForEachRow(const Context& ctx, sql::Db& pool, const query::Statement& st,
                  const std::function<Status(Record&& row)>& fn);

// The first column flagged as display column, or nullptr.
const metastore::MetaColumn* FindDisplayColumn(const std::vector<metastore::MetaColumn>& columns);

// {"display_format", "format_config", "ui_type"} of a display column.
boost::json::object FkDisplayFormatMeta(const metastore::MetaColumn& display);

// The stored display values of the rows of `table` whose `key_column` is among
// `keys`, by MatchKey of the key.
Result<KeyedValues> FetchPhysicalDisplayValues(const Context& ctx, sql::Db& pool,
                                               const query::Dialect& dialect,
                                               const metastore::MetaTable& table,
                                               std::string_view key_column,
                                               const metastore::MetaColumn& display,
                                               const std::vector<boost::json::value>& keys);

// Puts `label` and `format` under `column` into the record's "_fk_display" and
// "_fk_display_format" maps, creating (or replacing a non-map value by) either.
void PutFkDisplay(Record& record, std::string_view column, const boost::json::value& label,
                  const boost::json::object& format);

// Whether the caller may read table `table_id`, the failure wrapped as
// "check read permission on table <id>".
Result<bool> MayRead(const Context& ctx, const records::TableReadAccess& access,
                     std::string_view table_id);

// Whether a failed read of related rows is the definition's own fault (a table,
// column or function the database refuses), which costs that column its values
// but not the page. A lost connection or an ended request is not.
bool IsDefinitionFault(const Context& ctx, const Status& st);

// The one log line of a column left without values: "compute: <what> <name>:
// <error> (column left <left>)".
void LogDefinitionFault(std::string_view what, std::string_view column, const Status& st,
                        std::string_view left);

}  // namespace oxvane::compute
