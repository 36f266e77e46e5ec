/*
 * Passes statements straight through to one open transaction and turns each Begin into a numbered
 * savepoint on it. The Tx that Begin returns talks to the same outer transaction, so its
 * statements are covered by the savepoint only because they run after it was set. Both classes
 * keep plain references, and ending a nested Tx sends savepoint statements while the outer
 * transaction stays open.
 */
#include "lib/sql/tx_db.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace oxvane::sql {
namespace {

// One savepoint of the outer transaction. Destroying it unfinished rolls the
// savepoint back, like a transaction.
class SavepointTx final : public Tx {
 public:
  SavepointTx(Tx& outer, std::string name) : outer_(outer), name_(std::move(name)) {}
  ~SavepointTx() override {
    // The result is dropped because a destructor has no way to report it.
    if (!done_) (void)Rollback();
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_RETURN_IF_ERROR(Live());
    return outer_.Exec(ctx, sql, args);
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    OX_RETURN_IF_ERROR(Live());
    return outer_.Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    OX_RETURN_IF_ERROR(Live());
    return outer_.QueryEach(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    OX_RETURN_IF_ERROR(Live());
    return outer_.ExecScript(ctx, sql);
  }

  Status Commit() override {
    // A second Commit or Rollback stops here with kErrTxDone and sends nothing.
    OX_RETURN_IF_ERROR(Live());
    done_ = true;
    // The release must run even when the caller's context has ended: the
    // savepoint belongs to the outer transaction's bookkeeping.
    return outer_.ExecScript(Context::Background(), "RELEASE SAVEPOINT " + name_);
  }
  Status Rollback() override {
    OX_RETURN_IF_ERROR(Live());
    // Set before the statements run, so if one fails the destructor does not send the rollback
    // again.
    done_ = true;
    const Context& bg = Context::Background();
    OX_RETURN_IF_ERROR(outer_.ExecScript(bg, "ROLLBACK TO SAVEPOINT " + name_));
    // ROLLBACK TO undoes the work but leaves the savepoint itself on the stack, so it still has to
    // be released.
    return outer_.ExecScript(bg, "RELEASE SAVEPOINT " + name_);
  }

 private:
  Status Live() const { return done_ ? Status::Of(kErrTxDone) : Status(); }

  Tx& outer_;
  const std::string name_;
  bool done_ = false;
};

class TxBoundDb final : public Db {
 public:
  explicit TxBoundDb(Tx& tx) : tx_(tx) {}

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    return tx_.Exec(ctx, sql, args);
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    return tx_.Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    return tx_.QueryEach(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    return tx_.ExecScript(ctx, sql);
  }

  // The mode is ignored, since the outer transaction has already begun with its own. The counter
  // only goes up, so savepoints from this object get distinct names: ox_sp_1, then ox_sp_2, even
  // after the first has ended.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxMode) override {
    // Names are only ever generated here, never taken from a caller.
    std::string name = fmt::format("ox_sp_{}", ++savepoints_);
    // On failure no SavepointTx is made, so nothing later tries to roll back a savepoint that was
    // not set.
    OX_RETURN_IF_ERROR(tx_.ExecScript(ctx, "SAVEPOINT " + name));
    return std::unique_ptr<Tx>(std::make_unique<SavepointTx>(tx_, std::move(name)));
  }
  Status Ping(const Context& ctx) override { return tx_.Query(ctx, "SELECT 1", {}).status(); }
  // Does nothing, because the connection is still in use by the outer transaction.
  void Close() override {}
  int OpenConnections() const override { return 1; }

 private:
  Tx& tx_;
  uint64_t savepoints_ = 0;
};

}  // namespace

std::shared_ptr<Db> BindToTx(Tx& tx) { return std::make_shared<TxBoundDb>(tx); }

}  // namespace oxvane::sql
