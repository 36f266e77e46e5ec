#pragma once

// The schema export: one data source's metadata as a schema document, read in
// one metadata transaction so the document is a consistent picture even while
// others change the tables.

#include <memory>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "schemadoc/document.h"

namespace oxvane::schemadoc {

// The step that failed; the message is the store's text.
inline const ErrorKind kErrListFailed{"schema export: listing failed"};
inline const ErrorKind kErrTableReadFailed{"schema export: reading a table failed"};
inline const ErrorKind kErrColumnListFailed{"schema export: listing columns failed"};

// Safe for concurrent use; holds only the shared metadata handle.
class Exporter {
 public:
  explicit Exporter(std::shared_ptr<sql::Db> meta_db) : meta_db_(std::move(meta_db)) {}

  // The document of the data source's tables (none: "tables" null). Fails with
  // one of the kinds above.
  Result<Document> Export(const Context& ctx, std::string_view data_source_id) const;

 private:
  std::shared_ptr<sql::Db> meta_db_;
};

}  // namespace oxvane::schemadoc
