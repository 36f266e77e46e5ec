/*
 * Records in a single row with the fixed ID 1 that the handbook step is done; the row's presence
 * is the answer, and its timestamp is not read here.
 */
#include "metastore/manual_bootstrap_repo.h"

#include "lib/base/time.h"
#include "metastore/single_row.h"

namespace oxvane::metastore {

Result<bool> ManualBootstrapRepo::IsProvisioned(const Context& ctx) {
  OX_ASSIGN_OR_RETURN_WRAP(
      auto v, QueryOne(*db_, ctx, "SELECT id FROM manual_handbook_bootstrap WHERE id = 1"),
      "check manual bootstrap");
  // No row is the normal state before MarkProvisioned and gives false, not an error.
  return v.has_value();
}

Status ManualBootstrapRepo::MarkProvisioned(const Context& ctx) {
  return db_
      ->Exec(ctx, "INSERT INTO manual_handbook_bootstrap (id, provisioned_at) VALUES (1, ?)",
             {sql::Text(NowText())})
      .status()
      .Wrap("mark manual bootstrap provisioned");
}

}  // namespace oxvane::metastore
