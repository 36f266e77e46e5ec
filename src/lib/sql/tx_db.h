#pragma once

// A Db that runs everything inside one open transaction, for work that calls
// many stores (each built over a Db) and must succeed or fail as a whole.
// Statements go to the transaction; Begin opens a savepoint in it, so a store
// that wraps its own steps in a transaction still gets all or nothing for
// them, and a caller can undo one step of the larger work by rolling its
// savepoint back. Commit of such a nested transaction releases the savepoint;
// only the outer transaction's own Commit makes the work durable.
//
// Belongs to the thread that owns the outer transaction, which must outlive
// it and everything opened from it. Ping, Close and OpenConnections concern
// the transaction's connection only.

#include <memory>

#include "lib/sql/sql.h"

namespace oxvane::sql {

std::shared_ptr<Db> BindToTx(Tx& tx);

}  // namespace oxvane::sql
