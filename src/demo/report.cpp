/*
 * Turns what a run reports into formatted log lines and keeps the tallies, problem texts and check
 * results for reading afterwards. Add, Problem, Check and Heading all print through one writer,
 * and the recording does not depend on whether that writer is set.
 */
#include "demo/report.h"

#include "lib/base/strings.h"

namespace oxvane::demo {

std::string PadRight(std::string_view text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    // Steps by the byte length of each character: "unverändert" has 12 bytes but 11 characters, so
    // width 12 adds one blank.
    DecodeRune(text, i, &len);
    i += len;
    ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void Report::Print(std::string_view text) {
  if (out_) out_(text);
}

void Report::Heading(std::string_view name) { Print(fmt::format("\n== {}\n", name)); }

void Report::Add(std::string_view kind, std::string_view name, std::string_view status) {
  KindCounts& c = counts_[std::string(kind)];
  if (status == kCreated) {
    ++c.created;
  } else if (status == kUpdated) {
    ++c.updated;
  } else {
    ++c.unchanged;
  }
  Print(fmt::format("  {} {} {}\n", PadRight(kind, 16), PadRight(status, 12), name));
}

void Report::Problem(std::string text) {
  for (const std::string& p : problems_) {
    if (p == text) return;
  }
  Print(fmt::format("  !! {}\n", text));
  // Moved only now, because the print above still needs the text.
  problems_.push_back(std::move(text));
}

void Report::Check(std::string_view name, std::string_view result) {
  checks_.push_back(CheckResult{std::string(name), std::string(result)});
  Print(fmt::format("  prüfen           {} {}\n", PadRight(name, 44), result));
}

int Report::Created() const {
  int n = 0;
  for (const auto& [kind, c] : counts_) n += c.created;
  return n;
}

}  // namespace oxvane::demo
