/*
 * Runs the work of several stores in one database transaction. BeginOn opens it on the pool and
 * wraps it in a TurnDb, a handle that bound stores use like the normal one. A store that begins
 * its own transaction on that handle gets a savepoint, whose changes last only if the turn commits
 * too. Ending the turn drops the transaction, and later statements through the handle then fail
 * with kErrTxDone.
 */
#include "metastore/write_turn.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "metastore/repo_sql.h"

namespace oxvane::metastore {

namespace {

// A savepoint inside the turn: what a bound store's own transaction becomes,
// so its all-or-nothing promise holds inside the larger one.
class SavepointTx : public sql::Tx {
 public:
  // Begin must have run the SAVEPOINT statement for this name already.
  SavepointTx(sql::Tx& outer, std::string name) : outer_(outer), name_(std::move(name)) {}
  ~SavepointTx() override {
    // A destructor cannot return the status, so it is dropped.
    if (!done_) (void)Rollback();
  }

  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view q,
                               const sql::Args& args) override {
    // Once the savepoint is finished, a statement passed on would land in the outer turn, outside
    // its protection.
    if (done_) return Status::Of(sql::kErrTxDone);
    return outer_.Exec(ctx, q, args);
  }
  Result<sql::ResultSet> Query(const Context& ctx, std::string_view q,
                               const sql::Args& args) override {
    if (done_) return Status::Of(sql::kErrTxDone);
    return outer_.Query(ctx, q, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view q, const sql::Args& args,
      const std::function<Status(const std::vector<std::string>&, const sql::Row&)>& fn) override {
    if (done_) return Status::Of(sql::kErrTxDone);
    return outer_.QueryEach(ctx, q, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view q) override {
    if (done_) return Status::Of(sql::kErrTxDone);
    return outer_.ExecScript(ctx, q);
  }
  Status Commit() override {
    if (done_) return Status::Of(sql::kErrTxDone);
    done_ = true;
    // A background context lets the savepoint close even when the caller's context is cancelled.
    return outer_.ExecScript(Context::Background(), "RELEASE " + name_);
  }
  Status Rollback() override {
    if (done_) return Status::Of(sql::kErrTxDone);
    done_ = true;
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
    // remove it.
    return outer_.ExecScript(Context::Background(),
                             fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
  }

 private:
  // Not owned: the savepoint must be finished or destroyed before the turn ends.
  sql::Tx& outer_;
  std::string name_;
  bool done_ = false;
};

// The handle bound stores hold: every statement goes to the turn's
// transaction until it ends.
class TurnDb : public sql::Db {
 public:
  explicit TurnDb(std::unique_ptr<sql::Tx> tx) : tx_(std::move(tx)) {}

  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view q,
                               const sql::Args& args) override {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    return tx->Exec(ctx, q, args);
  }
  Result<sql::ResultSet> Query(const Context& ctx, std::string_view q,
                               const sql::Args& args) override {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    return tx->Query(ctx, q, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view q, const sql::Args& args,
      const std::function<Status(const std::vector<std::string>&, const sql::Row&)>& fn) override {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    return tx->QueryEach(ctx, q, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view q) override {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    return tx->ExecScript(ctx, q);
  }
  // The mode is the turn's already (immediate).
  Result<std::unique_ptr<sql::Tx>> Begin(const Context& ctx, sql::TxMode) override {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    // The counter never goes back, so names differ within a turn: turn_sp1, then turn_sp2.
    std::string name = fmt::format("turn_sp{}", ++savepoints_);
    OX_RETURN_IF_ERROR(tx->ExecScript(ctx, "SAVEPOINT " + name));
    return std::unique_ptr<sql::Tx>(std::make_unique<SavepointTx>(*tx, std::move(name)));
  }
  Status Ping(const Context& ctx) override { return Query(ctx, "SELECT 1", {}).status(); }
  // Does nothing, so a bound store cannot end the turn for the others.
  void Close() override {}
  int OpenConnections() const override { return tx_ ? 1 : 0; }
  bool Closed() const override { return tx_ == nullptr; }

  Status Commit() {
    OX_ASSIGN_OR_RETURN(sql::Tx * tx, Live());
    Status st = tx->Commit();
    // Dropped even if the commit failed, so a second Commit gives kErrTxDone.
    tx_.reset();
    return st;
  }
  // Ends an uncommitted turn now, whoever still holds the handle, so the
  // connection and the write lock go back at once.
  void End() { tx_.reset(); }

 private:
  Result<sql::Tx*> Live() const {
    if (!tx_) return Status::Of(sql::kErrTxDone);
    return tx_.get();
  }

  std::unique_ptr<sql::Tx> tx_;  // null once the turn ended
  int savepoints_ = 0;
};

}  // namespace

Result<WriteTurn> WriteTurn::BeginOn(const Context& ctx, sql::Db& pool) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(pool, ctx));
  return WriteTurn(std::make_shared<TurnDb>(std::move(tx)));
}

WriteTurn::WriteTurn(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
WriteTurn::WriteTurn(WriteTurn&&) noexcept = default;
WriteTurn& WriteTurn::operator=(WriteTurn&& other) noexcept {
  if (this != &other) {
    // Bound stores may share the handle, so replacing the pointer alone could leave the old turn
    // open.
    if (db_) static_cast<TurnDb&>(*db_).End();
    db_ = std::move(other.db_);
  }
  return *this;
}

WriteTurn::~WriteTurn() {
  // A moved-from turn has a null db_ and nothing to end. After a Commit, End has no effect.
  if (db_) static_cast<TurnDb&>(*db_).End();
}

Status WriteTurn::Commit() {
  if (!db_) return Status::Of(sql::kErrTxDone);
  // The cast relies on db_ being the TurnDb that BeginOn made.
  return static_cast<TurnDb&>(*db_).Commit();
}

}  // namespace oxvane::metastore
