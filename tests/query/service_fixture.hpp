// Base of service tests: one data directory for the whole test process and a
// fresh connection cache (from the configuration component) and service for
// every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fennick/fennick.hpp"
#include "query/service.hpp"
#include "query/snapshot_fixture.hpp"

namespace trevik::query::fixture {

// The data directory every test of the process publishes into (created on
// first use, removed at exit); suites publish under slugs of their own.
DataHome& shared_home();

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<fennick::IndexConnectionCache> cache_;
  std::unique_ptr<QueryService> service_;
};

// The refusal of an operation as (capability, message, reason, recovery).
template <class Fn>
std::vector<std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const CapabilityUnavailableError& e) {
    EXPECT_TRUE(e.freshness().has_value());
    return {e.capability(), e.what(), e.reason(), e.recovery()};
  }
  return {"<no refusal>"};
}

}  // namespace trevik::query::fixture
