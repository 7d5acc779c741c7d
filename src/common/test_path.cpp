#include "common/test_path.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace trevik::common {

namespace {

// Folders (compared lower-cased) whose files are test code.
constexpr std::string_view TEST_FOLDERS[] = {"test", "tests", "__tests__", "spec", "specs", "testdata"};
// Test files by the name before their first ".", lower-cased: whole names,
// beginnings and endings ("tst" is C's common short form: tst-qsort.c).
constexpr std::string_view TEST_FILE_STEMS[] = {"test", "tests", "conftest"};
constexpr std::string_view TEST_STEM_PREFIXES[] = {"test_", "test-", "tst_", "tst-"};
constexpr std::string_view TEST_STEM_SUFFIXES[] = {"_test", "_tests", "-test", "-tests",
                                                   "_spec", "-spec",  "_unittest"};
// Endings of a test file's name as written, after a lower-case letter or a
// digit (ArrayListTest, BufferTests, ParserSpec).
constexpr std::string_view TEST_CAMEL_SUFFIXES[] = {"Test", "Tests", "Spec"};
// A part between a file name's first and last "." (parse.test.ts).
constexpr std::string_view TEST_NAME_PARTS[] = {"test", "spec"};
template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

}  // namespace

bool is_test_path(std::string_view path) {
  if (path.empty()) return false;
  const std::vector<std::string> components = split(path, "/");
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (is_one_of(lower(components[i]), TEST_FOLDERS)) return true;
  }
  const std::vector<std::string> parts = split(components.back(), ".");
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (is_one_of(lower(parts[i]), TEST_NAME_PARTS)) return true;
  }
  const std::string& stem = parts.front();
  const std::string lower = common::lower(stem);
  if (lower.empty()) return false;
  if (is_one_of(lower, TEST_FILE_STEMS)) return true;
  for (std::string_view prefix : TEST_STEM_PREFIXES) {
    if (starts_with(lower, prefix)) return true;
  }
  for (std::string_view suffix : TEST_STEM_SUFFIXES) {
    if (ends_with(lower, suffix)) return true;
  }
  for (std::string_view suffix : TEST_CAMEL_SUFFIXES) {
    if (stem.size() <= suffix.size() || !ends_with(stem, suffix)) continue;
    const char before = stem[stem.size() - suffix.size() - 1];
    if ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9')) return true;
  }
  return false;
}

}  // namespace trevik::common
