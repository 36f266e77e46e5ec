/*
 * Walks the comma-separated entries of every header value and splits each at its first semicolon
 * into a name and parameters. Quality turns the parameters into a number, and the highest one is
 * kept separately for the coding and for the wildcard. The answer is formed after the whole list,
 * so the order of entries does not matter.
 */
#include "web/accept_encoding.h"

#include <algorithm>
#include <string>

#include "lib/base/strings.h"

namespace oxvane::web {
namespace {

// The quality of one list entry's parameters ("q=0.5"); 1 without one, 0 when
// it does not parse as a number between 0 and 1.
double Quality(std::string_view params) {
  for (const std::string& param : Split(params, ';')) {
    std::string_view p = TrimSpace(param);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view value = TrimSpace(p.substr(2));
    // Five characters leave room for three decimals, as in "0.125"; anything longer gives 0.
    if (value.empty() || value.size() > 5) return 0;
    double q = 0;
    double scale = 1;
    bool fraction = false;
    for (char c : value) {
      if (c == '.' && !fraction) {
        fraction = true;
      } else if (c >= '0' && c <= '9') {
        if (fraction) {
          // For "0.25" this adds 2 * 0.1, then 5 * 0.01.
          scale /= 10;
          q += (c - '0') * scale;
        } else {
          q = q * 10 + (c - '0');
        }
      } else {
        return 0;
      }
    }
    return q > 1 ? 0 : q;
  }
  return 1;
}

}  // namespace

bool AcceptsEncoding(const std::vector<std::string>& header_values, std::string_view coding) {
  // -1 means not listed, which must stay distinct from listed with quality 0: "*, gzip;q=0"
  // refuses gzip.
  double named = -1;
  double wildcard = -1;
  for (const std::string& header : header_values) {
    for (const std::string& item : Split(header, ',')) {
      std::string_view entry = TrimSpace(item);
      size_t semi = entry.find(';');
      std::string name = ToLower(TrimSpace(entry.substr(0, semi)));
      std::string_view params = semi == std::string_view::npos ? "" : entry.substr(semi + 1);
      if (name == "x-gzip") name = "gzip";
      // Just the header's name is lowered, so `coding` must arrive in lower case.
      if (name == coding) {
        named = std::max(named, Quality(params));
      } else if (name == "*") {
        wildcard = std::max(wildcard, Quality(params));
      }
    }
  }
  if (named >= 0) return named > 0;
  return wildcard > 0;
}

}  // namespace oxvane::web
