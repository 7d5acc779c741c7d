// Helpers shared by the benchmarks: CPU and wall clocks, peak memory, the
// `[--runs N] [SOURCE...]` command line, a corpus of source files read into
// memory, a throw-away git checkout of a real source tree, a timed child
// command. Single-threaded; errors as each helper says.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "support/temp_repo.hpp"

namespace trevik::bench {

using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) of this process, worker threads included
// (RUSAGE_SELF), or of its waited-for children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// Peak resident set in MiB of this process, or of the largest waited-for child.
inline double peak_rss_mib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median of `runs` calls of f(), each returning a measurement; the runs are
// kept in the order they ran for the caller to print.
template <class T, class F>
T median_of(int runs, F&& f, double (*key)(const T&)) {
  std::vector<T> all;
  for (int i = 0; i < runs; ++i) all.push_back(f());
  std::sort(all.begin(), all.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return all[all.size() / 2];
}

// The command line of the benchmarks over real trees, `[--runs N]
// [SOURCE...]`: N at least 1 (3 when not given), and the folders named, or
// `defaults` when none is. A source that is not a folder is named on stdout
// ("missing: <path>") and left out.
struct RunsAndSources {
  int runs = 3;
  std::vector<std::filesystem::path> sources;
};

inline RunsAndSources parse_runs_and_sources(int argc, char** argv,
                                             std::vector<std::filesystem::path> defaults) {
  RunsAndSources parsed;
  std::vector<std::filesystem::path> named;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      parsed.runs = std::max(1, std::atoi(argv[++i]));
    } else {
      named.emplace_back(arg);
    }
  }
  for (auto& source : named.empty() ? defaults : named) {
    if (std::filesystem::is_directory(source)) {
      parsed.sources.push_back(std::move(source));
    } else {
      std::printf("missing: %s\n", source.c_str());
    }
  }
  return parsed;
}

// Source files read into memory once, for a throughput benchmark.
struct CorpusFiles {
  std::vector<std::string> paths;           // as found: root and the path below it
  std::vector<std::string> relative_paths;  // below the root each was found under
  std::vector<std::string> contents;
  std::size_t bytes = 0;  // of all contents
};

struct CorpusLimits {
  std::size_t max_bytes = 8u << 20;            // stop once this much was read
  std::uintmax_t max_file_bytes = 512u << 10;  // larger files are passed over
  bool utf8_only = false;                      // pass over files that are not valid UTF-8
};

// Walks `roots` in turn (folders it cannot read are passed over) and reads
// every regular file, not a link, whose path `wanted` accepts, within
// `limits`; empty and unreadable files are passed over.
inline CorpusFiles load_corpus(const std::vector<std::filesystem::path>& roots,
                               const std::function<bool(const std::string& path)>& wanted,
                               const CorpusLimits& limits = {}) {
  namespace fs = std::filesystem;
  CorpusFiles corpus;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (corpus.bytes >= limits.max_bytes) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      if (!wanted(path)) continue;
      if (it->file_size(ec) > limits.max_file_bytes) continue;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      std::string content = buffer.str();
      if (content.empty() || (limits.utf8_only && !common::is_valid_utf8(content))) continue;
      corpus.bytes += content.size();
      corpus.paths.push_back(path);
      corpus.relative_paths.push_back(it->path().lexically_relative(root).generic_string());
      corpus.contents.push_back(std::move(content));
    }
  }
  return corpus;
}

// A throw-away git checkout of a real source tree, in a folder named after
// the source (zoekt names a repository after its folder). When `source` is
// the top of a git work tree, the checkout is a clone of its HEAD: exactly
// the files HEAD tracks, .gitignore and .github included, nothing untracked,
// its objects packed as a fresh clone has them.
// Any other folder is copied whole (symbolic links as links, nested ".git"
// entries left out) and committed as a user would: `git add -A`, which
// honours the tree's own .gitignore files.
class Checkout {
 public:
  explicit Checkout(const std::filesystem::path& source) : temp_("trevik-bench-") {
    namespace fs = std::filesystem;
    const fs::path absolute = fs::weakly_canonical(fs::absolute(source));
    std::string name = absolute.filename().string();
    if (name.empty() || name == "src") name = absolute.parent_path().filename().string() + "-" + name;
    root_ = temp_.path() / name;
    common::RunOptions git_env;
    git_env.env = test_support::isolated_git_env();
    auto top = common::run_process({"git", "-C", absolute.string(), "rev-parse", "--show-toplevel"}, git_env);
    if (top.returncode == 0 && fs::path(common::strip(top.stdout_data)) == absolute) {
      auto clone = common::run_process(
          {"git", "clone", "-q", "--no-local", "--", absolute.string(), root_.string()}, git_env);
      if (clone.returncode != 0) throw std::runtime_error("git clone failed: " + clone.stderr_data);
      kind_ = "clone of HEAD";
      repo_ = std::make_unique<test_support::GitRepo>(root_);
    } else {
      auto copy = common::run_process({"cp", "-a", (absolute / ".").string(), root_.string()});
      if (copy.returncode != 0) throw std::runtime_error("cp failed: " + copy.stderr_data);
      std::vector<fs::path> nested;
      for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
           ++it) {
        if (it->path().filename() == ".git") {
          nested.push_back(it->path());
          if (it->is_directory()) it.disable_recursion_pending();
        }
      }
      for (const auto& path : nested) fs::remove_all(path);
      kind_ = "copy committed with git add -A";
      repo_ = std::make_unique<test_support::GitRepo>(root_);
      // No gc of its own in the background, which would refuse the one below.
      repo_->run_git({"config", "gc.auto", "0"});
      repo_->add_all();
      repo_->commit("bench");
      repo_->run_git({"gc", "-q"});  // packed, as a clone is
    }
    const auto listed = repo_->run_git({"ls-files", "-z"}).stdout_data;
    tracked_ = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\0'));
  }

  const std::filesystem::path& root() const { return root_; }
  test_support::GitRepo& repo() { return *repo_; }
  std::size_t tracked_files() const { return tracked_; }
  // "clone of HEAD" or "copy committed with git add -A".
  const std::string& kind() const { return kind_; }

 private:
  test_support::TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<test_support::GitRepo> repo_;
  std::size_t tracked_ = 0;
  std::string kind_;
};

// Wall and CPU seconds and peak RSS of a child command, as /usr/bin/time
// measures it (children of the child included), or none without it.
struct Timed {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
  int returncode = 0;
};

inline std::optional<Timed> time_command(const std::vector<std::string>& argv,
                                         const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  if (!std::filesystem::exists("/usr/bin/time")) return std::nullopt;
  test_support::TempDir temp("trevik-bench-time-");
  const auto report = temp / "time";
  std::vector<std::string> full{"/usr/bin/time", "-o", report.string(), "-f", "%e %U %S %M"};
  full.insert(full.end(), argv.begin(), argv.end());
  common::RunOptions options;
  if (cwd) options.cwd = *cwd;
  const auto run = common::run_process(full, options);
  Timed timed;
  timed.returncode = run.returncode;
  const auto lines = common::splitlines(test_support::read_file(report));
  if (lines.empty()) return std::nullopt;
  double user = 0, sys = 0, kib = 0;
  if (std::sscanf(lines.back().c_str(), "%lf %lf %lf %lf", &timed.wall, &user, &sys, &kib) != 4)
    return std::nullopt;
  timed.cpu = user + sys;
  timed.peak_mib = kib / 1024.0;
  return timed;
}

}  // namespace trevik::bench
