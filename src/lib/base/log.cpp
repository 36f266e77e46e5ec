/*
 * Writes log messages to standard error, each as one line with a local time stamp. Line escapes
 * the text through OneLine, then takes the mutex and hands the result either to the test sink or
 * to WriteAll. FatalLine goes the same way and then ends the process with status 1.
 */
#include "lib/base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace oxvane::log {
namespace {

// Guards Sink() and keeps each line whole on standard error.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Guarded by Mu().
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// A write may take only part of the bytes, so the loop goes on with the rest; when one fails, the
// remainder is dropped.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The text as one line (see log.h). Copies only when something needs escaping.
std::string_view OneLine(std::string_view text, std::string& scratch) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Gives the number of bytes to escape at i, or 0. Positions past the end read as 0, so a
  // sequence cut short is copied unchanged.
  auto needs = [&](size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return size_t{1};
    unsigned char c1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    unsigned char c2 = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == 0xc2 && c1 >= 0x80 && c1 <= 0x9f) return size_t{2};                  // C1
    if (c == 0xe2 && c1 == 0x80 && (c2 == 0xa8 || c2 == 0xa9)) return size_t{3};  // U+2028/9
    return size_t{0};
  };
  size_t first = 0;
  while (first < text.size() && needs(first) == 0) ++first;
  // The result views either text or scratch, so both must outlive it.
  if (first == text.size()) return text;
  scratch.assign(text.substr(0, first));
  for (size_t i = first; i < text.size();) {
    size_t n = needs(i);
    if (n == 0) {
      scratch.push_back(text[i++]);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      scratch.append("\\n");
    } else if (c == '\r') {
      scratch.append("\\r");
    } else if (c == '\t') {
      scratch.append("\\t");
    } else {
      for (size_t k = 0; k < n; ++k) AppendHex(scratch, static_cast<unsigned char>(text[i + k]));
    }
    i += n;
  }
  return scratch;
}

}  // namespace

void Line(std::string_view raw) {
  std::string scratch;
  std::string_view text = OneLine(raw, scratch);
  std::lock_guard<std::mutex> lock(Mu());
  if (Sink()) {
    // The mutex is held during this call, so a sink must not log or replace itself.
    Sink()(text);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text).push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void FatalLine(std::string_view text) {
  Line(text);
  // Ends at once, without running destructors or atexit handlers.
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(Mu());
  Sink() = std::move(sink);
}

}  // namespace oxvane::log
