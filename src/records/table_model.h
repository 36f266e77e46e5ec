#pragma once

// A table's model: the catalogue record, its columns by use and every
// definition of its computed columns, read once and shared by the requests
// that use the table until the table's metadata changes (see
// metastore/cached_map.h). The record routes, the export, documents and the
// evaluator take what they need of a table from its model.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/cached_map.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "records/params.h"

namespace oxvane::records {

// The definitions of one table's computed columns, as stored.
struct ComputedDefs {
  std::vector<metastore::LookupDef> lookups;
  std::vector<metastore::RollupDef> rollups;
  std::vector<metastore::FormulaDef> formulas;
  // The links whose either side is the table.
  std::vector<metastore::LinkDef> links;
  std::vector<metastore::ChildRecordsDef> child_records;
  std::vector<metastore::AttachmentDef> attachments;
};

struct TableModel {
  metastore::MetaTable table;
  TableColumns list;     // Purpose::kList
  TableColumns exports;  // Purpose::kExport
  ComputedDefs defs;

  // The table's columns, built from one read of them, for both purposes.
  static TableModel Build(metastore::MetaTable table, std::vector<metastore::MetaColumn> columns,
                          ComputedDefs defs = {});
  const TableColumns& For(Purpose purpose) const {
    return purpose == Purpose::kExport ? exports : list;
  }
  // Every column of the table, display order.
  const std::vector<metastore::MetaColumn>& columns() const { return list.all; }
};

// The estimate of what a model holds, as its cache counts it.
size_t TableModelBytes(const TableModel& model);

// What models are read from. Every member outlives the models.
struct TableModelStores {
  const metastore::MetaRepo& meta;
  const metastore::LookupDefRepo& lookups;
  const metastore::RollupDefRepo& rollups;
  const metastore::FormulaDefRepo& formulas;
  const metastore::LinkDefRepo& links;
  const metastore::ChildRecordsDefRepo& child_records;
  const metastore::AttachmentDefRepo& attachments;
};

// The read a model's load failed at.
enum class ModelStep { kTable, kColumns, kDefinitions };

// A failed load's error named by the read it failed at ("lookup table: ...",
// "list columns: ...", "list definitions: ..."), as the paths that report the
// step to their callers word it.
Status WrapModelFailure(const Status& failure, ModelStep step);

// Bound of the models kept (an estimate of what they hold).
inline constexpr size_t kTableModelBytes = 16 << 20;

// The models by table ID: each read once (the table, its columns, the six
// kinds of definition) and kept while the metadata it was read from is
// unchanged. Thread-safe; the models handed out are immutable.
class TableModels {
 public:
  // Over the metadata store whose versions are `versions` (null: nothing is
  // kept, every Get reads).
  TableModels(TableModelStores stores, std::shared_ptr<const metastore::MetaVersions> versions,
              size_t max_bytes = kTableModelBytes);
  TableModels(const TableModels&) = delete;
  TableModels& operator=(const TableModels&) = delete;

  // The model of table `table_id`; null when there is no such table. `known`,
  // when given, is the table's record the caller has already read (a read
  // model takes it instead of reading the table again). A failed read is
  // returned as it is, with the read it failed at in `failed_at` when given.
  Result<std::shared_ptr<const TableModel>> Get(const Context& ctx, std::string_view table_id,
                                                const metastore::MetaTable* known = nullptr,
                                                ModelStep* failed_at = nullptr) const;

  // Bytes the models kept now are estimated at.
  size_t Bytes() const { return kept_.Bytes(); }

 private:
  Result<std::optional<TableModel>> Read(const Context& ctx, std::string_view table_id,
                                         const metastore::MetaTable* known,
                                         ModelStep* failed_at) const;

  TableModelStores stores_;
  metastore::CachedMap<TableModel> kept_;
};

}  // namespace oxvane::records
