#pragma once

// The filter table: `value|name` and `value|name:arg`.

#include <cstdint>
#include <random>
#include <string_view>

#include "lib/base/result.h"
#include "lib/templ/value.h"

namespace oxvane::templ {

// What a filter may use of the render it runs in.
class FilterEnv {
 public:
  virtual ~FilterEnv() = default;
  virtual bool autoescape() const = 0;
  // Accounts for `bytes` about to be built; an error when that passes a bound
  // of the render. Called before allocating, so no bound is passed even once.
  virtual Status Reserve(uint64_t bytes) = 0;
  virtual std::mt19937_64& rng() = 0;
};

using FilterFn = Result<Value> (*)(FilterEnv& env, const Value& in, const Value* arg);

struct FilterDef {
  enum class Arg { kNone, kOptional, kRequired };
  std::string_view name;
  FilterFn fn;
  Arg arg;
};

// nullptr for a name that is no filter.
const FilterDef* FindFilter(std::string_view name);

}  // namespace oxvane::templ
