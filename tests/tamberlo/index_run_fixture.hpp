// The world of an index-run test: a data directory ($TREVIK_HOME) and a
// temporary folder ($TMPDIR) of its own, the build's programs first on PATH
// after a folder of fake programs, git without the user's configuration, and
// helpers to read what a run published.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "interfaces/registry.hpp"
#include "fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/index_run.hpp"

namespace trevik::tamberlo::testing {

// Output and exit status of a finished program.
struct ProgramRun {
  int status = 0;
  std::string out;
  std::string err;
};

class IndexRunTest : public ::testing::Test {
 protected:
  IndexRunTest();

  // index_repo with the semantic stage off unless asked; returns the slug and
  // fills err_ with what the run wrote to stderr.
  std::string index(const std::filesystem::path& repo, IndexOptions options = {});
  // The same, expecting E; returns its message and fills err_.
  template <class E>
  std::string index_failing(const std::filesystem::path& repo, IndexOptions options = {}) {
    options.semantic = options.semantic && semantic_;
    ::testing::internal::CaptureStderr();
    std::string message;
    try {
      index_repo(repo, options);
      ADD_FAILURE() << "the run succeeded";
    } catch (const E& e) {
      message = e.what();
    }
    err_ = ::testing::internal::GetCapturedStderr();
    return message;
  }

  // Starts the index driver program on `repo` in a session of its own.
  common::ChildProcess start_driver(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                    const std::string& name);
  // Waits for a started driver (at most a minute) and collects its output.
  ProgramRun finish_driver(common::ChildProcess& driver, const std::string& name);

  std::filesystem::path data() const { return data_; }
  std::filesystem::path snapshot_dir(const std::string& slug) const;
  // The pointer's content (empty when there is none).
  std::string current(const std::string& slug) const;
  std::optional<registry::RegisteredRepo> row(const std::string& slug) const;
  // Every entry of $TMPDIR whose name begins with "trevik-index-".
  std::vector<std::string> scratch_left() const;
  // One text column of the published snapshot's facts row.
  std::string fact(const std::string& slug, const std::string& column) const;

  test_support::TempDir home_{"trevik-run-"};
  const std::filesystem::path data_ = home_ / "data";
  const std::filesystem::path tmp_ = home_ / "tmp";
  FakeBin fake_;
  bool semantic_ = false;
  std::string err_;

 private:
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

// A TypeScript project: a tsconfig, two modules where one calls the other,
// and a Go file for the syntax baseline. When not `indexed`, the tsconfig
// takes no file, so scip-typescript fails ("no files got indexed").
void write_typescript_project(const test_support::GitRepo& repo, bool indexed = true);

}  // namespace trevik::tamberlo::testing
