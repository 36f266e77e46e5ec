#pragma once

// Test support: a pool that forwards to another and records the text and
// arguments of each statement it runs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"

namespace oxvane::testing {

// Forwards to a pool and records each statement's text and arguments.
class RecordingDb : public sql::Db {
 public:
  explicit RecordingDb(sql::Db& inner) : inner_(inner) {}

  struct Call {
    std::string sql;
    sql::Args args;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<sql::ExecResult> Exec(const Context& ctx, std::string_view sql,
                               const sql::Args& args) override {
    Note(sql, args);
    return inner_.Exec(ctx, sql, args);
  }
  Result<sql::ResultSet> Query(const Context& ctx, std::string_view sql,
                               const sql::Args& args) override {
    Note(sql, args);
    return inner_.Query(ctx, sql, args);
  }
  Status QueryEach(
      const Context& ctx, std::string_view sql, const sql::Args& args,
      const std::function<Status(const std::vector<std::string>&, const sql::Row&)>& fn) override {
    Note(sql, args);
    return inner_.QueryEach(ctx, sql, args, fn);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    Note(sql, {});
    return inner_.ExecScript(ctx, sql);
  }
  Result<std::unique_ptr<sql::Tx>> Begin(const Context& ctx, sql::TxMode mode) override {
    return inner_.Begin(ctx, mode);
  }
  Status Ping(const Context& ctx) override { return inner_.Ping(ctx); }
  void Close() override {}
  int OpenConnections() const override { return inner_.OpenConnections(); }

 private:
  void Note(std::string_view sql, const sql::Args& args) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(sql), args});
  }
  sql::Db& inner_;  // set at construction; the pool keeps its own locks
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace oxvane::testing
