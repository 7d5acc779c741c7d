/*
 * Reads, writes, syncs and atomically replaces files through direct system calls. read_file does
 * the reading for read_small_file and read_file_bytes; write_all does the writing for
 * write_file_bytes and replace_file_bytes. Replacement fills a temporary file, renames it over the
 * target, and by default syncs the file before the rename and the directory after it. read_file
 * and read_small_file return an errno value, most other failures are thrown through os_error, and
 * the writeback helpers ignore a refused open or sync.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

#include "common/fd.hpp"
#include "common/thread_annotations.hpp"

namespace trevik::common {

FileStat file_stat_of(const struct stat& st) {
  return {.size = st.st_size,
          .mtime_sec = st.st_mtim.tv_sec,
          .mtime_nsec = st.st_mtim.tv_nsec,
          .ctime_sec = st.st_ctim.tv_sec,
          .ctime_nsec = st.st_ctim.tv_nsec,
          .inode = st.st_ino,
          .device = st.st_dev};
}

std::string file_stat_text(const FileStat& stat) {
  std::string text;
  // The braced list needs a single element type, so the unsigned inode and device are appended
  // separately below.
  for (const std::int64_t n : {stat.size, stat.mtime_sec, stat.mtime_nsec, stat.ctime_sec, stat.ctime_nsec}) {
    text += std::to_string(n);
    text += ' ';
  }
  text += std::to_string(stat.inode);
  text += ' ';
  text += std::to_string(stat.device);
  return text;
}

OSError os_error(int errno_value, const std::filesystem::path& path) {
  return OSError(errno_message(errno_value, path.string()));
}

int read_file(const std::filesystem::path& path, std::string& out, const ReadFileOptions& options) {
  out.clear();
  const int flags =
      options.regular_only ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  const Fd fd(::open(path.c_str(), flags));
  if (!fd) return errno;
  if (options.regular_only) {
    // The descriptor is examined, not the path, so a rename after the open cannot swap in another
    // file between check and read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (options.stat_before) *options.stat_before = st;
    // As much as fstat gave is read straight into the string, not through
    // the buffer below, which reads on up to the end of a file that grew.
    out.resize(std::min(static_cast<std::size_t>(st.st_size), options.limit));
    std::size_t filled = 0;
    // A read may return less than asked. A file that shrank since fstat ends the loop with n == 0,
    // and the resize below drops the unfilled tail.
    while (filled < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.resize(filled);
        return errno;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
  }
  char buffer[65536];
  // With regular_only this goes on after the bytes already in `out`: a file whose fstat size was 0
  // but which has content is read here in full, while a 100-byte file with limit 60 already holds
  // 60 bytes and skips the loop.
  while (out.size() < options.limit) {
    const std::size_t want = std::min(sizeof buffer, options.limit - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (options.regular_only && options.stat_after && ::fstat(fd.get(), options.stat_after) != 0) return errno;
  return 0;
}

int read_small_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  // One byte beyond the maximum tells a file of exactly max_bytes, which is accepted, from a
  // longer one, without reading the rest.
  const int err = read_file(path, out, {.regular_only = true, .limit = max_bytes + 1});
  if (err == ELOOP || err == EISDIR || err == EINVAL || (err == 0 && out.size() > max_bytes)) {
    out.clear();
    return ENOENT;
  }
  return err;
}

std::string read_file_bytes(const std::filesystem::path& path, const ReadFileOptions& options) {
  std::string out;
  if (const int err = read_file(path, out, options); err != 0) throw os_error(err, path);
  return out;
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  // A write may take only part: if 4 of 10 bytes go out, the next call starts at the fifth. Empty
  // input makes no call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw os_error(errno, path);
  write_all(fd.get(), bytes, path);
}

void make_dirs(const std::filesystem::path& path) {
  // A bare name such as "a.txt" has an empty parent path, so make_parent_dirs ends here.
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw os_error(ec.value(), path);
}

void make_parent_dirs(const std::filesystem::path& path) { make_dirs(path.parent_path()); }

void sync_path(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno, path);
  if (::fsync(fd.get()) != 0) throw os_error(errno, path);
}

void start_writeback(const std::filesystem::path& path) noexcept {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Offset 0 with length 0 means the whole file up to its end. This only starts the writing of
  // data pages and gives no durability; sync_path does that.
  if (fd) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Shared by the object and its thread, which may outlive it.
struct PeriodicWriteback::State {
  Mutex mutex;
  std::condition_variable wake;
  bool stop GUARDED_BY(mutex) = false;
  std::atomic<std::size_t> started{0};
};

PeriodicWriteback::PeriodicWriteback(const std::filesystem::path& path, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  // The file is opened on the constructing thread, so a later rename does not change which file is
  // written back. The copied shared_ptr keeps State alive after the object has gone.
  std::thread([state = state_, interval, fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))] {
    UniqueLock lock(state->mutex);
    for (bool last = false; !last;) {
      const auto due = std::chrono::steady_clock::now() + interval;
      // A spurious wake-up returns no_timeout and waits again for the same `due`; a timeout or
      // `stop` ends the wait.
      while (!state->stop && state->wake.wait_until(lock.native(), due) == std::cv_status::no_timeout) {
      }
      // Read before the writeback, so a stop seen here still gets one final pass. A stop set
      // during the unlocked part is seen on the next round, which skips the wait.
      last = state->stop;
      // Unlocked because the call below may block, and the destructor needs this mutex.
      lock.unlock();
      if (fd) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      ++state->started;
      lock.lock();
    }
  }).detach();
}

PeriodicWriteback::~PeriodicWriteback() {
  {
    MutexLock lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

std::size_t PeriodicWriteback::started() const { return state_->started.load(); }

namespace {

// Creates "<target>.<6 letters or digits>.tmp" exclusively; a name that
// exists already is tried again with other letters.
std::filesystem::path create_temporary(const std::filesystem::path& target, mode_t mode) {
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The range is inclusive and sizeof counts the closing NUL: 62 characters give sizeof 63, so the
  // last index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
  for (int attempt = 0;; ++attempt) {
    std::string name = target.string() + ".";
    for (int i = 0; i < 6; ++i) name += LETTERS[pick(random)];
    name += ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a name collision is retried, for at most 101 names (attempts 0 to 100); other errors
    // are thrown at once.
    if (errno != EEXIST || attempt >= 100) throw os_error(errno, name);
  }
}

}  // namespace

void replace_file(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& temporary)>& fill,
                  const ReplaceOptions& options) {
  const std::filesystem::path temporary = create_temporary(target, options.mode);
  try {
    fill(temporary);
    // Synced before the rename, so that after a crash the target's name does not lead to content
    // that never reached the disk.
    if (options.durable) sync_path(temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw os_error(errno, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (!options.durable) return;
  const std::filesystem::path parent = target.parent_path();
  // The new content is already in place here, so an error from this sync does not mean that the
  // old file is still there.
  sync_path(parent.empty() ? std::filesystem::path(".") : parent);
}

void replace_file_bytes(const std::filesystem::path& target, std::string_view bytes,
                        const ReplaceOptions& options) {
  replace_file(
      target,
      [&](const std::filesystem::path& temporary) {
        // Without O_CREAT this opens the file that create_temporary made, keeping its mode. The
        // descriptor closes when the lambda returns, before the sync and rename.
        const Fd fd(::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd) throw os_error(errno, temporary);
        write_all(fd.get(), bytes, temporary);
      },
      options);
}

}  // namespace trevik::common
