// WASI preview 1 as plug-ins get it: the process's standard output and error,
// no arguments, no environment, no files, clocks (to read and to sleep on) and
// secure random bytes. Every other function answers ENOSYS, or EBADF where it
// names a descriptor, so that any WASI module links and its C library sees a
// system without files.

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/wasm/imports.h"

namespace oxvane::wasm {
namespace {

enum Errno : uint64_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNosys = 52,
  kSpipe = 70,
};

constexpr uint8_t kFiletypeCharacterDevice = 2;
constexpr uint64_t kRightFdRead = 1 << 1;
constexpr uint64_t kRightFdWrite = 1 << 6;
constexpr uint16_t kFdflagAppend = 1;

bool IsStdio(uint64_t fd) { return static_cast<uint32_t>(fd) <= 2; }

// Bounds-checked access to the linear memory for one call of one function.
class Guest {
 public:
  explicit Guest(InstanceState& s) : mem_(s.linear ? s.linear() : std::span<uint8_t>()) {}
  bool Has(uint64_t ptr, uint64_t n) const {
    ptr = static_cast<uint32_t>(ptr);
    return ptr <= mem_.size() && n <= mem_.size() - ptr;
  }
  uint8_t* At(uint64_t ptr) { return mem_.data() + static_cast<uint32_t>(ptr); }
  template <typename T>
  bool Put(uint64_t ptr, T v) {
    if (!Has(ptr, sizeof v)) return false;
    std::memcpy(At(ptr), &v, sizeof v);
    return true;
  }
  template <typename T>
  bool Get(uint64_t ptr, T* v) {
    if (!Has(ptr, sizeof *v)) return false;
    std::memcpy(v, At(ptr), sizeof *v);
    return true;
  }

 private:
  std::span<uint8_t> mem_;
};

Result<uint64_t> Answer(uint64_t e) { return e; }

Result<uint64_t> FdWrite(InstanceState& s, std::span<const uint64_t> a) {
  const uint64_t fd = static_cast<uint32_t>(a[0]);
  if (fd != 1 && fd != 2) return Answer(kBadf);
  Guest g(s);
  uint64_t total = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(a[2]); ++i) {
    uint32_t buf = 0, len = 0;
    if (!g.Get(a[1] + 8ull * i, &buf) || !g.Get(a[1] + 8ull * i + 4, &len)) return Answer(kFault);
    if (!g.Has(buf, len)) return Answer(kFault);
    const uint8_t* p = g.At(buf);
    for (size_t left = len; left > 0;) {
      ssize_t n = ::write(static_cast<int>(fd), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Answer(kIo);
      p += n;
      left -= static_cast<size_t>(n);
    }
    total += len;
  }
  return Answer(g.Put(a[3], static_cast<uint32_t>(total)) ? kSuccess : kFault);
}

Result<uint64_t> FdRead(InstanceState& s, std::span<const uint64_t> a) {
  // Standard input is empty: plug-ins get their input through the convention.
  if (static_cast<uint32_t>(a[0]) != 0) return Answer(kBadf);
  Guest g(s);
  return Answer(g.Put(a[3], uint32_t{0}) ? kSuccess : kFault);
}

Result<uint64_t> FdFdstatGet(InstanceState& s, std::span<const uint64_t> a) {
  const uint64_t fd = static_cast<uint32_t>(a[0]);
  if (!IsStdio(fd)) return Answer(kBadf);
  uint8_t st[24] = {};
  st[0] = kFiletypeCharacterDevice;
  const uint16_t flags = fd == 0 ? 0 : kFdflagAppend;
  const uint64_t rights = fd == 0 ? kRightFdRead : kRightFdWrite;
  std::memcpy(st + 2, &flags, 2);
  std::memcpy(st + 8, &rights, 8);
  Guest g(s);
  if (!g.Has(a[1], sizeof st)) return Answer(kFault);
  std::memcpy(g.At(a[1]), st, sizeof st);
  return Answer(kSuccess);
}

Result<uint64_t> FdFilestatGet(InstanceState& s, std::span<const uint64_t> a) {
  if (!IsStdio(a[0])) return Answer(kBadf);
  uint8_t st[64] = {};
  st[16] = kFiletypeCharacterDevice;
  Guest g(s);
  if (!g.Has(a[1], sizeof st)) return Answer(kFault);
  std::memcpy(g.At(a[1]), st, sizeof st);
  return Answer(kSuccess);
}

// Standard streams cannot seek; nothing else is open.
Result<uint64_t> FdSeek(InstanceState&, std::span<const uint64_t> a) {
  return Answer(IsStdio(a[0]) ? kSpipe : kBadf);
}

Result<uint64_t> FdClose(InstanceState&, std::span<const uint64_t> a) {
  return Answer(IsStdio(a[0]) ? kSuccess : kBadf);
}

// Functions that name a descriptor (or a directory descriptor): none but the
// standard streams exists, and those do not support the operation.
Result<uint64_t> NoSuchFd(InstanceState&, std::span<const uint64_t> a) {
  return Answer(IsStdio(a[0]) ? kNosys : kBadf);
}

Result<uint64_t> Nosys(InstanceState&, std::span<const uint64_t>) { return Answer(kNosys); }

// Both counts zero: no arguments, no environment.
Result<uint64_t> SizesGet(InstanceState& s, std::span<const uint64_t> a) {
  Guest g(s);
  return Answer(g.Put(a[0], uint32_t{0}) && g.Put(a[1], uint32_t{0}) ? kSuccess : kFault);
}

Result<uint64_t> ListGet(InstanceState&, std::span<const uint64_t>) { return Answer(kSuccess); }

bool ClockId(uint64_t id, clockid_t* out) {
  switch (static_cast<uint32_t>(id)) {
    case 0:
      *out = CLOCK_REALTIME;
      return true;
    case 1:
      *out = CLOCK_MONOTONIC;
      return true;
    case 2:
      *out = CLOCK_PROCESS_CPUTIME_ID;
      return true;
    case 3:
      *out = CLOCK_THREAD_CPUTIME_ID;
      return true;
  }
  return false;
}

uint64_t Nanos(const timespec& ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

Result<uint64_t> ClockResGet(InstanceState& s, std::span<const uint64_t> a) {
  clockid_t id;
  if (!ClockId(a[0], &id)) return Answer(kInval);
  timespec ts{};
  if (clock_getres(id, &ts) != 0) return Answer(kInval);
  Guest g(s);
  return Answer(g.Put(a[1], Nanos(ts)) ? kSuccess : kFault);
}

Result<uint64_t> ClockTimeGet(InstanceState& s, std::span<const uint64_t> a) {
  clockid_t id;
  if (!ClockId(a[0], &id)) return Answer(kInval);
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return Answer(kInval);
  Guest g(s);
  return Answer(g.Put(a[2], Nanos(ts)) ? kSuccess : kFault);
}

Result<uint64_t> RandomGet(InstanceState& s, std::span<const uint64_t> a) {
  Guest g(s);
  const uint32_t len = static_cast<uint32_t>(a[1]);
  if (!g.Has(a[0], len)) return Answer(kFault);
  uint8_t* p = g.At(a[0]);
  for (size_t done = 0; done < len;) {
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Answer(kIo);
    done += static_cast<size_t>(n);
  }
  return Answer(kSuccess);
}

// Waits on clocks and the standard streams. Standard output and error are
// always writable and standard input is at its end, so those are ready at once;
// other descriptors answer EBADF in their event. Without a ready stream the
// earliest clock is slept out, in short steps so that the call's time limit and
// its caller's cancellation still end the call on time.
Result<uint64_t> PollOneoff(InstanceState& s, std::span<const uint64_t> a) {
  constexpr uint64_t kSubscriptionSize = 48;
  constexpr uint64_t kEventSize = 32;
  constexpr uint8_t kEventClock = 0;
  constexpr uint8_t kEventFdRead = 1;
  constexpr uint8_t kEventFdWrite = 2;
  constexpr uint16_t kSubclockAbstime = 1;
  constexpr uint16_t kEventHangup = 1;
  constexpr auto kStep = std::chrono::milliseconds(10);
  const uint64_t in = static_cast<uint32_t>(a[0]);
  const uint64_t out = static_cast<uint32_t>(a[1]);
  const uint64_t n = static_cast<uint32_t>(a[2]);
  if (n == 0) return Answer(kInval);
  Guest g(s);
  if (!g.Has(in, n * kSubscriptionSize) || !g.Has(out, n * kEventSize)) return Answer(kFault);

  struct Event {
    uint64_t userdata;
    uint16_t error;
    uint8_t type;
    uint16_t flags;
  };
  std::vector<Event> ready;
  struct Timer {
    uint64_t userdata;
    int64_t wait_ns;
  };
  std::vector<Timer> timers;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* sub = g.At(in + i * kSubscriptionSize);
    uint64_t userdata = 0;
    std::memcpy(&userdata, sub, 8);
    const uint8_t tag = sub[8];
    if (tag == kEventClock) {
      uint32_t id = 0;
      uint64_t timeout = 0;
      uint16_t flags = 0;
      std::memcpy(&id, sub + 16, 4);
      std::memcpy(&timeout, sub + 24, 8);
      std::memcpy(&flags, sub + 40, 2);
      clockid_t clock;
      timespec now{};
      if (!ClockId(id, &clock) || clock_gettime(clock, &now) != 0) {
        ready.push_back({userdata, static_cast<uint16_t>(kInval), kEventClock, 0});
        continue;
      }
      const int64_t wait = (flags & kSubclockAbstime)
                               ? static_cast<int64_t>(timeout - Nanos(now))
                               : static_cast<int64_t>(std::min<uint64_t>(timeout, INT64_MAX));
      timers.push_back({userdata, wait});
    } else if (tag == kEventFdRead || tag == kEventFdWrite) {
      uint32_t fd = 0;
      std::memcpy(&fd, sub + 16, 4);
      const bool ok =
          (tag == kEventFdRead && fd == 0) || (tag == kEventFdWrite && (fd == 1 || fd == 2));
      ready.push_back({userdata, static_cast<uint16_t>(ok ? kSuccess : kBadf), tag,
                       static_cast<uint16_t>(ok && tag == kEventFdRead ? kEventHangup : 0)});
    } else {
      return Answer(kInval);
    }
  }
  if (ready.empty() && !timers.empty()) {
    int64_t wait_ns = INT64_MAX;
    for (const Timer& t : timers) wait_ns = std::min(wait_ns, t.wait_ns);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(wait_ns, 0));
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      if (s.ctx != nullptr) OX_RETURN_IF_ERROR(s.ctx->Err().Wrap("poll_oneoff"));
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    }
    for (const Timer& t : timers) {
      if (t.wait_ns <= wait_ns) ready.push_back({t.userdata, 0, kEventClock, 0});
    }
  } else {
    for (const Timer& t : timers) {
      if (t.wait_ns <= 0) ready.push_back({t.userdata, 0, kEventClock, 0});
    }
  }
  for (size_t i = 0; i < ready.size(); ++i) {
    uint8_t ev[kEventSize] = {};
    std::memcpy(ev, &ready[i].userdata, 8);
    std::memcpy(ev + 8, &ready[i].error, 2);
    ev[10] = ready[i].type;
    std::memcpy(ev + 24, &ready[i].flags, 2);
    std::memcpy(g.At(out + i * kEventSize), ev, sizeof ev);
  }
  return Answer(g.Put(a[3], static_cast<uint32_t>(ready.size())) ? kSuccess : kFault);
}

Result<uint64_t> ProcExit(InstanceState& s, std::span<const uint64_t> a) {
  s.exit_code = static_cast<int32_t>(a[0]);
  return Status::Of(kErrProcExit);
}

Result<uint64_t> SchedYield(InstanceState&, std::span<const uint64_t>) { return Answer(kSuccess); }

const std::unordered_map<std::string_view, ImportFn>& Wasi() {
  static const std::unordered_map<std::string_view, ImportFn> table = {
      {"args_get", ListGet},
      {"args_sizes_get", SizesGet},
      {"environ_get", ListGet},
      {"environ_sizes_get", SizesGet},
      {"clock_res_get", ClockResGet},
      {"clock_time_get", ClockTimeGet},
      {"fd_write", FdWrite},
      {"fd_read", FdRead},
      {"fd_fdstat_get", FdFdstatGet},
      {"fd_filestat_get", FdFilestatGet},
      {"fd_seek", FdSeek},
      {"fd_tell", FdSeek},
      {"fd_close", FdClose},
      {"fd_advise", NoSuchFd},
      {"fd_allocate", NoSuchFd},
      {"fd_datasync", NoSuchFd},
      {"fd_fdstat_set_flags", NoSuchFd},
      {"fd_fdstat_set_rights", NoSuchFd},
      {"fd_filestat_set_size", NoSuchFd},
      {"fd_filestat_set_times", NoSuchFd},
      {"fd_pread", NoSuchFd},
      {"fd_pwrite", NoSuchFd},
      {"fd_readdir", NoSuchFd},
      {"fd_renumber", NoSuchFd},
      {"fd_sync", NoSuchFd},
      // No pre-opened directories: the C library's scan stops at EBADF.
      {"fd_prestat_get", NoSuchFd},
      {"fd_prestat_dir_name", NoSuchFd},
      {"path_create_directory", NoSuchFd},
      {"path_filestat_get", NoSuchFd},
      {"path_filestat_set_times", NoSuchFd},
      {"path_link", NoSuchFd},
      {"path_open", NoSuchFd},
      {"path_readlink", NoSuchFd},
      {"path_remove_directory", NoSuchFd},
      {"path_rename", NoSuchFd},
      {"path_symlink", NoSuchFd},
      {"path_unlink_file", NoSuchFd},
      {"sock_accept", NoSuchFd},
      {"sock_recv", NoSuchFd},
      {"sock_send", NoSuchFd},
      {"sock_shutdown", NoSuchFd},
      {"poll_oneoff", PollOneoff},
      {"proc_raise", Nosys},
      {"proc_exit", ProcExit},
      {"sched_yield", SchedYield},
      {"random_get", RandomGet},
  };
  return table;
}

}  // namespace

ImportDef WasiImport(std::string_view name) {
  const auto& t = Wasi();
  auto it = t.find(name);
  return ImportDef{std::nullopt, it == t.end() ? ImportFn(Nosys) : it->second};
}

}  // namespace oxvane::wasm
