// The progress line of an index run on a terminal: one status line on
// standard error, redrawn in place, naming the stage, its count of files
// when it has one and the time it has taken so far.
//
// While a ProgressLine lives, standard error (fd 2) is a pipe that a thread
// of the line reads: every whole line written to it (a warning, a notice) is
// shown above the status line, which is then drawn again, so the two never
// mix. The destructor (on every path, an interrupt included) stops the
// thread, shows what is left in the pipe, puts the terminal back as fd 2 and
// erases the status line.
//
// Ownership: the object owns its thread, the pipe and the saved descriptor.
// Threads: update() may be called from any one thread at a time.
// Errors: a ProgressLine that cannot set up its pipe or thread draws nothing
// and leaves standard error alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/thread_annotations.hpp"

namespace trevik::cli {

class ProgressLine {
 public:
  // `title` starts the line ("indexing my-project").
  explicit ProgressLine(std::string title);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A stage has started (`total` 0) or done `done` of `total` files.
  void update(std::string_view stage, std::int64_t done, std::int64_t total);

  // Whether standard error is a terminal, so that a line is worth drawing.
  static bool wanted();

 private:
  void run();
  void draw_locked() REQUIRES(mutex_);

  std::string title_;
  int terminal_ = -1;  // the saved standard error
  int pipe_read_ = -1;
  common::Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::string stage_ GUARDED_BY(mutex_);
  std::int64_t done_ GUARDED_BY(mutex_) = 0;
  std::int64_t total_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point stage_started_ GUARDED_BY(mutex_) = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_ GUARDED_BY(mutex_){};
  std::thread thread_;
};

// "5s", "1m 12s", "1h 03m".
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);

}  // namespace trevik::cli
