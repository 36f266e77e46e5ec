/*
 * Holds the display format set and turns affected-row counts and error texts into the outcomes
 * repositories act on.
 */
#include "metastore/common.h"

namespace oxvane::metastore {

const std::set<std::string_view>& ValidDisplayFormats() {
  static const std::set<std::string_view> kSet = {
      "plain", "label", "tags",   "date_format", "number_format", "markdown", "email",
      "phone", "url",   "button", "data_size",   "color",         "duration"};
  return kSet;
}

Status CheckAffected(const sql::ExecResult& result, const ErrorKind& not_found) {
  // A negative count means the number is unknown, so it gives a general error rather than
  // not_found.
  if (result.rows_affected < 0) return Status::Error("rows affected: count not reported");
  if (result.rows_affected == 0) return Status::Of(not_found);
  return Status();
}

bool IsUniqueViolation(const Status& status) {
  return !status.ok() && status.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace oxvane::metastore
