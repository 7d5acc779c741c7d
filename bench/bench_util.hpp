// Helpers shared by the benchmarks: CPU and wall clocks, peak memory, and
// copying a real source tree into a throw-away git repository.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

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

// Copies regular files of `source`: no symbolic links, and no path containing
// ".git" (a nested repository, but also .gitignore and .github files).
inline std::size_t copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const auto rel = fs::relative(it->path(), source);
    if (rel.string().find(".git") != std::string::npos) continue;
    fs::create_directories((target / rel).parent_path());
    fs::copy_file(it->path(), target / rel, fs::copy_options::overwrite_existing);
    ++files;
  }
  return files;
}

}  // namespace trevik::bench
