// Assertions on the errors that code raises.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trevik::test_support {

// The message of the E that `f` raises, after checking that its type_name()
// is `type_name`; a test failure (and "") when `f` raises nothing.
template <class E, class F>
std::string raised_message(F&& f, std::string_view type_name) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_EQ(e.type_name(), type_name);
    return e.what();
  }
  ADD_FAILURE() << "no " << type_name;
  return "";
}

}  // namespace trevik::test_support
