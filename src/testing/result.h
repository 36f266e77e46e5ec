#pragma once

// The value of a result a test expects to be ok; a failure is reported where it
// happened and the test goes on with a default value.

#include <utility>

#include <gtest/gtest.h>

#include "lib/base/result.h"

namespace oxvane::testing {

template <typename T>
T Ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return T{};
  return std::move(r).value();
}

}  // namespace oxvane::testing
