#pragma once

// One read-merge-write of a stored object under the metadata database's write
// lock. A route that reads an object, merges the request into it and writes
// it back begins a turn (BEGIN IMMEDIATE) before the read, binds the stores it
// reads and writes to the turn, and commits after the last write: a second
// writer of the same object waits for the first one's commit and then reads
// what it wrote, so no acknowledged change is overwritten by a stale copy.
//
// Stores are bound with Bind, which copies the store with its database handle
// replaced by one whose every statement runs in the turn's transaction (a
// transaction a bound store begins itself becomes a savepoint). Reads through
// unbound stores still work meanwhile (the file is in WAL mode); a write
// through an unbound store waits for the turn's lock, so a route writes only
// through bound stores until it has committed.
//
// Not thread-safe: a turn and the stores bound to it belong to the request's
// thread. Destroying a turn that was not committed rolls it back.

#include <memory>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

class WriteTurn {
 public:
  // Begins the turn on a connection of `store`'s pool (any store that names
  // WriteTurn its friend). Errors: "begin tx: ..." (the lock not had within
  // the busy timeout, a closed pool, the storage).
  template <typename Store>
  static Result<WriteTurn> Begin(const Context& ctx, const Store& store) {
    return BeginOn(ctx, *store.db_);
  }
  static Result<WriteTurn> BeginOn(const Context& ctx, sql::Db& pool);

  WriteTurn(WriteTurn&&) noexcept;
  WriteTurn& operator=(WriteTurn&&) noexcept;
  ~WriteTurn();

  // A copy of `store` whose statements run in this turn. Valid until the
  // turn is committed or destroyed.
  template <typename Store>
  Store Bind(const Store& store) const {
    Store bound = store;
    bound.db_ = db_;
    return bound;
  }

  // The bound handle itself, for code that takes a database.
  const std::shared_ptr<sql::Db>& db() const { return db_; }

  // Commits every write of the turn; afterwards the turn and its bound stores
  // are done (kErrTxDone). Errors: the driver's commit failure, after which
  // nothing of the turn is stored.
  Status Commit();

 private:
  explicit WriteTurn(std::shared_ptr<sql::Db> db);

  std::shared_ptr<sql::Db> db_;  // a TurnDb (write_turn.cpp)
};

}  // namespace oxvane::metastore
