#pragma once

// Prepared statements of one connection, by their SQL text, shared by the
// drivers: at most kMaxEntries, the least recently used evicted first; texts
// longer than kMaxTextBytes (bulk inserts, scripts) are not kept. The cache
// lives and dies with its connection. Internal to the SQL layer.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oxvane::sql {

template <typename T>
class StatementCache {
 public:
  static constexpr size_t kMaxEntries = 128;
  static constexpr size_t kMaxTextBytes = 16 * 1024;

  static bool Keeps(std::string_view sql) { return sql.size() <= kMaxTextBytes; }

  // The statement kept under `sql`, or null; counts as a use.
  T* Find(std::string_view sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) return nullptr;
    it->second.last_use = ++clock_;
    return &it->second.value;
  }

  // Keeps `value` under `sql` (Keeps must allow it, and nothing may be kept
  // under it yet). The returned pointer stays valid until the entry is evicted
  // or erased; `*evicted` receives the entry that made room, which the caller
  // releases (a server statement needs a message to the server to go).
  T* Put(std::string_view sql, T value, std::optional<T>* evicted) {
    if (entries_.size() >= kMaxEntries) {
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
      if (evicted != nullptr) *evicted = std::move(oldest->second.value);
      entries_.erase(oldest);
    }
    auto [it, inserted] = entries_.emplace(std::string(sql), Entry{std::move(value), ++clock_});
    return &it->second.value;
  }

  // Removes the entry under `sql` and hands its value back.
  std::optional<T> Erase(std::string_view sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second.value));
    entries_.erase(it);
    return out;
  }

  // Empties the cache, handing every value back.
  std::vector<T> TakeAll() {
    std::vector<T> out;
    out.reserve(entries_.size());
    for (auto& [sql, e] : entries_) out.push_back(std::move(e.value));
    entries_.clear();
    return out;
  }

  size_t size() const { return entries_.size(); }

  // Whether `sql` was asked for recently without being kept. Server drivers
  // keep a text only on its second sight: preparing a statement there costs
  // a round trip and evicting it another, which a one-off text (a random
  // OFFSET, say) would pay on every request without ever being reused.
  bool SeenBefore(std::string_view sql) {
    size_t h = std::hash<std::string_view>{}(sql) | 1;  // 0 marks an empty slot
    for (size_t seen : recent_) {
      if (seen == h) return true;
    }
    recent_[next_recent_] = h;
    next_recent_ = (next_recent_ + 1) % recent_.size();
    return false;
  }

 private:
  struct Entry {
    T value;
    uint64_t last_use = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  uint64_t clock_ = 0;
  std::array<size_t, 64> recent_{};
  size_t next_recent_ = 0;
};

}  // namespace oxvane::sql
