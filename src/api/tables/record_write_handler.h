#pragma once

// The record writes of a table under /api/v1/tables/{tableId}/records: create,
// update and delete, each with its read-back in one transaction and its record
// event, and the record-write gate other routes stand behind too.
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the signed-in and
// write-permission guards in front, so the handler checks no permission on the
// path's table itself.

#include <string>
#include <string_view>

#include "api/tables/editable_table_gate.h"
#include "datasource/sources.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/sql/sql.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/meta_repo.h"
#include "records/editable_table.h"
#include "records/record.h"
#include "records/seams.h"
#include "security/settings.h"
#include "wire/errors.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class RecordWriteHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    const datasource::Sources& sources;
    metastore::AutoNumberDefRepo& auto_numbers;
    // Receives record events; null: nobody subscribes.
    records::RecordEvents* events = nullptr;
    // Field-type modules; the "auto_number" one may turn each claimed number
    // into the number stored, and the one of a column's UI type each written
    // value ("transform_write_value"). Null: none.
    const modulehost::Registry* modules = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit RecordWriteHandler(Deps deps);
  RecordWriteHandler(const RecordWriteHandler&) = delete;
  RecordWriteHandler& operator=(const RecordWriteHandler&) = delete;

  // POST /tables/{tableId}/records
  Status CreateRecord(http::Request& req, http::ResponseWriter& w);
  // PATCH /tables/{tableId}/records/{pk}
  Status UpdateRecord(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/records/{pk}
  Status DeleteRecord(http::Request& req, http::ResponseWriter& w);

  // The record-write gate (handlers::LoadEditableTable) over this handler's
  // catalogue and data sources.
  Result<records::EditableTable> LoadEditableTable(const Context& ctx,
                                                   std::string_view table_id) const;
  // The catalogue error for an error of LoadEditableTable.
  static Status EditableTableError(const Status& error);

 private:
  void FireEvent(const http::Request& req, const records::EditableTable& t, std::string_view event,
                 const boost::json::value& record) const;
  // Commits a write and its read-back, then answers with the record under its
  // effective names and hands the event on; a failed commit answers as a
  // failed write of `failure` (wire::FailWrite).
  Status CommitAndAnswer(const http::Request& req, http::ResponseWriter& w, sql::Tx& tx,
                         const records::EditableTable& t, records::Record record,
                         std::string_view event, int status, const wire::ApiError& failure) const;

  Deps d_;
};

}  // namespace oxvane::handlers
