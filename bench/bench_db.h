#pragma once

// Set-up shared by the benchmarks that run against a metadata database.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <benchmark/benchmark.h>

#include "lib/base/result.h"
#include "lib/base/status.h"
#include "metastore/db.h"
#include "testing/temp_dir.h"

namespace oxvane::bench {

// The main of a benchmark whose threads still own JavaScript engine contexts
// when the runs end (plug-in threads, the server's connection threads): the
// process ends without static destructors, so the engine is not torn down
// under them.
inline int RunAndExitWithoutTeardown(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}

// A benchmark cannot measure anything after a failed set-up step: say why and stop.
inline void Check(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "setup: %s\n", s.message().c_str());
    std::abort();
  }
}

// The value of a set-up step that must succeed.
template <typename T>
T Must(Result<T> r) {
  Check(r.status());
  return std::move(r).value();
}

// A freshly migrated metadata database in a temporary directory.
struct MetaDb {
  oxvane::testing::TempDir dir;
  std::shared_ptr<sql::Db> db;

  MetaDb() {
    auto opened = metastore::Open(dir.File("meta.db"));
    Check(opened.status());
    db = *opened;
    Check(metastore::Migrate(*db));
  }
};

}  // namespace oxvane::bench
