/*
 * Moves standard error onto a pipe and lets one thread pass its text on to the saved terminal
 * descriptor. update() draws from the caller's thread, run() after whole lines or a quiet tick;
 * both hold mutex_ while they write, so their output never interleaves. terminal_ also tells
 * whether the line is active: after a failed set-up it is -1, and update() and the destructor
 * return at once.
 */
#include "cli/progress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace trevik::cli {
namespace {

// How often the line is drawn again while nothing else happens.
constexpr std::chrono::milliseconds TICK{250};
// The least time between two draws asked for by counts.
constexpr std::chrono::milliseconds COUNT_REDRAW{100};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first bytes of `text` that fill at most `columns` terminal columns
// (one per UTF-8 character).
std::string fit(const std::string& text, std::size_t columns) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) take no column, so a cut falls before a character's first
    // byte: "a · b" in 3 columns keeps "a ·", 4 bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (used == columns) return text.substr(0, i);
    ++used;
  }
  return text;
}

}  // namespace

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  // Fractions are cut off: 3799 s gives 3799 / 3600 = 1 and 199 / 60 = 3, "1h 03m".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[32];
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  return text;
}

bool ProgressLine::wanted() { return ::isatty(STDERR_FILENO) == 1; }

ProgressLine::ProgressLine(std::string title) : title_(std::move(title)) {
  if (!wanted()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // Without O_NONBLOCK, read_available() would hang on an empty pipe while fd 2 still holds its
  // write end.
  if (saved < 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved >= 0) ::close(saved);
    return;
  }
  // Text buffered so far belongs to the terminal, so it leaves before fd 2 changes.
  std::fflush(stderr);
  // The copy made by dup2 lacks close-on-exec, so child programs inherit fd 2 and write into the
  // pipe too.
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(saved);
    return;
  }
  ::close(fds[1]);
  terminal_ = saved;
  pipe_read_ = fds[0];
  try {
    // If the thread cannot start, fd 2 goes back, as nobody would read the pipe.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::dup2(terminal_, STDERR_FILENO);
    ::close(terminal_);
    ::close(pipe_read_);
    terminal_ = pipe_read_ = -1;
  }
}

ProgressLine::~ProgressLine() {
  if (terminal_ < 0) return;
  // Buffered text still goes into the pipe, for the thread's last pass to show.
  std::fflush(stderr);
  // Standard error is the terminal again: the pipe's last writer here closes.
  ::dup2(terminal_, STDERR_FILENO);
  {
    common::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread uses both descriptors until it ends, so they close after the join.
  thread_.join();
  ::close(pipe_read_);
  ::close(terminal_);
}

void ProgressLine::update(std::string_view stage, std::int64_t done, std::int64_t total) {
  if (terminal_ < 0) return;
  common::MutexLock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (stage != stage_) {
    stage_ = stage;
    stage_started_ = now;
  } else if (now - last_draw_ < COUNT_REDRAW) {
    // Within 100 ms of the last draw the counts are only stored; the next draw, from here or from
    // the thread, shows the newest.
    done_ = done;
    total_ = total;
    return;
  }
  done_ = done;
  total_ = total;
  draw_locked();
}

void ProgressLine::draw_locked() {
  if (stage_.empty()) return;
  std::string text = title_ + " · " + stage_;
  if (total_ > 0) text += " " + std::to_string(done_) + "/" + std::to_string(total_);
  text += " · " + elapsed_text(std::chrono::steady_clock::now() - stage_started_);
  winsize size{};
  const std::size_t columns =
      ::ioctl(terminal_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  // One line that never wraps, so that "\r" always returns to its start.
  write_all(terminal_, "\r\033[K" + fit(text, columns));
  last_draw_ = std::chrono::steady_clock::now();
}

void ProgressLine::run() {
  std::string pending;
  const auto show_lines = [&](bool all) {
    // Only whole lines go out: "a\nb" shows "a" and keeps "b" until its newline comes or the last
    // pass adds one.
    std::size_t end = pending.rfind('\n');
    if (all && !pending.empty()) end = pending.size() - 1;
    if (end == std::string::npos) return;
    std::string lines = pending.substr(0, end + 1);
    if (lines.back() != '\n') lines += '\n';
    pending.erase(0, end + 1);
    // One lock covers the erase, the lines and the redraw, so no draw from update() lands between
    // them.
    common::MutexLock lock(mutex_);
    write_all(terminal_, "\r\033[K" + lines);
    if (!all) draw_locked();
  };
  const auto read_available = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_read_, buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more for now; 0: no writer left
    }
  };
  for (;;) {
    {
      common::MutexLock lock(mutex_);
      if (stopping_) break;
    }
    pollfd fd{pipe_read_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(TICK.count()));
    if (ready > 0) {
      read_available();
      show_lines(false);
      // With no writer left poll() returns at once every time; this wait of up to one tick keeps
      // the loop from spinning, and the destructor's notify ends it early.
      if (fd.revents & POLLHUP) {
        common::UniqueLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + TICK;
        while (!stopping_) {
          if (wake_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
        }
      }
    } else {
      common::MutexLock lock(mutex_);
      if (!stopping_) draw_locked();
    }
  }
  // Collects what was written between the last read and the return of fd 2 to the terminal.
  read_available();
  show_lines(true);
  common::MutexLock lock(mutex_);
  write_all(terminal_, "\r\033[K");
}

}  // namespace trevik::cli
