#pragma once

// The state of one render: output buffer, name scopes, the budgets of the
// render options, per-tag state of cycle and ifchanged. Private to the engine.

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/templ/filters.h"
#include "lib/templ/loop.h"
#include "lib/templ/program.h"

namespace oxvane::templ {

class Renderer : public FilterEnv {
 public:
  Renderer(const boost::json::value& context, const RenderOptions& options, std::string* out);

  Status RenderList(const NodeList& nodes);
  // Renders `nodes` into a buffer of its own and returns it.
  Result<std::string> Capture(const NodeList& nodes);
  Result<Value> Eval(const Expr& e);

  Status Write(std::string_view s);
  // Prints a value: escaped while autoescaping, unless it is safe.
  Status Print(const Value& v);

  bool autoescape() const override { return autoescape_; }
  void set_autoescape(bool on) { autoescape_ = on; }
  Status Reserve(uint64_t bytes) override;
  std::mt19937_64& rng() override { return rng_; }

  // Scopes: names bound by for, with, set, macro calls; the context below all.
  void PushScope() { scopes_.emplace_back(); }
  void PopScope() { scopes_.pop_back(); }
  void Set(std::string_view name, Value v);
  Value Lookup(std::string_view name) const;

  Status CountIteration();
  const LoopState* loop() const { return loop_; }
  void set_loop(const LoopState* l) { loop_ = l; }
  size_t& cycle_counter(const CycleNode* n) { return cycles_[n]; }
  std::string& last_changed(const void* node);
  std::chrono::system_clock::time_point now() const { return now_; }

  // Macro calls: a scope that sees the context and the arguments only.
  Status EnterCall(int line);
  void LeaveCall() { --call_depth_; }
  std::vector<std::vector<std::pair<std::string, Value>>> SwapScopes(
      std::vector<std::vector<std::pair<std::string, Value>>> s) {
    std::swap(s, scopes_);
    return s;
  }

 private:
  const boost::json::object* context_ = nullptr;
  const RenderOptions& options_;
  std::string* out_;
  bool autoescape_ = true;
  std::vector<std::vector<std::pair<std::string, Value>>> scopes_;
  uint64_t iterations_ = 0;
  uint64_t built_ = 0;
  int call_depth_ = 0;
  const LoopState* loop_ = nullptr;
  std::map<const CycleNode*, size_t> cycles_;
  std::map<const void*, std::string> changed_outside_loops_;
  std::chrono::system_clock::time_point now_;
  std::mt19937_64 rng_;

  friend struct CaptureScope;
};

}  // namespace oxvane::templ
