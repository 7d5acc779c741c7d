// A file-system observer on Linux inotify(7): it reports every change below
// a scheduled directory (creation, modification, attribute change, deletion,
// move) to a handler, on a thread of its own.
//
// Recursive schedules watch every directory below the root, never through a
// symbolic link; a directory created or moved in later is watched at once
// and the entries already in it are reported as created, so nothing written
// in the instant before its watch existed is missed. A directory moved out
// stops being watched. When the kernel's queue overflows, one change event
// for the root stands for the lost ones. A `skip_directory` rule keeps
// directories (vendor and build folders) out of the watch altogether.
//
// Ownership: the observer owns its inotify descriptor and its thread; the
// handler is borrowed and must outlive the observer's thread (until join()
// returns or the observer is destroyed). Destroying the observer stops and
// joins its thread.
// Threads: schedule(), start(), stop() and join() are called from one
// controlling thread; on_any_event runs on the observer's thread only, one
// event at a time. The observer's thread blocks SIGINT and SIGTERM, so they
// reach the program's other threads.
// Errors: schedule() raises common::OSError when the path is not a
// directory that can be read; start() raises common::OSError when inotify
// cannot be set up or a root cannot be watched. A directory below the root
// that cannot be watched (vanished, no permission, the kernel's watch limit)
// is left out; the limit is reported once as a warning. An error that the
// handler raises is dropped, and the observer goes on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trevik::watch {

struct FileEvent {
  // The event concerns a directory.
  bool is_directory = false;
  // The entry concerned (for a move, its old path): the scheduled path as
  // given, "/", and the path below it.
  std::string src_path{};
  bool operator==(const FileEvent&) const = default;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Called once for each event of any kind.
  virtual void on_any_event(const FileEvent& event) = 0;
};

struct ScheduleOptions {
  // Directories (given by their path relative to the scheduled root, never
  // empty) for which this is true are not watched, nor anything below them.
  std::function<bool(std::string_view relative_path)> skip_directory{};
};

class Observer {
 public:
  Observer();
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Registers `handler` for `path` and, when `recursive`, everything below
  // it. Call before start().
  void schedule(EventHandler& handler, const std::filesystem::path& path, bool recursive = true,
                ScheduleOptions options = {});
  // Watches the scheduled trees (before it returns) and starts the thread.
  void start();
  // Asks the thread to end; returns at once.
  void stop();
  // Waits until the thread has ended.
  void join();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace trevik::watch
