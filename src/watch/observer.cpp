/*
 * Turns inotify events into FileEvent calls on a handler. start() walks the scheduled trees on the
 * caller's thread, filling the map from watch descriptor to directory, and then leaves that map to
 * the new thread. There run() waits in poll() on the inotify descriptor and the wake eventfd and
 * passes events to handle(), which looks up the directory, delivers the path and adds or drops
 * watches as directories come and go. State has no lock, so scheduling must be finished before
 * start(); after that, stop() only writes to the wake descriptor.
 */
#include "watch/observer.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/warn.hpp"

namespace trevik::watch {
namespace {

// One save can raise several of these, such as IN_MODIFY and then IN_CLOSE_WRITE, so a handler may
// be called more than once for it.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string join_relative(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Blocks SIGINT and SIGTERM in the calling thread for the life of the object
// (a thread started meanwhile inherits the mask), then restores the mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

struct Observer::State {
  struct Schedule {
    EventHandler* handler;
    std::string root;  // the path as given
    bool recursive;
    ScheduleOptions options;
  };
  // A watched directory: its schedule and its path relative to the root.
  struct Watch {
    std::size_t schedule;
    std::string relative;
  };

  std::vector<Schedule> schedules;
  common::Fd inotify;
  common::Fd wake;
  std::unordered_map<int, Watch> watches;
  bool warned_limit = false;

  std::string absolute(const Schedule& s, const std::string& relative) const {
    return relative.empty() ? s.root : s.root + "/" + relative;
  }

  void deliver(const Schedule& s, bool is_directory, std::string path) {
    try {
      s.handler->on_any_event(FileEvent{is_directory, std::move(path)});
    } catch (...) {
      // The handler's failure must not end the observer.
    }
  }

  // Watches one directory; false when it cannot be watched. A root that
  // cannot be watched raises.
  bool add_watch(std::size_t schedule, const std::string& relative) {
    const Schedule& s = schedules[schedule];
    const std::string path = absolute(s, relative);
    const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), WATCH_MASK);
    if (wd < 0) {
      const int err = errno;
      // Only start() gets here with an empty path: handle() passes a child's path, so this does
      // not throw on the observer's thread.
      if (relative.empty()) throw common::os_error(err, path);
      if (err == ENOSPC && !warned_limit) {
        warned_limit = true;
        common::warn("cannot watch every folder below " + s.root +
                     ": the inotify watch limit (fs.inotify.max_user_watches) is reached");
      }
      return false;
    }
    watches[wd] = Watch{schedule, relative};
    return true;
  }

  // Watches `relative` and, for a recursive schedule, every directory below
  // it. With `report`, the entries found are delivered as created.
  void add_tree(std::size_t schedule, const std::string& relative, bool report) {
    const Schedule& s = schedules[schedule];
    std::vector<std::string> pending{relative};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      // The watch comes before the listing: an entry made in between is seen by readdir, by an
      // event or by both, so it may be reported twice but is not missed.
      if (!add_watch(schedule, dir) || !s.recursive) continue;
      const std::string path = absolute(s, dir);
      DIR* handle = ::opendir(path.c_str());
      if (handle == nullptr) continue;
      while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems leave the type unset. The fallback does not follow links, so a link to
        // a directory is no directory here either.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir =
              ::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        const std::string child = join_relative(dir, name);
        if (report) deliver(s, is_dir, absolute(s, child));
        // The rule is tested after delivery, so a skipped directory is itself reported while its
        // contents are not. Calling an empty std::function would throw, hence the first test.
        if (is_dir && !(s.options.skip_directory && s.options.skip_directory(child)))
          pending.push_back(child);
      }
      ::closedir(handle);
    }
  }

  // Stops watching `relative` and everything below it (moved out of view).
  void drop_tree(std::size_t schedule, const std::string& relative) {
    // The slash keeps siblings apart: dropping "lib" takes "lib/a" but leaves "library".
    const std::string prefix = relative + "/";
    for (auto it = watches.begin(); it != watches.end();) {
      const Watch& w = it->second;
      if (w.schedule == schedule && (w.relative == relative || w.relative.starts_with(prefix))) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& event) {
    // Comes first because the overflow event carries descriptor -1, which has no entry in the map.
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: one change of each root stands for them.
      for (const auto& s : schedules) deliver(s, false, s.root);
      return;
    }
    const auto found = watches.find(event.wd);
    // Events still queued for a watch that drop_tree removed, its IN_IGNORED included, end here.
    if (found == watches.end()) return;
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      return;
    }
    // Copied because drop_tree and add_tree change the map below.
    const Watch watch = found->second;
    const Schedule& s = schedules[watch.schedule];
    if (event.len == 0 || event.name[0] == '\0') {
      // The watched directory itself changed (deleted, moved, attributes).
      deliver(s, true, absolute(s, watch.relative));
      return;
    }
    const std::string child = join_relative(watch.relative, event.name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    deliver(s, is_dir, absolute(s, child));
    if (!is_dir || !s.recursive) return;
    // A rename inside the tree arrives as two events: IN_MOVED_FROM drops the watches under the
    // old path, then IN_MOVED_TO adds them under the new one. A deleted directory needs no case,
    // since its own watch ends with IN_IGNORED.
    if (event.mask & IN_MOVED_FROM) {
      drop_tree(watch.schedule, child);
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) &&
               !(s.options.skip_directory && s.options.skip_directory(child))) {
      add_tree(watch.schedule, child, true);
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Nothing reads the eventfd, so it stays readable and a stop() made before this poll() still
      // counts. Testing it first means that events not yet read are dropped on stop.
      if (fds[1].revents) return;
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      // One read returns whole events of varying size: a 16-byte header plus a padded name of len
      // bytes, so an event with len 16 moves the offset by 32.
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

Observer::Observer() : state_(std::make_unique<State>()) {}

Observer::~Observer() {
  // Has to precede join(): poll() has no timeout, so the thread would otherwise wait on.
  stop();
  join();
}

void Observer::schedule(EventHandler& handler, const std::filesystem::path& path, bool recursive,
                        ScheduleOptions options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw common::os_error(errno, path);
  if (!S_ISDIR(st.st_mode)) throw common::os_error(ENOTDIR, path);
  std::string root = path.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  state_->schedules.push_back({&handler, std::move(root), recursive, std::move(options)});
}

void Observer::start() {
  State& s = *state_;
  s.inotify = common::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s.inotify) throw common::os_error(errno, "inotify");
  s.wake = common::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.wake) throw common::os_error(errno, "eventfd");
  for (std::size_t i = 0; i < s.schedules.size(); ++i) s.add_tree(i, "", false);
  SignalsBlocked blocked;
  thread_ = std::thread([&s] { s.run(); });
}

void Observer::stop() {
  if (state_->wake) {
    const std::uint64_t one = 1;
    // The result can be ignored: the write lacks room only when the counter is near its maximum,
    // and then the descriptor is readable already.
    [[maybe_unused]] const ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
  }
}

void Observer::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace trevik::watch
