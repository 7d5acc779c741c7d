// What a piece of code writes to stderr, for tests of the lines a run prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace trevik::tamberlo::testing {

// Runs `f` and returns what it wrote to stderr.
template <class F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace trevik::tamberlo::testing
