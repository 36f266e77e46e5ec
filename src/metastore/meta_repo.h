#pragma once

// The catalogue of the users' tables and columns: one MetaTable per table of a
// connected data source and one MetaColumn per column, physical or computed.
// Everything the system adds on top (views, permissions, computed columns,
// counters, attachment links, hook bindings) hangs on the IDs of these rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/field_kind.h"
#include "schema/ui_type.h"

namespace oxvane::metastore {

class WriteTurn;

inline constexpr std::string_view kPKOriginExisting = "existing";
inline constexpr std::string_view kPKOriginCreatedByTool = "created_by_tool";
inline constexpr std::string_view kFKOriginAppManaged = "app_managed";
inline constexpr std::string_view kFieldKindPhysical = ToString(FieldKind::kPhysical);
inline constexpr std::string_view kFieldKindAutoNumber = ToString(FieldKind::kAutoNumber);
// The record key under which foreign-key display values travel; no column may
// take it as its effective name.
inline constexpr std::string_view kFKDisplayKey = "_fk_display";

// One table of a connected database (a row of meta_tables).
struct MetaTable {
  std::string id{};
  std::string data_source_id{};
  std::string schema_name{};
  std::string table_name{};
  std::string pk_origin{};  // "existing" or "created_by_tool"
  std::optional<std::string> last_synced_at{};
  std::string created_at{};
  bool public_read = false;
};

// One line of a data source's table list.
struct MetaTableSummary {
  std::string id{};
  std::string schema_name{};
  std::string table_name{};
  int64_t column_count = 0;  // physical and computed
  std::optional<std::string> last_synced_at{};
  bool public_read = false;
};

// One column (a row of meta_columns), physical or computed.
struct MetaColumn {
  std::string id{};
  std::string meta_table_id{};
  std::string column_name{};
  std::string db_data_type{};
  schema::ColumnUIType ui_type{};
  int64_t ordinal_position = 0;
  bool is_nullable = false;
  bool is_primary_key = false;
  bool is_foreign_key = false;
  std::optional<std::string> fk_target_table_id{};
  std::optional<std::string> fk_target_column{};
  std::optional<std::string> default_value{};
  StoredFieldKind field_kind{};
  bool is_display_column = false;
  int64_t display_position = 0;
  std::string display_format{};
  std::string format_config{};  // JSON object text
  std::optional<std::string> display_name{};
  std::string fk_origin{};  // "" or "app_managed"

  // The name the API shows: a non-empty display name, else the column name.
  const std::string& EffectiveName() const;
  // True for the kinds that exist in the user's table (kPhysical,
  // kAutoNumber); every other kind, and a text that names none, is computed
  // on read.
  bool IsRealColumn() const;
};

// One index of a user table; only the synchronisation merge writes these, with
// fresh IDs every time.
struct MetaIndex {
  std::string id{};
  std::string meta_table_id{};
  std::string index_name{};
  std::vector<std::string> column_names{};
  bool is_unique = false;
};

// The tables and real columns of a data source that were stored when a
// catalogue reading began (MetaRepo::ReadCatalogueBaseline). A merge given the
// baseline drops only what the reading could have seen: a stored table or real
// column missing from it came in after the reading began, so its absence from
// the reading says nothing, and it stays as stored.
struct CatalogueBaseline {
  std::unordered_set<std::string> table_ids;
  std::unordered_set<std::string> column_ids;
};

// The one column of `columns` that is a primary key. Fails with
// kErrNoPrimaryKey when there is none and kErrCompositePrimaryKey when there
// are several (both unwrapped).
Result<MetaColumn> SinglePrimaryKeyColumn(std::span<const MetaColumn> columns);

// Store of meta_tables, meta_columns and meta_indexes. Holds only the shared
// database handle; safe for concurrent use. Lookups that find nothing return
// std::nullopt and no error. Sentinel errors (kErrColumnNotFound,
// kErrDuplicateColumnName) come back unwrapped; other failures are wrapped with
// a prefix naming the step.
class MetaRepo {
 public:
  explicit MetaRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Ordered by schema, then table name.
  Result<std::vector<MetaTableSummary>> ListTablesForDataSource(
      const Context& ctx, std::string_view data_source_id) const;
  Result<std::optional<MetaTable>> GetTable(const Context& ctx, std::string_view table_id) const;
  // Neither table setter fails when no row matches.
  Status SetTablePKOrigin(const Context& ctx, std::string_view data_source_id,
                          std::string_view schema_name, std::string_view table_name,
                          std::string_view origin) const;
  Status SetTablePublicRead(const Context& ctx, std::string_view table_id, bool public_read) const;

  // Inserts the row as given ("plain" and "{}" for an empty display format and
  // configuration); the caller supplies id, kind, UI type and positions.
  Status CreateComputedColumn(const Context& ctx, const MetaColumn& column) const;
  // Deletes the column, its definitions, its attachment links and, for a links
  // column, the link definition and the other side's column, atomically. An
  // unknown id deletes nothing and succeeds.
  Status DeleteComputedColumn(const Context& ctx, std::string_view column_id) const;
  // Deletes the data source's catalogue and everything that hangs on it
  // (definitions, links, permissions, views, indexes, webhooks), atomically.
  Status DeleteAllForDataSource(const Context& ctx, std::string_view data_source_id) const;

  // Ordered by display position (ties in no defined order).
  Result<std::vector<MetaColumn>> ListColumnsForTable(const Context& ctx,
                                                      std::string_view table_id) const;
  Result<std::optional<MetaColumn>> GetColumn(const Context& ctx, std::string_view column_id) const;

  // Makes `column_id` the table's only display column, or clears it when
  // absent. A column of another table gives kErrColumnNotFound and changes
  // nothing.
  Status SetDisplayColumn(const Context& ctx, std::string_view table_id,
                          std::optional<std::string_view> column_id) const;
  // Numbers the listed columns 0, 1, 2, ... in list order; all or nothing.
  Status SetColumnOrder(const Context& ctx, std::string_view table_id,
                        std::span<const std::string> column_ids) const;
  Status SetColumnUIType(const Context& ctx, std::string_view column_id,
                         const schema::ColumnUIType& ui_type) const;
  Status SetColumnFieldKind(const Context& ctx, std::string_view column_id,
                            FieldKind field_kind) const;
  Status SetColumnFormat(const Context& ctx, std::string_view column_id,
                         std::string_view display_format, std::string_view format_config) const;
  Status SetColumnForeignKey(const Context& ctx, std::string_view column_id,
                             std::string_view target_table_id, std::string_view target_column,
                             std::string_view origin) const;
  // Sets the display name, or clears it for an absent or empty name. Refuses
  // "_fk_display" ("<quoted name> is a reserved name") and an effective name another
  // column of the table already has (kErrDuplicateColumnName). Check and write
  // run in one immediate transaction, so concurrent renames cannot both pass.
  Status SetColumnDisplayName(const Context& ctx, std::string_view column_id,
                              std::optional<std::string_view> name) const;

  // Replaces the stored catalogue of one data source with a fresh reading,
  // keeping the IDs and settings of tables and real columns that still exist,
  // leaving computed columns alone and removing the metadata of vanished
  // tables. The lists are updated in place to the stored IDs and settings; after
  // a failure nothing is stored and the lists must not be used. With a
  // `baseline` taken before the reading began, tables and real columns stored
  // since then that the reading lacks are kept untouched (their indexes
  // too) and are not in the lists; without one, the reading is taken to have
  // seen everything stored.
  Status ReplaceSyncResult(const Context& ctx, std::string_view data_source_id,
                           std::vector<MetaTable>& tables, std::vector<MetaColumn>& columns,
                           std::vector<MetaIndex>& indexes,
                           const CatalogueBaseline* baseline = nullptr) const;
  // What is stored of the data source now, for ReplaceSyncResult after a
  // reading that begins afterwards. Error: "read catalogue baseline: ...".
  Result<CatalogueBaseline> ReadCatalogueBaseline(const Context& ctx,
                                                  std::string_view data_source_id) const;

 private:
  friend class WriteTurn;

  Status SetColumnField(const Context& ctx, std::string_view sql, const sql::Args& args,
                        std::string_view prefix) const;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
