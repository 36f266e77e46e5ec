#pragma once

// The record routes of a table under /api/v1/tables/{tableId}/records: the
// paged list (filters, sorts, grouping, summaries, saved-view defaults) and one
// record by key. The CSV export is RecordExportHandler's
// (record_export_handler.h), the writes RecordWriteHandler's
// (record_write_handler.h), the links of a record RecordLinkHandler's
// (record_link_handler.h).
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the table guards in front (read or
// public read for the reads, signed-in with write permission for the writes),
// so the handler checks no permission on the path's table itself.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tables/record_list_run.h"
#include "api/tables/record_list_steps.h"
#include "datasource/sources.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "query/dialect.h"
#include "records/in_memory.h"
#include "records/list_plan.h"
#include "records/params.h"
#include "records/seams.h"
#include "records/table_model.h"
#include "wire/errors.h"

namespace oxvane::handlers {

class RecordHandler {
 public:
  struct Deps {
    // The tables' models: each read once and kept while its metadata is
    // unchanged.
    const records::TableModels& models;
    metastore::ViewRepo& views;
    const datasource::Sources& sources;
    // Fills computed columns and rewrites filters on them; null: none.
    const records::ComputedColumns* computed = nullptr;
    // Most rows a table may have for filters and sorts on formula columns and
    // summaries over computed columns, which read the whole table; the most
    // bytes of values those records may hold, and the longest reading and
    // computing them may take.
    int64_t in_memory_row_limit = records::kInMemoryRowLimit;
    size_t in_memory_bytes = records::kInMemoryBytes;
    std::chrono::milliseconds in_memory_time_limit = records::kInMemoryTimeLimit;
  };

  explicit RecordHandler(Deps deps);
  RecordHandler(const RecordHandler&) = delete;
  RecordHandler& operator=(const RecordHandler&) = delete;

  // GET /tables/{tableId}/records
  Status Records(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/records/{pk}
  Status GetRecord(http::Request& req, http::ResponseWriter& w);

 private:
  // The run of a plan over what the request has read.
  RecordListRun ListRun(const http::Request& req, const ListedTable& t,
                        const datasource::OpenedSource& src) const;

  Deps d_;
};

}  // namespace oxvane::handlers
