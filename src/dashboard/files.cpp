// The log tail (the next piece of a repository's index log from a byte
// offset) and the source slice (a window of lines of one file beneath the
// repository's working directory).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"
#include "fennick/fennick.hpp"
#include "common/text.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"

namespace trevik::dashboard {
namespace fs = std::filesystem;

namespace {

// The first value of a query parameter, or none.
std::optional<std::string> first_value(const QueryMap& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// A file descriptor closed on scope exit.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Number of bytes at the end of `bytes` that begin a UTF-8 character which
// the read cut off (they are left for the next read); 0 when none.
std::size_t cut_character_bytes(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t want = 0;
    if ((c & 0xE0) == 0xC0)
      want = 2;
    else if ((c & 0xF0) == 0xE0)
      want = 3;
    else if ((c & 0xF8) == 0xF0)
      want = 4;
    return want > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> parse_query_int(const std::string& text) {
  const std::string trimmed = common::strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) negative = trimmed[i++] == '-';
  if (i == trimmed.size()) return std::nullopt;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Values beyond the 64-bit range saturate: no window or offset reaches them.
    value = value > (LIMIT - (c - '0')) / 10 ? LIMIT : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

namespace handlers {

ApiAnswer log_tail(const std::string& slug, const QueryMap& query, const nlohmann::json&) {
  repo_entry_or_404(slug);
  const fs::path log = configuration::index_log(slug);
  const auto offset_value = parse_query_int(first_value(query, "offset").value_or("0"));
  if (!offset_value) throw DashboardError(400, "offset must be an integer");
  const std::int64_t offset = std::max<std::int64_t>(*offset_value, 0);
  std::error_code ec;
  const auto measured = fs::file_size(log, ec);
  if (ec) return {200, {{"chunk", ""}, {"nextOffset", 0}, {"size", 0}}};
  const auto size = static_cast<std::int64_t>(measured);

  std::string bytes;
  if (offset < size) {
    OwnedFd file{::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) throw common::os_error(errno, log);
    bytes.resize(LOG_CHUNK);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(file.fd, bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw common::os_error(errno, log);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // A character cut at the end of the read is returned whole next time, so
    // the chunks of successive reads add up to the whole log.
    bytes.resize(bytes.size() - cut_character_bytes(bytes));
  }
  // nextOffset counts the bytes actually consumed; past the end it is the size.
  const std::int64_t next = offset < size ? offset + static_cast<std::int64_t>(bytes.size()) : size;
  return {200, {{"chunk", common::decode_utf8_replace(bytes)}, {"nextOffset", next}, {"size", size}}};
}

ApiAnswer source_slice(const std::string& slug, const QueryMap& query, const nlohmann::json&) {
  const auto entry = repo_entry_or_404(slug);
  const std::string p = first_value(query, "p").value_or("");
  bool bad = p.empty() || p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& part : common::split(p, "/")) {
    if (part == "..") bad = true;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (bad) throw DashboardError(400, "invalid path " + common::repr(p));

  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(entry.path), ec);
  if (ec) throw common::os_error(ec.value(), entry.path);
  const fs::path target = fs::weakly_canonical(root / p, ec);
  if (ec) throw common::os_error(ec.value(), root / p);
  const fs::path relative = target.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    throw DashboardError(400, "path escapes repo root: " + p);

  // Opened beneath the root without following any symbolic link, so a link
  // swapped in after the check above cannot lead out of the repository.
  OwnedFd root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) throw common::os_error(errno, root);
  OwnedFd file;
  if (relative != ".") {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    file.fd = static_cast<int>(::syscall(SYS_openat2, root_fd.fd, relative.c_str(), &how, sizeof how));
  }
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    throw DashboardError(404, "no such file: " + p);
  }

  const auto start = parse_query_int(first_value(query, "start").value_or("1"));
  std::optional<std::int64_t> end;
  if (start) {
    const auto default_end = *start > std::numeric_limits<std::int64_t>::max() - 200 ? *start : *start + 200;
    const auto given = first_value(query, "end");
    end = given ? parse_query_int(*given) : std::optional<std::int64_t>(default_end);
  }
  if (!start || !end) throw DashboardError(400, "start/end must be integers");

  const std::int64_t first = std::max<std::int64_t>(*start - 1, 0);
  const std::int64_t stop = std::max<std::int64_t>(*end, 0);
  common::JsonArray lines;
  // A NUL byte in the file's first block marks it binary: no lines then.
  bool binary = false;
  {
    std::string head(8000, '\0');
    const ssize_t n = ::pread(file.fd, head.data(), head.size(), 0);
    binary = n > 0 && head.find('\0') < static_cast<std::size_t>(n);
  }
  // The window was cut by the read limit, not by the file's end.
  bool truncated = false;
  if (!binary && first < stop) {
    // Lines are read until the window is complete, and never more than
    // SLICE_READ_LIMIT bytes of the file.
    std::string block(65536, '\0');
    std::int64_t line = 0;
    std::size_t total = 0;
    std::string current;
    bool after_cr = false;
    auto finish_line = [&] {
      // A byte order mark marks the file's encoding; it is not text of its
      // first line.
      if (line == 0) common::remove_utf8_bom(current);
      if (line >= first && line < stop) lines.push_back(common::decode_utf8_replace(current));
      ++line;
      current.clear();
    };
    while (line < stop && total < SLICE_READ_LIMIT) {
      const ssize_t n = ::read(file.fd, block.data(), std::min(block.size(), SLICE_READ_LIMIT - total));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw common::os_error(errno, root / p);
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
      for (ssize_t i = 0; i < n && line < stop; ++i) {
        const char c = block[static_cast<std::size_t>(i)];
        if (after_cr && c == '\n') {
          after_cr = false;
          continue;
        }
        after_cr = false;
        if (c == '\n' || c == '\r') {
          after_cr = c == '\r';
          finish_line();
        } else {
          current.push_back(c);
        }
      }
    }
    truncated = total >= SLICE_READ_LIMIT && line < stop;
    if (!current.empty() && line < stop && !truncated) finish_line();
  }
  return {200,
          {{"path", p},
           {"start", *start},
           {"end", *end},
           {"lines", std::move(lines)},
           {"binary", binary},
           {"truncated", truncated},
           {"readLimitBytes", static_cast<std::int64_t>(SLICE_READ_LIMIT)}}};
}

ApiAnswer file_list(const std::string& slug, const QueryMap&, const nlohmann::json&) {
  repo_entry_or_404(slug);
  auto cache = configuration::new_connection_cache();
  common::JsonObject answer;
  try {
    auto [conn, metadata] = configuration::get_connection(*cache, slug);
    common::JsonArray files;
    std::int64_t total = 0;
    auto rows = conn->prepare("SELECT file_path, language, state FROM syntax_files ORDER BY file_path");
    while (rows.step()) {
      ++total;
      if (files.size() >= FILE_LIST_LIMIT) continue;
      files.push_back(common::JsonObject{{"path", rows.column_text(0)},
                                         {"language", rows.column_optional_text(1)},
                                         {"state", rows.column_text(2)}});
    }
    answer = {{"commit", metadata ? metadata->commit_sha : std::nullopt},
              {"files", std::move(files)},
              {"total", total}};
  } catch (const fennick::IndexNotFoundError&) {
    cache->close_all();
    throw DashboardError(404, "nothing is published for " + slug + " yet");
  } catch (const common::SqliteError& e) {
    cache->close_all();
    throw DashboardError(404, mcp::unreadable_snapshot_message(slug).value_or("the published snapshot of " + slug +
                                                                                " lists no files: " + e.what()));
  }
  cache->close_all();
  return {200, std::move(answer)};
}

}  // namespace handlers
}  // namespace trevik::dashboard
