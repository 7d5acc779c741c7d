/*
 * Checks is_test_path against a table that sets accepted test naming patterns beside near misses,
 * so a rule made looser or stricter fails on a named path.
 */
#include "common/test_path.hpp"

#include <gtest/gtest.h>

namespace trevik::common {
namespace {

TEST(TestPaths, ConventionsOfCommonLanguages) {
  struct Case {
    const char* path;
    bool test;
  };
  // The near misses mark the word boundaries. "latest.go" ends in "test" without a separator,
  // "Attest.java" lacks the capital T, and "UnitTestRunner.java" has the word in the middle. A
  // bare "Test.java" counts while a bare "spec.ts" does not, and "httptest" as a folder fails
  // because folder names are compared whole.
  const Case cases[] = {
      // Folders, compared whole and in any case.
      {"tests/test_io.py", true},
      {"src/test/java/util/Lists.java", true},
      {"lib/__tests__/parse.ts", true},
      {"spec/models/user.rb", true},
      {"crypto/tls/testdata/example.go", true},
      {"Tests/Helpers.cs", true},
      {"latest/notes.py", false},
      {"contest/spec.go", false},  // a file named spec is no folder
      {"specification/parse.py", false},
      // Whole names, beginnings and endings.
      {"io/buffered/tests.rs", true},
      {"conftest.py", true},
      {"lib/test_parser.py", true},
      {"server_test.go", true},
      {"lib/user_spec.rb", true},
      {"src/parser-test.js", true},
      {"malloc/tst-calloc.c", true},
      {"lib/tst_utf8.c", true},
      {"base/string_unittest.cc", true},
      {"util/ArrayListTest.java", true},
      {"util/CollectionsTests.java", true},
      {"src/Math/BigIntegerTest.php", true},
      {"src/ParserSpec.scala", true},
      {"src/parse.test.ts", true},
      {"src/parse.spec.js", true},
      {"src/Test.java", true},
      {"net/http/httptest/server.go", false},
      {"src/latest.go", false},
      {"src/contest.py", false},
      {"src/Attest.java", false},
      {"src/UnitTestRunner.java", false},
      {"src/testing.go", false},
      {"src/tstamp.c", false},
      {"src/spec.ts", false},
      {"src/parse.ts", false},
      {".test", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_test_path(c.path), c.test) << c.path;
}

}  // namespace
}  // namespace trevik::common
