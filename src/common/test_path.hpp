// Which paths of a repository hold test code, by the conventions of common
// languages, for the searches that rank test code below the code it tests.
//
// Threads: pure functions, callable from any thread.
// Errors: none.
#pragma once

#include <string_view>

namespace trevik::common {

// Whether a path within a repository holds test code by the conventions of
// common languages: a folder named test, tests, spec, specs, __tests__ or
// testdata; a file named test, tests or conftest, one whose name starts with
// "test_", ends with "_test", "-test", "_spec", "_tests" (and the like) or,
// after a lower-case letter or digit, with "Test", "Tests" or "Spec"
// (BufferTest.java), or one whose name has a ".test." or ".spec." part
// (parse.test.ts). Folder and file names are compared whole.
bool is_test_path(std::string_view path);

}  // namespace trevik::common
