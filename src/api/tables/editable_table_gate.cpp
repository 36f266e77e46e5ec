/*
 * Turns an error from opening a table for record writes into a catalogue error, by testing for the
 * known kinds in turn.
 */
#include "api/tables/editable_table_gate.h"

#include "datasource/sources.h"
#include "metastore/common.h"
#include "recordstore/record_store.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Status EditableTableError(const Status& error) {
  if (error.Is(recordstore::kErrTableNotFound)) {
    return wire::Fail(wire::kNotFound, "table not found");
  }
  if (error.Is(metastore::kErrNoPrimaryKey) || error.Is(metastore::kErrCompositePrimaryKey)) {
    return wire::Fail(wire::kNotEditable, error);
  }
  if (error.Is(datasource::kErrTableSourceMissing)) {
    return wire::Fail(wire::kInconsistentState, error.message());
  }
  // Anything not recognised above counts as a connection failure and keeps its error.
  return wire::Fail(wire::kConnectionFailed, error);
}

}  // namespace oxvane::handlers
