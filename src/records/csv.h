#pragma once

// The CSV form of exported records: which columns, in which order, and how each
// value is written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "metastore/field_kind.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"

namespace oxvane::records {

// Rows per read of an export, and the most rows one export holds.
inline constexpr int64_t kCsvExportPageSize = 2000;
inline constexpr int64_t kCsvExportRowLimit = 1000000;

// Without a view column list every column in the given order; otherwise the
// visible entries that name a column (in list order, repeats kept), then every
// column no entry mentions.
std::vector<const metastore::MetaColumn*> ResolveExportColumns(
    const std::vector<metastore::MetaColumn>& columns,
    const std::vector<metastore::ViewColumn>& view_columns);

// The keys of a child row other than "__pk", ascending byte order.
std::vector<std::string> ChildRecordsCSVColumnOrder(const boost::json::object& child_row);

// The field text of one value of a column of `kind`: empty for null; a
// links column's linked rows as their labels, a child-records column's rows as
// "key: value" pairs, an attachment column's files as their names; anything
// else its printed key.
std::string FormatCSVCell(const boost::json::value& v,
                          std::optional<metastore::FieldKind> kind = std::nullopt);

// Appends one field, quoted when it holds a comma, a quote, CR or LF, begins
// with white space, or is exactly "\.".
void AppendCSVField(std::string* out, std::string_view field);

}  // namespace oxvane::records
