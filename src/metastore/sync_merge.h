#pragma once

// Internals of the catalogue store shared by the sources of MetaRepo: the row
// writer of meta_columns, the removal of everything that hangs on a set of
// tables, and the clean-up of tables that vanished from their database. The
// merge itself is MetaRepo::ReplaceSyncResult (meta_repo.h).

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"

namespace oxvane::metastore {

// INSERT of all 19 columns of meta_columns in table order, and its arguments
// for one record ("plain" and "{}" for an empty display format and
// configuration, NULL for absent optional values).
inline constexpr std::string_view kInsertMetaColumnSql =
    "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, ui_type, "
    "ordinal_position, is_nullable, is_primary_key, is_foreign_key, fk_target_table_id, "
    "fk_target_column, default_value, field_kind, is_display_column, display_position, "
    "display_format, format_config, display_name, fk_origin) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
sql::Args MetaColumnInsertArgs(const MetaColumn& c);

// A set of meta_tables IDs as an SQL operand of IN: a parenthesised sub-select
// or placeholder list, with the arguments it binds.
struct TableSet {
  std::string in_list;
  sql::Args args;
};

// Deletes, in this order, the link definitions with a side in the tables; the
// attachment links, attachment, formula, lookup and rollup definitions of
// their columns; the child-records definitions of their columns with their
// shown columns; their group and user permissions and views (and indexes when
// `with_indexes`); and finally every column of the tables, computed ones
// included. Failures read "<prefix> <table>: <cause>". Runs on the caller's
// transaction.
Status DeleteTableDependents(sql::Executor& tx, const Context& ctx, const TableSet& tables,
                             std::string_view prefix, bool with_indexes);

// Removes the metadata of tables that vanished from their database (see
// DeleteTableDependents; prefix "delete orphaned"). The tables' own rows and
// indexes are left to the caller. An empty list does nothing.
Status CleanupOrphanedTableData(sql::Executor& tx, const Context& ctx,
                                std::span<const std::string> table_ids);

}  // namespace oxvane::metastore
