#include "orvello/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "orvello/listing.hpp"

namespace trevik::orvello {

namespace fs = std::filesystem;

namespace {

// An operating-system error as a cause, with errno text.
std::exception_ptr os_error(const std::string& what, int err, const fs::path& path) {
  return std::make_exception_ptr(
      common::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                      common::repr(path.string()) + (what.empty() ? "" : " (" + what + ")")));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the file without following a final symbolic link; the descriptor is
// checked to be a regular file and the bytes come from that descriptor. Reads
// at most limit bytes; returns the errno of a failure.
int read_regular_file(const fs::path& path, std::size_t limit, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size) < limit ? static_cast<std::size_t>(st.st_size) : limit);
  char buffer[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

void write_copy(const fs::path& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    std::rethrow_exception(os_error("", err, target));
  }
  Fd guard(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::rethrow_exception(os_error("", err, target));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string copy_name(int counter) {
  char name[32];
  std::snprintf(name, sizeof name, "%08d.src", counter);
  return name;
}

}  // namespace

namespace detail {

std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash) {
  std::string line;
  line.reserve(path.size() + mode.size() + 72);
  line.append(path).append("\t").append(mode).append("\t").append(in_scope ? "1" : "0").append("\t");
  if (file_hash && !file_hash->empty()) line.append(*file_hash);
  return line;
}

SourceManifest scan(const fs::path& repo_path, const std::optional<fs::path>& scratch_dir,
                    ScanOptions options) {
  const bool strict = options.strict;
  const auto entries = list_tracked_stage0(repo_path);
  std::vector<CapturedFile> records;
  records.reserve(entries.size());
  common::Sha256 digest;
  bool first_fact = true;
  auto add_fact = [&](const std::string& line) {
    if (!first_fact) digest.update("\n");
    digest.update(line);
    first_fact = false;
  };
  int counter = 0;
  const auto limit = static_cast<std::size_t>(MAX_SOURCE_BYTES);
  std::string bytes;

  for (const auto& [mode, path] : entries) {
    // A path that is not valid UTF-8 cannot be recorded as text: it is left
    // out of the walk, and the capture names it once.
    if (!common::is_valid_utf8(path)) {
      if (strict) {
        std::cerr << "warning: skipping tracked path that is not valid UTF-8: " << common::repr(path)
                  << std::endl;
      }
      continue;
    }
    const auto cls = classify(mode, path);
    if (!cls.in_scope) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, cls.reason});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    if (!cls.language) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"});
      add_fact(fact(path, mode, true, std::nullopt));
      continue;
    }
    const fs::path location = resolve_safe(repo_path, path);
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) {
      int err = errno;
      if (strict) {
        throw SourceCaptureError("tracked file disappeared: " + path, os_error("", err, location));
      }
      add_fact(fact(path, mode, true, "!missing"));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, "symlink"});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    auto too_large = [&] {
      records.push_back({path, cls.language, std::nullopt, std::nullopt, true,
                         "file exceeds 1 MiB syntax limit"});
      add_fact(fact(path, mode, true, std::nullopt));
    };
    if (st.st_size > MAX_SOURCE_BYTES) {
      too_large();
      continue;
    }
    // One byte past the limit is enough to tell a file that grew too large.
    if (int err = read_regular_file(location, limit + 1, bytes); err != 0) {
      if (strict) {
        throw SourceCaptureError("failed to read tracked file: " + path, os_error("", err, location));
      }
      add_fact(fact(path, mode, true, "!error"));
      continue;
    }
    if (bytes.size() > limit) {
      too_large();
      continue;
    }
    std::string hash = common::sha256_hex(bytes);
    std::optional<fs::path> source_path;
    if (scratch_dir) {
      ++counter;
      source_path = *scratch_dir / copy_name(counter);
      write_copy(*source_path, bytes);
    }
    add_fact(fact(path, mode, true, hash));
    records.push_back({path, cls.language, std::move(hash), std::move(source_path), true, std::nullopt});
  }
  return SourceManifest{std::move(records), digest.hex_digest()};
}

}  // namespace detail

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir) {
  fs::create_directories(scratch_dir);
  return detail::scan(repo_path, scratch_dir, {.strict = true});
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest) {
  auto current = detail::scan(repo_path, std::nullopt, {.strict = false});
  if (current.source_hash != manifest.source_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
  }
}

}  // namespace trevik::orvello
