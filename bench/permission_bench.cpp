// EffectivePermission runs on every request to a table route. This measures it
// for a viewer in 20 groups against a migrated metadata database on disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_db.h"
#include "lib/base/context.h"
#include "metastore/db.h"
#include "metastore/effective_permission.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"

namespace oxvane::metastore {
namespace {

constexpr int kGroups = 20;
constexpr int kTables = 50;

using oxvane::bench::Check;

struct Fixture : oxvane::bench::MetaDb {
  User viewer;

  Fixture() {
    Context ctx = Context::Background();
    viewer = User{"viewer", "viewer@example.com", "h", Role::kViewer, "t", "t"};
    Check(UserRepo(db).Create(ctx, viewer));
    GroupRepo groups(db);
    GroupTablePermissionRepo group_perms(db);
    TablePermissionRepo user_perms(db);
    for (int g = 0; g < kGroups; ++g) {
      std::string id = "group-" + std::to_string(g);
      Check(groups.Create(ctx, id, id, "t", "t"));
      Check(groups.SetMembers(ctx, id, {viewer.id}, "t"));
      // Every group overrides every table, so the group query reads 20 rows.
      for (int t = 0; t < kTables; ++t) {
        Check(group_perms.Set(ctx, id + "-" + std::to_string(t), id, "table-" + std::to_string(t),
                              g % 3 == 0 ? "write" : "none", "t"));
      }
    }
    Check(user_perms.Set(ctx, "own", viewer.id, "table-own", "read", "t"));
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The group path costs both queries; an own override stops after the first.
void BM_EffectivePermission(benchmark::State& state, const char* table, PermissionLevel want) {
  Fixture& f = Shared();
  Context ctx = Context::Background();
  TablePermissionRepo user_perms(f.db);
  GroupTablePermissionRepo group_perms(f.db);
  for (auto _ : state) {
    Result<PermissionLevel> level =
        EffectivePermission(ctx, user_perms, group_perms, f.viewer, table);
    if (!level.ok() || *level != want) state.SkipWithError("unexpected level");
    benchmark::DoNotOptimize(level);
  }
}
BENCHMARK_CAPTURE(BM_EffectivePermission, group_path_20_groups, "table-7", PermissionLevel::kWrite);
BENCHMARK_CAPTURE(BM_EffectivePermission, own_override, "table-own", PermissionLevel::kRead);

}  // namespace
}  // namespace oxvane::metastore

BENCHMARK_MAIN();
