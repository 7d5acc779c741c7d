/*
 * Each test touches the shared home first, so TREVIK_HOME is set before its cache and service are
 * created.
 */
#include "query/service_fixture.hpp"

#include "interfaces/configuration.hpp"

namespace trevik::query::fixture {

DataHome& shared_home() {
  static DataHome home;
  return home;
}

void ServiceTest::SetUp() {
  shared_home();
  cache_ = configuration::new_connection_cache();
  service_ = std::make_unique<QueryService>(*cache_);
}

}  // namespace trevik::query::fixture
