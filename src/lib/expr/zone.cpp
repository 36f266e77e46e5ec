#include "lib/expr/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace oxvane::expr {

namespace {

constexpr const char* kZoneInfoDir = "/usr/share/zoneinfo/";
// Named zones number a few hundred; fixed offsets come from parsed texts.
constexpr size_t kMaxZones = 4096;
// Values keep their zone number in 16 bits.
static_assert(kMaxZones <= 65536);

struct Zone {
  struct Type {
    int32_t offset;
    bool dst;
    std::string abbr;
  };
  std::vector<int64_t> transitions;  // unix seconds, ascending
  std::vector<uint8_t> type_of;      // type index per transition
  std::vector<Type> types;
  std::string name;  // as timezone() was given it; empty for a fixed offset

  ZoneInfo At(int64_t t) const {
    if (types.empty()) return {0, "UTC"};
    auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
    size_t type = 0;
    if (it == transitions.begin()) {
      // Before the first transition: the first standard-time type.
      for (size_t i = 0; i < types.size(); ++i) {
        if (!types[i].dst) {
          type = i;
          break;
        }
      }
    } else {
      type = type_of[static_cast<size_t>(it - transitions.begin()) - 1];
    }
    if (type >= types.size()) type = 0;
    return {types[type].offset, types[type].abbr};
  }
};

class Table {
 public:
  Table() {
    auto utc = std::make_unique<Zone>();
    utc->types.push_back({0, false, "UTC"});
    utc->name = "UTC";
    Insert("UTC", std::move(utc));
  }

  const Zone* Get(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= kMaxZones) return nullptr;
    return zones_[static_cast<size_t>(id)].load(std::memory_order_acquire);
  }

  int32_t Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    return it == index_.end() ? -2 : it->second;
  }

  // Registers `zone` under `key` (or finds the earlier one); -1 when full.
  int32_t Insert(const std::string& key, std::unique_ptr<Zone> zone) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    // Unknown names are not remembered: formulas could make up any number.
    if (zone == nullptr) return -1;
    if (count_ >= kMaxZones) return -1;
    auto id = static_cast<int32_t>(count_++);
    zones_[static_cast<size_t>(id)].store(zone.release(), std::memory_order_release);
    index_.emplace(key, id);
    return id;
  }

 private:
  // Read without the lock: a slot is published once, by Insert under mu_,
  // and its zone is never changed or freed.
  std::array<std::atomic<const Zone*>, kMaxZones> zones_{};
  std::mutex mu_;
  std::unordered_map<std::string, int32_t> index_;  // guarded by mu_
  size_t count_ = 0;                                // guarded by mu_
};

Table& Zones() {
  static Table* table = new Table;  // lives for the process: ids stay valid
  return *table;
}

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  // No "." components can occur (dots are refused), so the path stays inside
  // the zone directory.
  return name.find("//") == std::string_view::npos;
}

int64_t ReadBE(const std::string& d, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | static_cast<uint8_t>(d[pos + static_cast<size_t>(i)]);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The bytes of a regular file of at most 1 MiB. A zone name may also name a
// directory of the zone tree ("Europe") or something else that cannot be
// read, which is simply no zone.
bool ReadZoneFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out->size()) {
      const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = false;
      else
        got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// Reads a TZif file (RFC 8536); the 64-bit block when the file has one.
std::unique_ptr<Zone> LoadTzif(const std::string& path) {
  std::string d;
  if (!ReadZoneFile(path, &d)) return nullptr;
  auto header = [&](size_t at, std::array<int64_t, 6>& counts) {
    if (at + 44 > d.size() || d.compare(at, 4, "TZif") != 0) return false;
    for (size_t i = 0; i < 6; ++i) counts[i] = ReadBE(d, at + 20 + i * 4, 4);
    for (int64_t c : counts)
      if (c < 0 || c > 100000) return false;
    return true;
  };
  std::array<int64_t, 6> c{};
  if (!header(0, c)) return nullptr;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  auto block = [&](const std::array<int64_t, 6>& k, int tbytes) {
    return static_cast<size_t>(k[3] * tbytes + k[3] + k[4] * 6 + k[5] + k[2] * (tbytes + 4) + k[1] +
                               k[0]);
  };
  size_t at = 44;
  int tbytes = 4;
  if (d[4] >= '2') {
    size_t second = 44 + block(c, 4);
    if (!header(second, c)) return nullptr;
    at = second + 44;
    tbytes = 8;
  }
  if (at + block(c, tbytes) > d.size()) return nullptr;
  auto zone = std::make_unique<Zone>();
  const auto timecnt = static_cast<size_t>(c[3]);
  const auto typecnt = static_cast<size_t>(c[4]);
  const auto charcnt = static_cast<size_t>(c[5]);
  if (typecnt == 0) return nullptr;
  for (size_t i = 0; i < timecnt; ++i)
    zone->transitions.push_back(ReadBE(d, at + i * static_cast<size_t>(tbytes), tbytes));
  at += timecnt * static_cast<size_t>(tbytes);
  for (size_t i = 0; i < timecnt; ++i) zone->type_of.push_back(static_cast<uint8_t>(d[at + i]));
  at += timecnt;
  size_t chars = at + typecnt * 6;
  for (size_t i = 0; i < typecnt; ++i) {
    size_t p = at + i * 6;
    Zone::Type t;
    t.offset = static_cast<int32_t>(ReadBE(d, p, 4));
    t.dst = d[p + 4] != 0;
    size_t idx = static_cast<uint8_t>(d[p + 5]);
    if (idx < charcnt) {
      size_t end = d.find('\0', chars + idx);
      if (end == std::string::npos || end > chars + charcnt) end = chars + charcnt;
      t.abbr = d.substr(chars + idx, end - chars - idx);
    }
    zone->types.push_back(std::move(t));
  }
  if (!std::is_sorted(zone->transitions.begin(), zone->transitions.end())) return nullptr;
  return zone;
}

}  // namespace

int32_t FindZone(std::string_view name) {
  if (name == "UTC" || name == "Local" || name == "Etc/UTC" || name == "Z" || name == "GMT")
    return kUtcZone;
  if (name.size() == 6 && (name[0] == '+' || name[0] == '-') && name[3] == ':') {
    auto digit = [&](size_t i) { return name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -100; };
    int h = digit(1) * 10 + digit(2), m = digit(4) * 10 + digit(5);
    if (h < 0 || m < 0 || h > 23 || m > 59) return -1;
    return FixedZone((name[0] == '-' ? -1 : 1) * (h * 3600 + m * 60));
  }
  if (!ValidZoneName(name)) return -1;
  std::string key(name);
  int32_t found = Zones().Find(key);
  if (found != -2) return found;
  std::unique_ptr<Zone> zone = LoadTzif(kZoneInfoDir + key);
  if (zone != nullptr) zone->name = key;
  return Zones().Insert(key, std::move(zone));
}

int32_t FixedZone(int32_t offset) {
  if (offset == 0) return kUtcZone;
  if (offset < -86400 || offset > 86400) return -1;
  std::string key = "\x01fixed" + std::to_string(offset);
  int32_t found = Zones().Find(key);
  if (found >= 0) return found;
  auto zone = std::make_unique<Zone>();
  zone->types.push_back({offset, false, ""});
  return Zones().Insert(key, std::move(zone));
}

std::string_view ZoneName(int32_t zone) {
  const Zone* z = Zones().Get(zone);
  return z == nullptr ? std::string_view("UTC") : std::string_view(z->name);
}

ZoneInfo ZoneAt(int32_t zone, int64_t unix_seconds) {
  const Zone* z = Zones().Get(zone);
  if (z == nullptr) return {0, "UTC"};
  return z->At(unix_seconds);
}

int32_t ZoneOffsetForLocal(int32_t zone, int64_t local_seconds) {
  // The offset in force at the wall time read as UTC; when the instant it gives
  // falls under another offset, that one (a wall time in a gap moves forward,
  // one in an overlap takes the later offset), as Go's time.Date decides.
  int32_t guess = ZoneAt(zone, local_seconds).offset;
  return ZoneAt(zone, local_seconds - guess).offset;
}

std::optional<int32_t> AbbrOffset(int32_t zone, std::string_view abbr, int64_t local_seconds) {
  const Zone* z = Zones().Get(zone);
  if (z == nullptr) return std::nullopt;
  // Two types may share a name (standard and summer time are both "EST" in
  // Sydney): the one in force at that wall time wins.
  for (const Zone::Type& t : z->types) {
    if (t.abbr == abbr && z->At(local_seconds - t.offset).abbr == abbr) return t.offset;
  }
  for (const Zone::Type& t : z->types) {
    if (t.abbr == abbr) return t.offset;
  }
  return std::nullopt;
}

}  // namespace oxvane::expr
