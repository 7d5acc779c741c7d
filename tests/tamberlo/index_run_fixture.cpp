/*
 * Runs the indexer for tests, either inside the test process through index() or as a child through
 * start_driver and finish_driver, and reads back what a run left on disk. The constructor first
 * points the data directory, the temporary directory and PATH at places the fixture controls. A
 * driver's name ties its two calls together, because it names the files that hold the child's
 * output.
 */
#include "index_run_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/fd.hpp"
#include "support/paths.hpp"
#include "interfaces/configuration.hpp"

namespace trevik::tamberlo::testing {

namespace fs = std::filesystem;

IndexRunTest::IndexRunTest() {
  fs::create_directories(tmp_);
  env_.push_back(std::make_unique<test_support::ScopedEnv>("TREVIK_HOME", data_.c_str()));
  env_.push_back(std::make_unique<test_support::ScopedEnv>("TMPDIR", tmp_.c_str()));
  env_.push_back(std::make_unique<test_support::ScopedEnv>(
      "PATH",
      (fake_.path().string() + ":" + test_support::bin_dir().string() + ":" + original_path()).c_str()));
  for (const auto& [name, value] : test_support::isolated_git_env())
    env_.push_back(std::make_unique<test_support::ScopedEnv>(name, value ? value->c_str() : nullptr));
}

std::string IndexRunTest::index(const fs::path& repo, IndexOptions options) {
  // Either side can switch the semantic part off, and neither can switch it on alone: true from
  // the caller with a false semantic_ gives false.
  options.semantic = options.semantic && semantic_;
  ::testing::internal::CaptureStderr();
  std::string slug;
  try {
    slug = index_repo(repo, options);
  } catch (...) {
    // The capture must end on this path too, or stderr would stay redirected and the next capture
    // would fail. The text is kept before the error goes on to the test.
    err_ = ::testing::internal::GetCapturedStderr();
    throw;
  }
  err_ = ::testing::internal::GetCapturedStderr();
  return slug;
}

common::ChildProcess IndexRunTest::start_driver(const fs::path& repo, const std::vector<std::string>& args,
                                                const std::string& name) {
  // The driver takes the repository as its first argument and has no option that turns the
  // semantic part back on, so args cannot undo this default.
  std::vector<std::string> argv = {test_support::test_program("tamberlo_index_driver").string(),
                                   repo.string(), "--no-semantic"};
  argv.insert(argv.end(), args.begin(), args.end());
  // O_TRUNC drops the output of an earlier driver with the same name, so drivers that run at the
  // same time need different names.
  common::Fd out(::open((home_ / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  common::Fd err(::open((home_ / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return common::ChildProcess::spawn(argv,
                                     {.stdout_fd = out.get(), .stderr_fd = err.get(), .new_session = true});
}

ProgramRun IndexRunTest::finish_driver(common::ChildProcess& driver, const std::string& name) {
  const auto status = driver.wait(std::chrono::minutes(1));
  // After a minute without a status the child is killed and reaped, and the test is marked failed
  // but goes on, with status -1 and whatever output was written.
  if (!status) {
    driver.send_signal(SIGKILL);
    driver.wait();
    ADD_FAILURE() << name << " did not finish";
  }
  return {status.value_or(-1), test_support::read_file(home_ / (name + ".out")),
          test_support::read_file(home_ / (name + ".err"))};
}

fs::path IndexRunTest::snapshot_dir(const std::string& slug) const { return configuration::index_dir(slug); }

std::string IndexRunTest::current(const std::string& slug) const {
  std::error_code ec;
  // A slug with nothing published gives an empty string; ec keeps a failed lookup from throwing.
  if (!fs::exists(snapshot_dir(slug) / "current", ec)) return "";
  return test_support::read_file(snapshot_dir(slug) / "current");
}

std::optional<registry::RegisteredRepo> IndexRunTest::row(const std::string& slug) const {
  registry::Registry registry(data_ / "registry.db");
  return registry.get(slug);
}

std::vector<std::string> IndexRunTest::scratch_left() const {
  std::vector<std::string> left;
  for (const std::string& name : test_support::entry_names(tmp_))
    if (name.rfind("trevik-index-", 0) == 0) left.push_back(name);
  return left;
}

std::string IndexRunTest::fact(const std::string& slug, const std::string& column) const {
  // The file named by current is the database to open, so the slug must already have a published
  // snapshot.
  auto db = common::Database::open_read_only(snapshot_dir(slug) / current(slug));
  auto select = db.prepare("SELECT " + column + " FROM trevik_snapshot");
  EXPECT_TRUE(select.step());
  return select.column_text(0);
}

void write_typescript_project(const test_support::GitRepo& repo, bool indexed) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"src/greet.ts", "export function greet(name: string): string {\n  return `hello ${name}`;\n}\n"},
      {"src/main.ts",
       "import { greet } from \"./greet\";\n\nexport function run(): void {\n  "
       "console.log(greet(\"you\"));\n}\n"},
      {"tools/helper.go", "package tools\n\nfunc Helper() int {\n\treturn 1\n}\n"},
  };
  // When indexed is false, include names a directory the project lacks, so the configuration
  // matches no TypeScript file although both sources are still committed.
  files.push_back({"tsconfig.json",
                   "{\"compilerOptions\": {\"target\": \"es2019\", \"module\": \"commonjs\", \"strict\": "
                   "true}, \"include\": [\"" + std::string(indexed ? "src" : "none") + "\"]}\n"});
  repo.commit_files(files, "project");
}

}  // namespace trevik::tamberlo::testing
