#include "lib/mozjs/allocation_budget.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <js/Interrupt.h>

#include "lib/base/log.h"

namespace oxvane::mozjs {

struct AllocationBudget::State {
  std::atomic<int64_t> used{0};
  // Which run the blocks counted in `used` belong to; a block of an earlier
  // run no longer counts when it is freed.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> exceeded{false};
  // Bytes the run allocated since it last collected, and whether it is asked
  // to collect.
  std::atomic<int64_t> since_collect{0};
  std::atomic<bool> collect{false};
  // Set by the owning thread when a run begins, read by it only.
  size_t limit = 0;
  size_t shared_limit = 0;
  JSContext* cx = nullptr;
};

namespace {

using State = AllocationBudget::State;

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedFn = void* (*)(size_t, size_t);

// The functions the engine called before, resolved as the process resolves
// them (a sanitizer's own, when there is one). Written once, under the
// call_once of InstallAllocationHooks, before the engine is patched to call
// through them: no lock.
MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
FreeFn real_free = nullptr;
PosixMemalignFn real_posix_memalign = nullptr;
AlignedFn real_memalign = nullptr;
AlignedFn real_aligned_alloc = nullptr;

std::atomic<bool> enforced{false};
std::atomic<uint64_t> next_generation{1};

// States of budgets that were destroyed, for the next ones: a state is never
// freed, since blocks of its runs may be freed (and look it up) at any time.
std::mutex& SpareMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Guarded by SpareMutex().
std::vector<State*>& Spare() {
  static std::vector<State*>* states = new std::vector<State*>();
  return *states;
}

// The budget of the run in progress on this thread.
thread_local State* current = nullptr;

// The runs in progress, for the shared limit.
std::mutex& ActiveMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Guarded by ActiveMutex().
std::vector<State*>& Active() {
  static std::vector<State*>* runs = new std::vector<State*>();
  return *runs;
}

int64_t SharedUsed() {
  std::lock_guard lock(ActiveMutex());
  int64_t total = 0;
  for (const State* s : Active()) total += s->used.load(std::memory_order_relaxed);
  return total;
}

// Every counted block: its run and size, found by its address when it is
// freed, on whatever thread. Sharded so that threads rarely meet on a lock.
struct Block {
  State* owner;
  uint64_t generation;
  size_t size;
};
struct Shard {
  std::mutex mu;
  std::unordered_map<uintptr_t, Block> blocks;  // guarded by mu
};
constexpr size_t kShards = 64;
std::array<Shard, kShards>& Shards() {
  // Never destroyed: the engine's threads free blocks until the process ends.
  static auto* shards = new std::array<Shard, kShards>();
  return *shards;
}
Shard& ShardOf(uintptr_t key) { return Shards()[((key >> 4) ^ (key >> 12)) % kShards]; }

void Credit(const Block& b) {
  if (b.owner->generation.load(std::memory_order_relaxed) == b.generation) {
    b.owner->used.fetch_sub(static_cast<int64_t>(b.size), std::memory_order_relaxed);
  }
}

void Stop(State* s) {
  if (!s->exceeded.exchange(true) && s->cx != nullptr) JS_RequestInterruptCallbackCanWait(s->cx);
}

void AskForCollection(State* s) {
  if (!s->collect.exchange(true) && s->cx != nullptr) JS_RequestInterruptCallbackCanWait(s->cx);
}

// Whether `s` may take `n` more bytes now; a refused allocation stops the run.
bool Admit(State* s, size_t n) {
  if (n < kRefusableBytes) return true;
  const int64_t used = s->used.load(std::memory_order_relaxed);
  if (used + static_cast<int64_t>(n) > static_cast<int64_t>(s->limit) ||
      SharedUsed() + static_cast<int64_t>(n) > static_cast<int64_t>(s->shared_limit)) {
    Stop(s);
    return false;
  }
  return true;
}

void Track(void* p, size_t n, State* owner, uint64_t generation) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  Shard& shard = ShardOf(key);
  {
    std::lock_guard lock(shard.mu);
    auto [it, fresh] = shard.blocks.try_emplace(key, Block{owner, generation, n});
    if (!fresh) {
      // The address was freed without us (by code outside the engine): the
      // old block is gone.
      Credit(it->second);
      it->second = Block{owner, generation, n};
    }
  }
  if (owner->generation.load(std::memory_order_relaxed) != generation) return;
  const int64_t used = owner->used.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) +
                       static_cast<int64_t>(n);
  if (owner != current) return;
  const int64_t since =
      owner->since_collect.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) +
      static_cast<int64_t>(n);
  const auto limit = static_cast<int64_t>(owner->limit);
  if (used > limit) {
    Stop(owner);
  } else if (used > limit / 2 && since > limit / 4) {
    AskForCollection(owner);
  }
}

void TrackHere(void* p, size_t n) {
  if (p != nullptr) Track(p, n, current, current->generation.load(std::memory_order_relaxed));
}

bool Untrack(void* p, Block* out) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.blocks.find(key);
  if (it == shard.blocks.end()) return false;
  *out = it->second;
  shard.blocks.erase(it);
  return true;
}

void* HookMalloc(size_t n) {
  State* s = current;
  if (s == nullptr) return real_malloc(n);
  if (!Admit(s, n)) return nullptr;
  void* p = real_malloc(n);
  TrackHere(p, n);
  return p;
}

void* HookCalloc(size_t count, size_t size) {
  State* s = current;
  if (s == nullptr) return real_calloc(count, size);
  size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) return real_calloc(count, size);
  if (!Admit(s, n)) return nullptr;
  void* p = real_calloc(count, size);
  TrackHere(p, n);
  return p;
}

void HookFree(void* p) {
  if (p == nullptr) return;
  Block b;
  if (Untrack(p, &b)) Credit(b);
  real_free(p);
}

void* HookRealloc(void* p, size_t n) {
  if (p == nullptr) return HookMalloc(n);
  State* s = current;
  Block old;
  const bool had = Untrack(p, &old);
  const bool own = had && s != nullptr && old.owner == s &&
                   old.generation == s->generation.load(std::memory_order_relaxed);
  if (s != nullptr && n > (own ? old.size : 0) && !Admit(s, n - (own ? old.size : 0))) {
    if (had) Track(p, old.size, old.owner, old.generation);
    return nullptr;
  }
  void* q = real_realloc(p, n);
  if (q == nullptr) {
    if (had) Track(p, old.size, old.owner, old.generation);
    return nullptr;
  }
  if (had) Credit(old);
  if (s != nullptr) {
    TrackHere(q, n);
  } else if (had) {
    Track(q, n, old.owner, old.generation);  // a block resized off its run's thread
  }
  return q;
}

int HookPosixMemalign(void** out, size_t alignment, size_t n) {
  State* s = current;
  if (s != nullptr && !Admit(s, n)) return ENOMEM;
  int r = real_posix_memalign(out, alignment, n);
  if (r == 0 && s != nullptr) TrackHere(*out, n);
  return r;
}

void* HookAligned(AlignedFn real, size_t alignment, size_t n) {
  State* s = current;
  if (s != nullptr && !Admit(s, n)) return nullptr;
  void* p = real(alignment, n);
  if (s != nullptr) TrackHere(p, n);
  return p;
}
void* HookMemalign(size_t alignment, size_t n) { return HookAligned(real_memalign, alignment, n); }
void* HookAlignedAlloc(size_t alignment, size_t n) {
  return HookAligned(real_aligned_alloc, alignment, n);
}

struct Hook {
  const char* name;
  void* hook;
};

// Rewrites, in the engine library, every slot through which it calls or takes
// the address of one of the hooked functions. Returns the slots rewritten.
int PatchEngineLibrary() {
#if defined(__x86_64__)
  const Hook hooks[] = {
      {"malloc", reinterpret_cast<void*>(HookMalloc)},
      {"calloc", reinterpret_cast<void*>(HookCalloc)},
      {"realloc", reinterpret_cast<void*>(HookRealloc)},
      {"free", reinterpret_cast<void*>(HookFree)},
      {"posix_memalign", reinterpret_cast<void*>(HookPosixMemalign)},
      {"memalign", reinterpret_cast<void*>(HookMemalign)},
      {"aligned_alloc", reinterpret_cast<void*>(HookAlignedAlloc)},
  };
  struct Search {
    const Hook* hooks;
    size_t count;
    int patched = 0;
  } search{hooks, std::size(hooks)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libmozjs-") == nullptr) {
          return 0;
        }
        const ElfW(Addr) base = info->dlpi_addr;
        const ElfW(Dyn)* dyn = nullptr;
        ElfW(Addr) relro_start = 0, relro_end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
          if (ph.p_type == PT_GNU_RELRO) {
            relro_start = base + ph.p_vaddr;
            relro_end = relro_start + ph.p_memsz;
          }
        }
        if (dyn == nullptr) return 1;
        // The loader has relocated these entries; an unrelocated one is an
        // offset from the base.
        auto at = [base](ElfW(Addr) v) { return v < base ? v + base : v; };
        const ElfW(Sym)* symtab = nullptr;
        const char* strtab = nullptr;
        const ElfW(Rela) * tables[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
          switch (d->d_tag) {
            case DT_SYMTAB:
              symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
              break;
            case DT_STRTAB:
              strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
              break;
            case DT_RELA:
              tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
              break;
            case DT_RELASZ:
              sizes[0] = d->d_un.d_val;
              break;
            case DT_JMPREL:
              tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
              break;
            case DT_PLTRELSZ:
              sizes[1] = d->d_un.d_val;
              break;
          }
        }
        if (symtab == nullptr || strtab == nullptr) return 1;
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int t = 0; t < 2; ++t) {
          if (tables[t] == nullptr) continue;
          for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            const auto type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const std::string_view name = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
            for (size_t h = 0; h < search->count; ++h) {
              if (name != search->hooks[h].name) continue;
              const uintptr_t slot = base + r.r_offset;
              void* first = reinterpret_cast<void*>(slot & ~(page - 1));
              if (::mprotect(first, page, PROT_READ | PROT_WRITE) != 0) continue;
              __atomic_store_n(reinterpret_cast<void**>(slot), search->hooks[h].hook,
                               __ATOMIC_RELEASE);
              // Slots the loader sealed are sealed again; lazily bound ones
              // stay writable for the loader.
              if (slot >= relro_start && slot < relro_end) ::mprotect(first, page, PROT_READ);
              ++search->patched;
            }
          }
        }
        return 1;
      },
      &search);
  return search.patched;
#else
  return 0;
#endif
}

}  // namespace

bool BudgetsEnforced() { return enforced.load(std::memory_order_acquire); }

AllocationBudget::AllocationBudget() {
  {
    std::lock_guard lock(SpareMutex());
    if (!Spare().empty()) {
      state_ = Spare().back();
      Spare().pop_back();
      return;
    }
  }
  state_ = new State();
}

AllocationBudget::~AllocationBudget() {
  // Blocks of its runs that are freed later no longer count anywhere.
  state_->generation.store(0);
  state_->cx = nullptr;
  std::lock_guard lock(SpareMutex());
  Spare().push_back(state_);
}

size_t AllocationBudget::used() const {
  return static_cast<size_t>(std::max<int64_t>(state_->used.load(), 0));
}

bool AllocationBudget::exceeded() const { return state_->exceeded.load(); }

bool AllocationBudget::TakeCollectRequest() {
  if (!state_->collect.exchange(false)) return false;
  state_->since_collect.store(0);
  return true;
}

BudgetScope::BudgetScope(AllocationBudget& budget, JSContext* cx, size_t limit, size_t shared_limit)
    : state_(budget.state_) {
  state_->generation.store(next_generation.fetch_add(1));
  state_->used.store(0);
  state_->exceeded.store(false);
  state_->collect.store(false);
  state_->since_collect.store(0);
  state_->limit = limit;
  state_->shared_limit = shared_limit;
  state_->cx = cx;
  {
    std::lock_guard lock(ActiveMutex());
    Active().push_back(state_);
  }
  current = state_;
}

BudgetScope::~BudgetScope() {
  current = nullptr;
  std::lock_guard lock(ActiveMutex());
  std::vector<State*>& runs = Active();
  runs.erase(std::find(runs.begin(), runs.end(), state_));
}

void InstallAllocationHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_DEFAULT, "malloc"));
    real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_DEFAULT, "calloc"));
    real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_DEFAULT, "realloc"));
    real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "free"));
    real_posix_memalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_DEFAULT, "posix_memalign"));
    real_memalign = reinterpret_cast<AlignedFn>(dlsym(RTLD_DEFAULT, "memalign"));
    real_aligned_alloc = reinterpret_cast<AlignedFn>(dlsym(RTLD_DEFAULT, "aligned_alloc"));
    if (real_malloc == nullptr || real_calloc == nullptr || real_realloc == nullptr ||
        real_free == nullptr || real_posix_memalign == nullptr || real_memalign == nullptr ||
        real_aligned_alloc == nullptr) {
      log::Printf("mozjs: allocation functions not found; scripts run without a memory budget");
      return;
    }
    if (PatchEngineLibrary() == 0) {
      log::Printf(
          "mozjs: the engine's allocations cannot be counted; scripts run without a "
          "memory budget");
      return;
    }
    enforced.store(true, std::memory_order_release);
  });
}

}  // namespace oxvane::mozjs
