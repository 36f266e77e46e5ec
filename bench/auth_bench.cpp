// What identifying a caller costs: one bcrypt comparison per sign-in attempt,
// and for every request with an API token a SHA-256 digest and store lookups
// (no bcrypt). Runs against a migrated metadata database on disk holding 1000
// tokens.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/token.h"
#include "bench_db.h"
#include "lib/base/context.h"
#include "lib/http/testing.h"
#include "metastore/api_token_repo.h"
#include "metastore/db.h"
#include "metastore/session_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::auth {
namespace {

constexpr int kTokens = 1000;

using oxvane::bench::Check;

struct Fixture : oxvane::bench::MetaDb {
  std::string token;  // one of the stored tokens

  Fixture() {
    Context ctx = Context::Background();
    metastore::UserRepo users(db);
    Check(users.Create(ctx, {"u", "u@example.com", "h", metastore::Role::kViewer,
                             "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}));
    metastore::ApiTokenRepo tokens(db);
    for (int i = 0; i < kTokens; ++i) {
      Result<std::string> t = GenerateToken();
      Check(t.status());
      Check(tokens.Create(ctx, {"t" + std::to_string(i), "u", "bench", HashToken(*t),
                                "2024-01-01T00:00:00Z", std::nullopt}));
      if (i == kTokens / 2) token = *t;
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_VerifyPassword(benchmark::State& state) {
  Result<std::string> hash = HashPassword("correct horse battery staple");
  Check(hash.status());
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(*hash, "correct horse battery"));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_HashToken(benchmark::State& state) {
  std::string token = *GenerateToken();
  for (auto _ : state) benchmark::DoNotOptimize(HashToken(token));
}
BENCHMARK(BM_HashToken);

// Digest plus the lookup of the token with its owner, as a guard does them.
void BM_TokenLookup(benchmark::State& state) {
  Fixture& f = Shared();
  metastore::ApiTokenRepo tokens(f.db);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto t = tokens.GetWithOwnerByTokenHash(ctx, HashToken(f.token));
    if (!t.ok() || !*t || !(*t)->owner) std::abort();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TokenLookup)->Unit(benchmark::kMicrosecond);

// The whole RequireAuth guard for an API token, including the last-used write.
void BM_RequireAuthApiToken(benchmark::State& state) {
  Fixture& f = Shared();
  Middleware mw = NewMiddleware(metastore::SessionRepo(f.db), metastore::ApiTokenRepo(f.db),
                                metastore::UserRepo(f.db), metastore::TablePermissionRepo(f.db),
                                metastore::GroupTablePermissionRepo(f.db),
                                metastore::MetaRepo(f.db), nullptr, nullptr);
  http::Handler h =
      mw.RequireAuth()([](http::Request&, http::ResponseWriter& w) { w.WriteHeader(204); });
  for (auto _ : state) {
    http::Request req =
        http::MakeRequest("GET", "/api/v1/x", "", {{"Authorization", "Bearer " + f.token}});
    http::ResponseRecorder rec;
    h(req, rec);
    if (rec.code() != 204) std::abort();
  }
}
BENCHMARK(BM_RequireAuthApiToken)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxvane::auth

BENCHMARK_MAIN();
