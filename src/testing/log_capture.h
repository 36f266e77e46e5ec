#pragma once

// The log lines written while the object lives, for tests that check what was
// logged. Lines may come from other threads (pool workers, plug-in threads).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace oxvane::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each ended by a newline.
  std::string Text() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  std::vector<std::string> StartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (std::string& l : Lines()) {
      if (StartsWith(l, prefix)) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace oxvane::testing
