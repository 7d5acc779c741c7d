/*
 * Names scratch folders after the process that owns them and later deletes those whose owner is
 * gone. The maker and the sweep must agree on the temporary folder, the name layout and the source
 * of the start time, since the name is the only record of ownership. Files are swept by pid alone.
 */
#include "common/orphans.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

namespace trevik::common {
namespace fs = std::filesystem;

namespace {

fs::path temp_base() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

// A whole decimal number, as in a name this module made.
std::optional<unsigned long long> decimal(std::string_view text) {
  // Signs, blanks and empty text are refused, as strtoull would accept them. Twenty digits are
  // enough for the largest 64-bit value.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::strtoull(std::string(text).c_str(), nullptr, 10);
}

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to another
// user. Pids below 1 are refused because kill would address process groups.
bool pid_runs(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::optional<unsigned long long> process_start_time(int pid) {
  std::string stat;
  if (pid < 1 || read_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return std::nullopt;
  // The command name in parentheses may hold blanks: fields are counted from
  // its closing parenthesis, which is field 2; the start time is field 22.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping the parenthesis and the blank after it makes fields[0] field 3, so field 22 is
  // fields[19].
  const std::vector<std::string> fields = split(std::string_view(stat).substr(close + 2), " ");
  if (fields.size() < 20) return std::nullopt;
  return decimal(fields[19]);
}

fs::path make_owned_scratch_dir(std::string_view prefix) {
  const int pid = static_cast<int>(::getpid());
  const std::string start = std::to_string(process_start_time(pid).value_or(0));
  std::string pattern =
      (temp_base() / (std::string(prefix) + std::to_string(pid) + "-" + start + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw os_error(errno, pattern);
  return pattern;
}

std::size_t sweep_orphaned_scratch(std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_base(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // "<pid>-<start>-XXXXXX"
    const std::vector<std::string> parts = split(std::string_view(name).substr(prefix.size()), "-", 2);
    if (parts.size() != 3 || parts[2].size() != 6) continue;
    const auto pid = decimal(parts[0]);
    const auto start = decimal(parts[1]);
    // The upper bound keeps the casts to int below from changing the pid.
    if (!pid || !start || *pid < 1 || *pid > 0x7fffffff) continue;
    if (static_cast<int>(*pid) == static_cast<int>(::getpid())) continue;
    std::error_code kind_ec;
    // is_directory follows links, so a link to a folder must be ruled out separately.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    // A start time that differs from the one in the name means the pid now belongs to another
    // process, so the folder is removed.
    const auto running_since = process_start_time(static_cast<int>(*pid));
    if (running_since && *running_since == *start) continue;           // the owner runs
    if (!running_since && pid_runs(static_cast<int>(*pid))) continue;  // runs, start time unreadable
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (!remove_ec) ++removed;
  }
  return removed;
}

std::size_t sweep_orphaned_files(const fs::path& dir, std::string_view stem) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem)) continue;
    // The whole rest of the name must be digits, so "<stem>12.bak" is left alone.
    const auto pid = decimal(std::string_view(name).substr(stem.size()));
    if (!pid || *pid < 1 || *pid > 0x7fffffff || pid_runs(static_cast<int>(*pid))) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace trevik::common
