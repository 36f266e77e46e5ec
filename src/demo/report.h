#pragma once

// The report of a demo run: one counted line per object the run looked at, the
// problems it could not repair (each text once), and the spot-check results.
// Every line is printed to the run's log as it is added.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace oxvane::demo {

// The statuses of an object line.
inline constexpr std::string_view kCreated = "angelegt";
inline constexpr std::string_view kUpdated = "aktualisiert";
inline constexpr std::string_view kUnchanged = "unverändert";

// Receives the printed text; empty: the text goes nowhere.
using LogWriter = std::function<void(std::string_view text)>;

struct KindCounts {
  int created = 0;
  int updated = 0;
  int unchanged = 0;
};

struct CheckResult {
  std::string name;
  std::string result;
};

class Report {
 public:
  explicit Report(LogWriter out = {}) : out_(std::move(out)) {}

  // Counts one object of `kind` ("Tabelle", "Spalte", ...) under `status`
  // (kCreated, kUpdated; anything else counts as unchanged) and prints
  // "  <kind, 16 chars> <status, 12 chars> <name>".
  void Add(std::string_view kind, std::string_view name, std::string_view status);
  // Records and prints a problem ("ERWARTET: ..." or "FEHLER: ..."), unless the
  // same text was recorded before.
  void Problem(std::string text);
  template <typename... Args>
  void Problemf(fmt::format_string<Args...> f, Args&&... args) {
    Problem(fmt::format(f, std::forward<Args>(args)...));
  }
  // Records and prints the outcome of one spot check.
  void Check(std::string_view name, std::string_view result);
  // Prints a section heading.
  void Heading(std::string_view name);

  const std::map<std::string, KindCounts>& counts() const { return counts_; }
  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<CheckResult>& checks() const { return checks_; }
  // The number of objects created, over all kinds.
  int Created() const;

  std::chrono::steady_clock::duration elapsed() const { return elapsed_; }
  void set_elapsed(std::chrono::steady_clock::duration d) { elapsed_ = d; }

 private:
  void Print(std::string_view text);

  LogWriter out_;
  std::map<std::string, KindCounts> counts_;
  std::vector<std::string> problems_;
  std::vector<CheckResult> checks_;
  std::chrono::steady_clock::duration elapsed_{};
};

// `text` padded with blanks to `width` characters (UTF-8 code points, not
// bytes); a longer text is returned whole.
std::string PadRight(std::string_view text, size_t width);

}  // namespace oxvane::demo
