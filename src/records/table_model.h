#pragma once

// A table's model: the catalogue record and its columns by use, read once
// and shared by the requests that use the table until the table's metadata
// changes (see metastore/cached_map.h).

#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "metastore/cached_map.h"
#include "metastore/meta_repo.h"
#include "records/params.h"

namespace oxvane::records {

struct TableModel {
  metastore::MetaTable table;
  TableColumns list;     // Purpose::kList
  TableColumns exports;  // Purpose::kExport

  // The table's columns, built from one read of them, for both purposes.
  static TableModel Build(metastore::MetaTable table, std::vector<metastore::MetaColumn> columns);
  const TableColumns& For(Purpose purpose) const {
    return purpose == Purpose::kExport ? exports : list;
  }
};

// The models kept by table ID; bounded at kTableModelBytes (an estimate of
// what the columns hold).
using TableModels = metastore::CachedMap<TableModel>;
inline constexpr size_t kTableModelBytes = 16 << 20;

// The models over the metadata store whose versions are `versions` (null:
// nothing is kept).
std::unique_ptr<TableModels> NewTableModels(
    std::shared_ptr<const metastore::MetaVersions> versions);

}  // namespace oxvane::records
