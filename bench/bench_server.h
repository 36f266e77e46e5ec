#pragma once

// The whole server as the composition root builds it, over a fresh metadata
// database, with an administrator and an API token of theirs: benchmarks
// drive its outer handler in process, so a request pays for what a real one
// pays (authentication, permissions, routing, the error scrubbing).

#include <memory>
#include <string>
#include <utility>

#include "auth/token.h"
#include "bench_db.h"
#include "config/server_config.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/recorder.h"
#include "lib/http/testing.h"
#include "metastore/api_token_repo.h"
#include "metastore/user_repo.h"
#include "server/build_router.h"
#include "testing/server_config.h"

namespace oxvane::bench {

struct AdminServer {
  MetaDb meta;
  std::unique_ptr<server::BuiltRouter> built;
  std::string token;  // the administrator's API token, in the clear

  AdminServer() {
    config::ServerConfig cfg = testing::ServerConfigIn(meta.dir);
    built = std::make_unique<server::BuiltRouter>(Must(server::BuildServer(meta.db, cfg)));
    const std::string user = NewUUID();
    Check(metastore::UserRepo(meta.db).Create(
        Context::Background(), metastore::User{user, "bench@example.com", "x",
                                               metastore::Role::kAdmin, NowText(), NowText()}));
    token = Must(auth::GenerateToken());
    Check(metastore::ApiTokenRepo(meta.db).Create(
        Context::Background(),
        metastore::APIToken{NewUUID(), user, "bench", auth::HashToken(token), NowText(), {}}));
  }
  ~AdminServer() { built->cleanup(); }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // `req` answered as the administrator.
  void Serve(http::Request& req, http::ResponseRecorder& rec) {
    req.headers.Set("Authorization", "Bearer " + token);
    built->handler(req, rec);
  }
};

}  // namespace oxvane::bench
