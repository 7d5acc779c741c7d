// Assertions on the errors that code raises.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>

#include "common/error.hpp"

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

// Whether the error's cause is (or derives from) E.
template <class E>
bool cause_is(const common::Error& error) {
  if (!error.cause()) return false;
  try {
    std::rethrow_exception(error.cause());
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace trevik::test_support
