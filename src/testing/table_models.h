#pragma once

// Test support: table models over a metadata database, read through
// repositories of their own (built without the metadata cache, so each read
// reaches the database).

#include <memory>

#include "lib/sql/sql.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/cached_map.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "records/table_model.h"

namespace oxvane::testing {

struct TableModelsOver {
  // Every Get reads the models afresh, unless `keep`: then they are kept while
  // the metadata file `versions_of` is unchanged (which must be an SQLite
  // file; by default `db`).
  explicit TableModelsOver(std::shared_ptr<sql::Db> db, bool keep = false,
                           sql::Db* versions_of = nullptr)
      : meta(db),
        lookups(db),
        rollups(db),
        formulas(db),
        links(db),
        child_records(db),
        attachments(db),
        models({.meta = meta,
                .lookups = lookups,
                .rollups = rollups,
                .formulas = formulas,
                .links = links,
                .child_records = child_records,
                .attachments = attachments},
               keep ? metastore::MetaVersions::Of(versions_of ? *versions_of : *db) : nullptr) {}

  metastore::MetaRepo meta;
  metastore::LookupDefRepo lookups;
  metastore::RollupDefRepo rollups;
  metastore::FormulaDefRepo formulas;
  metastore::LinkDefRepo links;
  metastore::ChildRecordsDefRepo child_records;
  metastore::AttachmentDefRepo attachments;
  records::TableModels models;
};

}  // namespace oxvane::testing
