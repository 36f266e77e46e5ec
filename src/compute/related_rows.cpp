/*
 * Collects keys from a page, turns them into query arguments and matches the fetched rows back to
 * their records. One rule ties the steps together: a whole float counts as the integer it equals
 * in match texts, arguments and filter lists alike, so a key that arrives as 7.0 finds the row
 * stored under 7. Other helpers here supply display labels, check read access and decide whether a
 * query error ends the page or only blanks a column.
 */
#include "compute/related_rows.h"

#include <cmath>
#include <unordered_set>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "query/filter.h"
#include "query/printed_key.h"
#include "query/read_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;

// 2^63 and 2^64, exactly representable.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// The integer a whole float equals, when one of the 64-bit kinds holds it.
std::optional<bj::value> WholeFloatAsInteger(double d) {
  // Infinity equals its own truncation, so it has to be refused by the finite test before the
  // casts below.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The upper bound is exclusive because 2^63 does not fit a signed integer and casting it would
  // be undefined. So 7.0 gives signed 7, 2^63 gives an unsigned value on the next line, and 2^64
  // gives nothing.
  if (d >= -kTwo63 && d < kTwo63) return bj::value(static_cast<int64_t>(d));
  if (d >= 0 && d < kTwo64) return bj::value(static_cast<uint64_t>(d));
  return std::nullopt;
}

}  // namespace

// Both sides of a match must pass through here: 7.0 and 7 print alike, while 7.5 keeps its own
// text. Comparing raw values or other printed forms would lose matches.
std::string MatchKey(const bj::value& v) {
  if (v.is_double()) {
    if (auto whole = WholeFloatAsInteger(v.get_double())) return query::PrintedKey(*whole);
  }
  return query::PrintedKey(v);
}

// Applies the same reduction as MatchKey, so the database is asked for the integer under which the
// row is later matched.
sql::Value KeyArg(const bj::value& v) {
  if (v.is_double()) {
    if (auto whole = WholeFloatAsInteger(v.get_double())) return query::ArgOf(*whole);
  }
  return query::ArgOf(v);
}

std::vector<sql::Value> KeyArgs(const std::vector<bj::value>& keys) {
  std::vector<sql::Value> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(KeyArg(k));
  return out;
}

bj::array KeyList(const std::vector<bj::value>& keys) {
  bj::array out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    // The reduction again, this time for keys that go into a filter as JSON values instead of
    // statement arguments.
    std::optional<bj::value> whole;
    if (k.is_double()) whole = WholeFloatAsInteger(k.get_double());
    out.push_back(whole ? *whole : k);
  }
  return out;
}

// Keeps the first of equal keys, in page order and in its original form: 3, null, 3.0 and 5 give 3
// and 5. Reducing floats is left to KeyArg and KeyList.
std::vector<bj::value> DistinctNonNilValues(const Records& records, std::string_view key) {
  std::vector<bj::value> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : records) {
    const bj::value* v = PresentValue(r, key);
    if (v == nullptr) continue;
    if (seen.insert(MatchKey(*v)).second) out.push_back(*v);
  }
  return out;
}

std::vector<bj::value> UniqueKeys(const std::vector<bj::value>& keys) {
  std::vector<bj::value> out;
  std::unordered_set<std::string> seen;
  for (const auto& k : keys) {
    if (!k.is_null() && seen.insert(MatchKey(k)).second) out.push_back(k);
  }
  return out;
}

// Unlike DistinctNonNilValues this keeps duplicates and puts null for a missing value, because a
// module's answer is matched to records by position.
bj::array ValuesPerRecord(const Records& records, std::string_view key) {
  bj::array out;
  out.reserve(records.size());
  for (const auto& r : records) {
    auto it = r.find(key);
    out.push_back(it == r.end() ? bj::value(nullptr) : it->value());
  }
  return out;
}

// The pointer leads into the record and must not be used after the record is changed. A missing
// key and a stored null look the same to the caller.
const bj::value* PresentValue(const Record& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

void SetAll(Records& records, std::string_view key, const bj::value& value) {
  for (auto& r : records) r[key] = value;
}

Result<KeyedValues> FetchKeyedValues(const Context& ctx, sql::Db& pool,
                                     const query::Statement& st) {
  KeyedValues out;
  OX_RETURN_IF_ERROR(pool.QueryEach(
      ctx, st.sql, st.args, [&](const std::vector<std::string>&, const sql::Row& row) -> Status {
        if (row.size() < 2) return Errorf("keyed read: expected 2 columns, got {}", row.size());
        // Column order decides: the first is the key, the second the value, and further ones are
        // ignored. If two rows share a key, the later one wins.
        out[MatchKey(NormalizeDriverValue(row[0]))] = NormalizeDriverValue(row[1]);
        return Status();
      }));
  return out;
}

Status ForEachRow(const Context& ctx, sql::Db& pool, const query::Statement& st,
                  const std::function<Status(Record&& row)>& fn) {
  return pool.QueryEach(ctx, st.sql, st.args,
                        [&](const std::vector<std::string>& columns, const sql::Row& row) {
                          Record rec;
                          rec.reserve(columns.size());
                          for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                            rec[columns[i]] = NormalizeDriverValue(row[i]);
                          }
                          return fn(std::move(rec));
                        });
}

// Returns the first flagged column as a pointer into the caller's vector, which must stay alive
// and unchanged while it is used.
const metastore::MetaColumn* FindDisplayColumn(const std::vector<metastore::MetaColumn>& columns) {
  for (const auto& c : columns) {
    if (c.is_display_column) return &c;
  }
  return nullptr;
}

bj::object FkDisplayFormatMeta(const metastore::MetaColumn& display) {
  bj::object meta;
  meta["display_format"] = display.display_format.empty() ? "plain" : display.display_format;
  bj::value config = bj::object();
  if (!display.format_config.empty()) {
    // A stored text that is no JSON object (older or hand-edited rows) shows as {}.
    auto parsed = json::Parse(display.format_config);
    if (parsed.ok()) config = std::move(*parsed);
  }
  meta["format_config"] = std::move(config);
  meta["ui_type"] = std::string(display.ui_type.text());
  return meta;
}

Result<KeyedValues> FetchPhysicalDisplayValues(const Context& ctx, sql::Db& pool,
                                               const query::Dialect& dialect,
                                               const metastore::MetaTable& table,
                                               std::string_view key_column,
                                               const metastore::MetaColumn& display,
                                               const std::vector<bj::value>& keys) {
  // Names the display column in the select, so it must be one stored in the table; the key comes
  // first, as FetchKeyedValues expects.
  OX_ASSIGN_OR_RETURN(query::Statement st,
                      query::BuildSelectRecords(
                          dialect, table.schema_name, table.table_name,
                          {std::string(key_column), display.column_name},
                          query::Leaf(std::string(key_column), query::FilterOp::kIn, KeyList(keys)),
                          {}, keys.size(), 0));
  return FetchKeyedValues(ctx, pool, st);
}

void PutFkDisplay(Record& record, std::string_view column, const bj::value& label,
                  const bj::object& format) {
  // Creates the map at the first foreign-key column and reuses it for later ones. The returned
  // reference must be used before the next call, as adding a key to the record may move its
  // values.
  auto slot = [&](std::string_view name) -> bj::object& {
    bj::value& v = record[name];
    if (!v.is_object()) v = bj::object();
    return v.get_object();
  };
  slot("_fk_display")[column] = label;
  slot("_fk_display_format")[column] = format;
}

Result<bool> MayRead(const Context& ctx, const records::TableReadAccess& access,
                     std::string_view table_id) {
  Result<bool> may = access.MayRead(ctx, table_id);
  if (!may.ok())
    return may.status().Wrap(fmt::format("check read permission on table {}", Quote(table_id)));
  return *may;
}

// An ended context counts as no definition fault, since a cancelled query would otherwise be
// logged as a bad definition and its column blanked.
bool IsDefinitionFault(const Context& ctx, const Status& st) {
  return !st.ok() && !st.Is(sql::kErrConnFailed) && !st.Is(sql::kErrDbClosed) && !ctx.Done();
}

void LogDefinitionFault(std::string_view what, std::string_view column, const Status& st,
                        std::string_view left) {
  log::Printf("compute: {} {}: {} (column left {})", what, Quote(column), st.message(), left);
}

}  // namespace oxvane::compute
