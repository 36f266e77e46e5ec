#pragma once

// Test support for the server drivers: ends a session of the server from
// another connection while a statement runs in it, as a restart or shutdown
// of the server ends every session under its statements.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "lib/sql/sql.h"

namespace oxvane::sql::testing_util {

// A thread that waits (up to 5 s) until `seen_sql`, run through `watcher`,
// returns a row (the session is in its statement), then runs `end_sql`
// through it.
inline std::thread EndSessionOnceSeen(Executor& watcher, std::string seen_sql,
                                      std::string end_sql) {
  return std::thread([&watcher, seen_sql = std::move(seen_sql), end_sql = std::move(end_sql)] {
    const Context ctx = Context::Background();
    for (int i = 0; i < 500; ++i) {
      auto seen = watcher.Query(ctx, seen_sql);
      if (seen.ok() && !seen->rows.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto ended = watcher.Exec(ctx, end_sql);
    EXPECT_TRUE(ended.ok()) << ended.status().message();
  });
}

// Runs `statement` in a transaction of `db` while `watcher` ends its session:
// `id_sql` gives the session's ID, which stands for "{}" in `seen_sql` and
// `end_sql`. Returns how the statement ended (OK only if nothing ended it).
inline Status CutOffInTransaction(Db& db, Executor& watcher, std::string_view id_sql,
                                  std::string_view seen_sql, std::string_view end_sql,
                                  std::string_view statement) {
  const Context ctx = Context::Background();
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return tx.status();
  auto id = (*tx)->Query(ctx, id_sql);
  if (!id.ok()) return id.status();
  const std::string session = AsText(id->rows[0][0]);
  std::thread ender = EndSessionOnceSeen(watcher, fmt::format(fmt::runtime(seen_sql), session),
                                         fmt::format(fmt::runtime(end_sql), session));
  Status cut = (*tx)->Exec(ctx, statement).status();
  ender.join();
  return cut;
}

}  // namespace oxvane::sql::testing_util
