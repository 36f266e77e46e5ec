/*
 * Looks up and edits header fields held in a vector, comparing names without regard to case in a
 * linear scan, so arrival order and repeated fields survive.
 */
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace oxvane::http {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = fields_.begin();
  for (; it != fields_.end(); ++it) {
    if (EqualFold(it->first, name)) break;
  }
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later duplicates go; the first keeps its place in the order.
  auto first = it - fields_.begin();
  // Walks backwards down to, but not including, the kept field. erase returns the position after
  // the removed field, which was already checked, so --j lands on the next unchecked one. The
  // bound is an index because erasing may invalidate iterators.
  for (auto j = fields_.end() - 1; j - fields_.begin() > first; --j) {
    if (EqualFold(j->first, name)) j = fields_.erase(j);
  }
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace oxvane::http
