/*
 * Stores custom endpoints and reads each one back together with its script. The reads share one
 * path: EndpointQuery builds the SELECT around a given tail, FindRow or ListRows runs it, and
 * ScanEndpoint turns a row into a CustomEndpointWithScript. The column order in the query, the
 * indexes in the scanner and the width 11 passed by the readers must change together.
 */
#include "metastore/custom_endpoint_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/script_rows.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

std::string EndpointQuery(std::string_view tail) {
  // These seven columns fill indexes 0 to 6; the script's columns start at 7 and bring the row to
  // 11.
  return WithScriptQuery(
      "a.id, a.method, a.path_pattern, a.script_id, a.auth_mode, a.created_at, "
      "a.version",
      "custom_endpoints", tail);
}

CustomEndpointWithScript ScanEndpoint(const sql::Row& row) {
  CustomEndpointWithScript e;
  // The struct adds no fields of its own, so filling its two base parts fills it completely.
  static_cast<CustomEndpoint&>(e) = CustomEndpoint{sql::AsText(row[0]),
                                                   sql::AsText(row[1]),
                                                   sql::AsText(row[2]),
                                                   sql::AsText(row[3]),
                                                   StoredEndpointAuth(sql::AsText(row[4])),
                                                   sql::AsText(row[5]),
                                                   sql::AsInt(row[6])};
  static_cast<ScriptRef&>(e) = ScanScriptRef(row, 7);
  return e;
}

}  // namespace

Status CustomEndpointRepo::Create(const Context& ctx, const CustomEndpoint& e) {
  // The version is not written here: the column keeps its default and e.version is ignored.
  return db_
      ->Exec(ctx,
             "INSERT INTO custom_endpoints (id, method, path_pattern, script_id, auth_mode, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {e.id, e.method, e.path_pattern, e.script_id, sql::Text(ToString(e.auth_mode)),
              e.created_at})
      .Wrap("insert custom endpoint");
}

Status CustomEndpointRepo::Update(const Context& ctx, const CustomEndpoint& e) {
  // The version is raised inside the statement, so a stored 3 becomes 4 whatever e.version holds,
  // and no separate read is needed.
  Result<sql::ExecResult> r = db_->Exec(
      ctx,
      "UPDATE custom_endpoints SET method = ?, path_pattern = ?, script_id = ?, auth_mode = ?, "
      "version = version + 1 WHERE id = ?",
      {e.method, e.path_pattern, e.script_id, sql::Text(ToString(e.auth_mode)), e.id});
  if (!r.ok()) {
    // Tested before the error is wrapped, so a taken method and path reaches the caller as a kind
    // it can match.
    if (IsUniqueViolation(r.status())) return Status::Of(kErrDuplicateEndpoint);
    return r.Wrap("update custom endpoint");
  }
  // The statement succeeded, so zero affected rows can only mean that the ID is unknown.
  return CheckAffected(*r, kErrCustomEndpointNotFound);
}

Result<std::optional<CustomEndpointWithScript>> CustomEndpointRepo::Get(const Context& ctx,
                                                                        std::string_view id) {
  return FindRow<CustomEndpointWithScript>(*db_, ctx, EndpointQuery("WHERE a.id = ?"),
                                           {sql::Text(id)}, 11, "get custom endpoint",
                                           ScanEndpoint);
}

Result<std::vector<CustomEndpointWithScript>> CustomEndpointRepo::List(const Context& ctx) {
  return ListRows<CustomEndpointWithScript>(
      *db_, ctx, EndpointQuery("ORDER BY a.created_at DESC, a.rowid DESC"), {}, 11,
      "list custom endpoints", "scan custom endpoint", ScanEndpoint);
}

Result<std::vector<CustomEndpointWithScript>> CustomEndpointRepo::ListForMethod(
    const Context& ctx, std::string_view method) {
  // Ascending, the reverse of List; rowid settles the order of equal times.
  return ListRows<CustomEndpointWithScript>(
      *db_, ctx, EndpointQuery("WHERE a.method = ? ORDER BY a.created_at, a.rowid"),
      {sql::Text(method)}, 11, "list custom endpoints for method", "scan custom endpoint",
      ScanEndpoint);
}

Status CustomEndpointRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM custom_endpoints WHERE id = ?", {sql::Text(id)},
                   "delete custom endpoint", kErrCustomEndpointNotFound);
}

}  // namespace oxvane::metastore
