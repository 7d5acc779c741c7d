// Small file-system helpers that raise common::OSError with errno text.
//
// Threads: every function may run on any thread; two calls that replace the
// same file at once each write a temporary file of their own, and the last
// rename wins.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace trevik::common {

// An OSError for `errno_value` about `path`: "[Errno 2] No such file or
// directory: '<path>'".
OSError os_error(int errno_value, const std::filesystem::path& path);

// What identifies one state of a file's content without reading it: a write
// changes the modification and change times, a rename gives another inode, a
// restored modification time still moves the change time.
struct FileStat {
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStat&) const = default;
};

FileStat file_stat_of(const struct stat& st);

// A stat's fields as decimal numbers between blanks, in declaration order:
// "size mtime_sec mtime_nsec ctime_sec ctime_nsec inode device".
std::string file_stat_text(const FileStat& stat);

struct ReadFileOptions {
  // Open without following a final symbolic link (and without blocking on a
  // FIFO), and read only a regular file: EISDIR for a directory, EINVAL for
  // any other kind of file.
  bool regular_only = false;
  // Read at most this many bytes.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // With regular_only: filled with the fstat of the opened file before the
  // first read and after the last one, so a caller can tell whether the file
  // changed while it was read.
  struct stat* stat_before = nullptr;
  struct stat* stat_after = nullptr;
};

// Reads the file into `out` (cleared first). Returns 0, or the errno of the
// failure, for callers that branch on it.
int read_file(const std::filesystem::path& path, std::string& out, const ReadFileOptions& options = {});

// Size limit of read_small_file: pointers, metadata and launch records are a
// few hundred bytes.
inline constexpr std::size_t SMALL_FILE_MAX_BYTES = 1 << 20;

// Reads a small file that the system wrote itself (a pointer, metadata, a
// launch record) into `out`: opened without following a final symbolic link
// and without blocking on a FIFO. Returns 0; ENOENT when the path is missing,
// or is anything but a regular file (a link, directory, FIFO or device), or
// holds more than `max_bytes`; or the errno of another failure.
int read_small_file(const std::filesystem::path& path, std::string& out,
                    std::size_t max_bytes = SMALL_FILE_MAX_BYTES);

// The content of a file; raises OSError when it cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path, const ReadFileOptions& options = {});

// Writes all of `bytes` to `fd`, retrying after EINTR; raises OSError about
// `path` on the first failure.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Creates or truncates the file (mode 0644 before the umask) and writes all
// of `bytes` to it; raises OSError. Not atomic: see replace_file.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// Creates the directory with every missing ancestor; an existing directory is
// fine. Raises OSError otherwise.
void make_dirs(const std::filesystem::path& path);
// make_dirs of the parent directory of `path` (nothing for a bare name).
void make_parent_dirs(const std::filesystem::path& path);

// fsync of a file or a directory; raises OSError.
void sync_path(const std::filesystem::path& path);

// Starts writing the file's changed pages to the disk without waiting for
// them, so that a later sync_path of it has less left to wait for. Best
// effort: a file that cannot be opened, or a kernel that refuses, is left
// as it is.
void start_writeback(const std::filesystem::path& path) noexcept;

// Starts the file's changed pages on their way to the disk, as
// start_writeback does, every `interval` on a thread of its own while the
// object lives, and once more after it is gone, so that a file being
// written for a long time has little left for its final sync to wait for.
// The kernel may hold each start until the disk takes more: the thread
// waits for that, never the caller, and the object goes without waiting
// for the last one. Best effort, as start_writeback. Made and destroyed on
// one thread; the file must exist when it is made.
class PeriodicWriteback {
 public:
  PeriodicWriteback(const std::filesystem::path& path, std::chrono::milliseconds interval);
  ~PeriodicWriteback();
  PeriodicWriteback(const PeriodicWriteback&) = delete;
  PeriodicWriteback& operator=(const PeriodicWriteback&) = delete;

  // The writebacks started so far, for tests.
  std::size_t started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ReplaceOptions {
  // Mode of the new file before the umask is applied.
  mode_t mode = 0666;
  // False for a cache whose reader checks the content on its own: the file
  // and the directory are not fsynced, so the old or the new file may be
  // seen after a crash.
  bool durable = true;
};

// Replaces `target` atomically: `fill` writes the new content to a temporary
// file beside it, "<target name>.<6 letters or digits>.tmp", created empty
// and exclusively with options.mode; then the temporary file is fsynced,
// renamed over `target`, and the directory fsynced. A reader sees the old or
// the new file, never a part. When `fill` or a step fails, the temporary file
// is removed and the error passes through (OSError for the steps here).
void replace_file(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& temporary)>& fill,
                  const ReplaceOptions& options = {});
// replace_file with `bytes` as the new content.
void replace_file_bytes(const std::filesystem::path& target, std::string_view bytes,
                        const ReplaceOptions& options = {});

}  // namespace trevik::common
