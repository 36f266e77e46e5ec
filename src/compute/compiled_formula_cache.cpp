#include "compute/compiled_formula_cache.h"

namespace oxvane::compute {
namespace {

std::shared_ptr<const CompiledFormula> CompileText(std::string_view text) {
  auto c = std::make_shared<CompiledFormula>();
  auto r = expr::Compile(text, c->names);
  if (r.ok()) {
    c->program = std::move(r).value();
  } else {
    c->error = r.status();
  }
  return c;
}

}  // namespace

CompiledFormulaCache::CompiledFormulaCache(size_t max_entries)
    : max_entries_(max_entries > 0 ? max_entries : 1) {}

std::shared_ptr<const CompiledFormula> CompiledFormulaCache::Get(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = slots_.find(text); it != slots_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      return it->second.compiled;
    }
  }
  // Compiled outside the lock: a slow text holds up no other request. Two
  // requests meeting the same new text at once both compile it; the first
  // stored wins.
  std::shared_ptr<const CompiledFormula> compiled = CompileText(text);
  std::lock_guard<std::mutex> lock(mu_);
  ++compiles_;
  if (auto it = slots_.find(text); it != slots_.end()) return it->second.compiled;
  order_.emplace_front(text);
  slots_.emplace(std::string_view(order_.front()), Slot{compiled, order_.begin()});
  while (slots_.size() > max_entries_) {
    slots_.erase(std::string_view(order_.back()));
    order_.pop_back();
  }
  return compiled;
}

size_t CompiledFormulaCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size();
}

uint64_t CompiledFormulaCache::compiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return compiles_;
}

}  // namespace oxvane::compute
