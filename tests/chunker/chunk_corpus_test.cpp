// Admission and chunking over real sources installed on the machine: a
// sample of the Python standard library and of the JDK's sources. Every file
// must chunk without raising, and every chunk keep the invariants: headed,
// digest of its own content, code within the budget, line range inside the
// file and holding exactly the lines of that range, every line with text
// inside some chunk, and the same chunks from a handed-over tree as from
// the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chunker/chunker.hpp"
#include "chunker/chunker_internal.hpp"
#include "common/digest.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/temp_repo.hpp"
#include "syntax/syntax.hpp"

namespace trevik::chunker {
namespace {

namespace fs = std::filesystem;

// Files at even steps over the sorted paths, plus named ones.
std::vector<std::string> sample(std::vector<std::string> paths, std::size_t count,
                                const std::vector<std::string>& always) {
  // Sorted so that the choice does not depend on the order in which the files were found.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> chosen = always;
  for (std::size_t i = 0; i < count && !paths.empty(); ++i) {
    // With 600 paths and a count of 60 this takes indices 0, 10, 20 and so on up to 590. Fewer
    // paths than the count repeat an index, and the duplicates go below.
    chosen.push_back(paths[i * paths.size() / count]);
  }
  std::sort(chosen.begin(), chosen.end());
  // unique() removes only neighbours, so it relies on the sort; a named path that was also sampled
  // is kept once.
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

std::size_t line_count(const std::string& text) {
  const std::size_t rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // The larger of two counts, so a loose upper bound: "a\nb\n" has 3 rows by its line feeds, the
  // empty last one included.
  return std::max(rows, common::splitlines(text).size());
}

// Totals over one test's files. The checks made per file would pass on plain windows alone, so the
// tests use these to demand named and parented chunks.
struct Tally {
  std::size_t files = 0;
  std::size_t chunks = 0;
  std::size_t named = 0;
  std::size_t parented = 0;
};

// A failed ASSERT leaves only this function: the calling loop goes on with the next file.
void check_file(const fs::path& root, const std::string& rel, syntax::ParserPool& pool, Tally& tally) {
  SCOPED_TRACE(rel);
  const std::string bytes = test_support::read_file(root / rel);
  const std::optional<std::string> language = language_for(rel);
  ASSERT_TRUE(language);
  const std::string file_hash = hash_file(bytes);
  const std::string text = common::decode_utf8_replace(bytes);
  const std::optional<std::string> skip = skip_reason(rel, text);
  // A refusal does not end the check: the file is chunked all the same, and only these two kinds
  // of reason are accepted.
  if (skip) {
    EXPECT_TRUE(skip->starts_with("banner:") || skip->starts_with("long-line:")) << *skip;
  }
  std::vector<Chunk> chunks;
  try {
    chunks = chunk_file(rel, text, file_hash, *language, {.pool = &pool});
  } catch (const std::exception& error) {
    ADD_FAILURE() << "chunk_file raised: " << error.what();
    return;
  }
  ++tally.files;
  const std::size_t lines = line_count(text);
  const detail::FileRows rows(text);
  // Indexed by line number from 1; element 0 stays unused.
  std::vector<bool> inside(static_cast<std::size_t>(rows.count()) + 1, false);
  for (const Chunk& c : chunks) {
    ++tally.chunks;
    tally.named += c.symbol_name.has_value();
    tally.parented += c.parent_name.has_value();
    EXPECT_EQ(c.content_hash, common::sha256_hex(c.content));
    EXPECT_EQ(c.file_hash, file_hash);
    EXPECT_EQ(c.language, *language);
    const std::string header = detail::chunk_header(rel, c) + "\n\n";
    // An ASSERT, because the code is cut out below at the header's length, which means nothing
    // without the header.
    ASSERT_TRUE(c.content.starts_with(header)) << c.content.substr(0, 200);
    // A merge may exceed the sum of two estimates by the two joining line feeds.
    EXPECT_LE(detail::tokens(std::string_view(c.content).substr(header.size())), EFFECTIVE_MAX_TOKENS + 2);
    EXPECT_GE(c.start_line, 1);
    EXPECT_LE(c.start_line, c.end_line);
    EXPECT_LE(c.end_line, static_cast<std::int64_t>(lines));
    // The code holds exactly the lines of its range.
    const std::string_view code = std::string_view(c.content).substr(header.size());
    EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), c.end_line - c.start_line)
        << "chunk " << c.start_line << "-" << c.end_line;
    // A failed EXPECT does not stop the loop, and line_count() may exceed the rows counted here,
    // so the second bound keeps the index inside the vector.
    for (std::int64_t line = c.start_line; line <= c.end_line && line <= std::ssize(inside) - 1; ++line) {
      inside[static_cast<std::size_t>(line)] = true;
    }
  }
  // No line with text is left out of every chunk.
  for (std::int64_t line = 1; line <= rows.count(); ++line) {
    EXPECT_TRUE(rows.blank(line) || inside[static_cast<std::size_t>(line)])
        << "line " << line << " is in no chunk: " << rows.row(line);
  }
  // The tree is parsed from the raw bytes, so its offsets fit the decoded text only when decoding
  // changes nothing.
  if (has_definition_rules(*language) && common::is_valid_utf8(bytes)) {
    const syntax::Tree tree = pool.parse(*language, bytes);
    EXPECT_EQ(chunk_file(rel, bytes, file_hash, *language, {.tree = &tree}), chunks);
  }
}

TEST(ChunkCorpus, PythonStandardLibrary) {
  const fs::path root = "/usr/lib/python3.11";
  ASSERT_TRUE(fs::exists(root)) << root << " is missing: setup.sh installs libpython3.11-stdlib";
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // is_regular_file() follows links, so links are ruled out first; a linked file could otherwise
    // be sampled under two names.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // The prefixes match at the root only: "test/x.py" is left out, while "json/test/x.py" would
    // stay.
    if (rel.ends_with(".py") && !rel.starts_with("test/") && !rel.starts_with("site-packages/") &&
        !rel.starts_with("dist-packages/")) {
      paths.push_back(rel);
    }
  }
  ASSERT_GT(paths.size(), 500u);
  syntax::ParserPool pool;
  Tally tally;
  for (const std::string& rel :
       sample(paths, 60,
              {"typing.py", "argparse.py", "pydoc_data/topics.py", "dataclasses.py", "functools.py"})) {
    check_file(root, rel, pool, tally);
  }
  // More than 500 paths at 60 steps give 60 different files, so the bound holds even if the named
  // files are among them.
  EXPECT_GE(tally.files, 60u);
  EXPECT_GT(tally.named, tally.chunks / 2);  // mostly definitions, not windows
  EXPECT_GT(tally.parented, 50u);            // oversized classes split into methods
}

TEST(ChunkCorpus, JdkSources) {
  const fs::path zip = "/usr/lib/jvm/openjdk-17/lib/src.zip";
  ASSERT_TRUE(fs::exists(zip)) << zip << " is missing: setup.sh installs openjdk-17-source";
  const common::RunResult listing = common::run_process({"unzip", "-Z1", zip.string()});
  ASSERT_EQ(listing.returncode, 0) << listing.stderr_data;
  std::vector<std::string> paths;
  std::istringstream lines(listing.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(".java")) paths.push_back(line);
  }
  ASSERT_GT(paths.size(), 5000u);
  const std::vector<std::string> chosen =
      sample(paths, 60,
             {"java.base/java/lang/String.java", "java.base/java/util/HashMap.java",
              "java.base/java/util/concurrent/ConcurrentHashMap.java"});
  const test_support::TempDir unpacked("trevik-jdk-");
  // Only the chosen members are unpacked. A name that is not in the archive makes unzip exit
  // nonzero, so the return code also shows that the named files exist.
  std::vector<std::string> argv = {"unzip", "-q", "-o", zip.string()};
  argv.insert(argv.end(), chosen.begin(), chosen.end());
  argv.insert(argv.end(), {"-d", unpacked.path().string()});
  const common::RunResult result = common::run_process(argv);
  ASSERT_EQ(result.returncode, 0) << result.stderr_data;

  syntax::ParserPool pool;
  Tally tally;
  for (const std::string& rel : chosen) check_file(unpacked.path(), rel, pool, tally);
  // Exact, since a file whose language is unknown or whose chunking raises is not counted.
  EXPECT_EQ(tally.files, chosen.size());
  EXPECT_GT(tally.named, tally.chunks / 2);
  EXPECT_GT(tally.parented, 100u);
}

TEST(ChunkCorpus, TypeScriptInNodeModules) {
  const char* source_dir = std::getenv("TREVIK_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr) << "the test runs with TREVIK_SOURCE_DIR set";
  const fs::path root = fs::path(source_dir) / "node_modules";
  ASSERT_TRUE(fs::exists(root)) << root << " is missing: npm ci installs it";
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // Declaration files end in ".ts" too, so they are part of the sample.
    if (rel.ends_with(".ts") && it->file_size() <= static_cast<std::uintmax_t>(MAX_FILE_BYTES)) {
      paths.push_back(rel);
    }
  }
  ASSERT_GT(paths.size(), 500u);
  syntax::ParserPool pool;
  Tally tally;
  for (const std::string& rel : sample(paths, 80, {})) check_file(root, rel, pool, tally);
  // No files are named here, so the sample is exactly 80 different files and each must have been
  // chunked.
  EXPECT_GE(tally.files, 80u);
  EXPECT_GT(tally.named, tally.chunks / 4);  // exported declarations are definitions
}

}  // namespace
}  // namespace trevik::chunker
