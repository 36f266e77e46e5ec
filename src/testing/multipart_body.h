#pragma once

// The body of a multipart/form-data upload for tests, with the boundary
// kMultipartBoundary: form fields first, then the part "file" (left out when
// `filename` is empty).

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxvane::testing {

inline constexpr std::string_view kMultipartBoundary = "BoUnDaRy";
inline constexpr std::string_view kMultipartContentType = "multipart/form-data; boundary=BoUnDaRy";

inline std::string MultipartBody(
    std::string_view filename, std::string_view data,
    const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += fmt::format("--BoUnDaRy\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", k,
                       v);
  }
  if (!filename.empty()) {
    out += fmt::format(
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        filename);
    out.append(data);
    out += "\r\n";
  }
  out += "--BoUnDaRy--\r\n";
  return out;
}

}  // namespace oxvane::testing
