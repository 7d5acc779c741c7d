// The `scip` program as a child process: version, conversion, replaced
// output, bad input and usage errors.
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "plinwick/scip.pb.h"
#include "support/temp_repo.hpp"
#include "support/paths.hpp"

namespace trevik::scip_convert {
namespace {

using common::Database;
using common::RunResult;
using test_support::TempDir;

// Runs the built program by its full path, not through PATH. The exit status is left to the
// caller, since many tests here expect failure; relative arguments resolve against `cwd`.
RunResult run_scip(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> argv{(test_support::bin_dir() / "scip").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return common::run_process(argv, {.cwd = cwd, .timeout = std::chrono::seconds(30)});
}

// One document for each path, repeats included. Each holds a single definition of the same symbol,
// so the number of symbols stays one however many paths are given.
std::string index_bytes(const std::vector<std::string>& paths) {
  scip::Index index;
  for (const std::string& path : paths) {
    scip::Document& doc = *index.add_documents();
    doc.set_relative_path(path);
    scip::Occurrence& o = *doc.add_occurrences();
    o.set_symbol("scip-python python pkg 1.0 mod/f().");
    // Role 1 is SCIP's definition bit.
    o.set_symbol_roles(1);
    for (int v : {0, 4, 5}) o.add_range(v);
  }
  return index.SerializeAsString();
}

// Ordered by id rather than path, so the comparison also covers the order in which the documents
// were numbered.
std::vector<std::string> document_paths(const std::filesystem::path& db_path) {
  Database db = Database::open(db_path, Database::Mode::ReadOnly);
  auto stmt = db.prepare("SELECT relative_path FROM documents ORDER BY id");
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

TEST(ScipProgram, ReportsItsVersion) {
  TempDir dir;
  const RunResult r = run_scip({"--version"}, dir.path());
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_data, "scip version v0.9.0\n");
}

TEST(ScipProgram, ConvertsAndReplacesTheOutput) {
  TempDir dir;
  test_support::write_file(dir / "first.scip", index_bytes({"a.py", "b.py", "a.py"}));
  test_support::write_file(dir / "second.scip", index_bytes({"c.py"}));

  RunResult r = run_scip(
      {"expt-convert", "--output", (dir / "out.db").string(), (dir / "first.scip").string()}, dir.path());
  ASSERT_EQ(r.returncode, 0) << r.stderr_data;
  // Of the three documents given, the second a.py is dropped, leaving two. Each has one chunk, and
  // both define the same symbol, which is counted once.
  EXPECT_EQ(r.stdout_data, "wrote " + (dir / "out.db").string() + ": 2 documents, 2 chunks, 1 symbols\n");
  EXPECT_EQ(r.stderr_data, "warning: skipping repeated document 'a.py'\n");
  EXPECT_EQ(document_paths(dir / "out.db"), (std::vector<std::string>{"a.py", "b.py"}));

  r = run_scip({"expt-convert", "--output", (dir / "out.db").string(), (dir / "second.scip").string()},
               dir.path());
  ASSERT_EQ(r.returncode, 0) << r.stderr_data;
  // Only c.py is left: the second conversion replaces the database instead of adding to the a.py
  // and b.py already there.
  EXPECT_EQ(document_paths(dir / "out.db"), std::vector<std::string>{"c.py"});

  // Without --output the database is index.db in the working directory.
  r = run_scip({"expt-convert", "second.scip"}, dir.path());
  ASSERT_EQ(r.returncode, 0) << r.stderr_data;
  EXPECT_EQ(document_paths(dir / "index.db"), std::vector<std::string>{"c.py"});
}

TEST(ScipProgram, BadInputFailsWithAMessageAndKeepsTheOldOutput) {
  TempDir dir;
  test_support::write_file(dir / "garbage.scip", "\xff\xff\xff\xff not protobuf");
  // Zero bytes parse as a valid protobuf message with no fields set, so parsing alone would not
  // reject this file; the case expects a message of its own.
  test_support::write_file(dir / "empty.scip", "");
  const std::pair<std::string, std::string> cases[] = {
      {"absent.scip", "No such file or directory"},
      {"garbage.scip", "not a SCIP index"},
      {"empty.scip", "it is empty"},
  };
  for (const auto& [input, text] : cases) {
    const RunResult r = run_scip({"expt-convert", "--output", "out.db", input}, dir.path());
    EXPECT_EQ(r.returncode, 1) << input;
    EXPECT_NE(r.stderr_data.find(text), std::string::npos) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, "");
  }
  // Checked after all three failures and before any good run, so it shows that a failed conversion
  // does not create the output either.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.db"));

  // A failed conversion leaves an earlier output as it was.
  test_support::write_file(dir / "good.scip", index_bytes({"a.py"}));
  // Fatal, because the next two checks mean something only if there is an earlier output to keep.
  ASSERT_EQ(run_scip({"expt-convert", "--output", "out.db", "good.scip"}, dir.path()).returncode, 0);
  EXPECT_EQ(run_scip({"expt-convert", "--output", "out.db", "empty.scip"}, dir.path()).returncode, 1);
  EXPECT_EQ(document_paths(dir / "out.db"), std::vector<std::string>{"a.py"});
}

// Usage errors exit with 2, while a conversion that fails on its input exits with 1.
TEST(ScipProgram, AnythingElseIsAUsageError) {
  TempDir dir;
  // None of the named input files exist in the folder. Status 2 rather than 1 therefore shows that
  // wrong arguments are reported as such, ahead of the missing file.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"convert", "x.scip"},
      {"--version", "extra"},
      {"expt-convert"},
      {"expt-convert", "--output"},
      {"expt-convert", "--format", "x", "in.scip"},
      {"expt-convert", "a.scip", "b.scip"},
  };
  for (const auto& args : cases) {
    const RunResult r = run_scip(args, dir.path());
    // Prints the argument list on failure, since the loop gives no other hint which case it was.
    EXPECT_EQ(r.returncode, 2) << testing::PrintToString(args);
    EXPECT_NE(r.stderr_data.find("usage: scip"), std::string::npos) << r.stderr_data;
  }
}

}  // namespace
}  // namespace trevik::scip_convert
