#pragma once

// One record of a user table, by its metadata table ID and primary-key value,
// with every computed column the evaluator fills, under effective column names
// (display name when set, else column name): the record a document is made of.
//
// One instance, built at start and shared; it keeps no state and holds no
// lock. Database work follows the given context.

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/meta_repo.h"
#include "records/record.h"
#include "records/seams.h"
#include "recordstore/record_store.h"

namespace oxvane::documents {

inline const ErrorKind kErrRecordNotFound{"record not found"};
inline const ErrorKind& kErrTableNotFound = recordstore::kErrTableNotFound;

struct FetchedRow {
  records::Record record;
  // Every column of the table, stored and computed, in display order.
  std::vector<metastore::MetaColumn> columns;
};

class RowFetcher {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    // Resolves the table by its model and reads the row, its computed
    // columns filled when the store has an evaluator.
    const recordstore::RecordStore& store;
  };

  explicit RowFetcher(Deps deps) : d_(std::move(deps)) {}

  // Errors: "lookup table: ...", kErrTableNotFound, "list columns: ...",
  // "list definitions: ...", "table has no known columns", "table has no
  // primary key", "table has a composite primary key", "lookup data source:
  // ...", "table references a missing data source", "decrypt password: ...",
  // "connect: ...", "unsupported db type: ...", "build query: ..." (also a
  // key that is no "\x" hex text for a binary key column), "query record:
  // ...", kErrRecordNotFound, "compute formulas: ...". Computed columns show other tables
  // as far as `access` lets the caller read them.
  Result<FetchedRow> FetchRow(const Context& ctx, std::string_view table_id,
                              std::string_view row_id,
                              const records::TableReadAccess& access) const;

  const metastore::MetaRepo& meta_repo() const { return d_.meta_repo; }

 private:
  Deps d_;
};

}  // namespace oxvane::documents
