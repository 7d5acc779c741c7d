// `trevik watch PATH`: follows the repository's working tree and, once a
// burst of changes has been quiet for the debounce delay, runs the index run
// again. It runs in the foreground until Ctrl-C, which ends it with 0
// wherever it arrives, a running reindex included (the run's children are
// stopped and its clean-ups run).
//
// Two threads: the observer's, which only tests an event's path and notifies
// the debouncer, and the main thread, which polls the debouncer twice a
// second and runs every reindex.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/json_writer.hpp"
#include "interfaces/configuration.hpp"
#include "cli/cli_internal.hpp"
#include "tamberlo/index_run.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/ownership.hpp"
#include "watch/observer.hpp"
#include "watch/watch.hpp"

namespace trevik::cli::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds POLL_INTERVAL{500};

// The path of `path` below `root`, "" for the root itself; the ignored-path
// rule applies to this part only, so the folders above the repository (a
// checkout under a folder named "build") do not count.
std::string_view below(std::string_view path, std::string_view root) {
  if (path == root) return "";
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

// The data folder's path below the repository when the folder lies inside
// it, else "". Every reindex writes there, so a change there is none of the
// repository's: followed, each run would start the next.
std::string data_dir_below(const fs::path& repo_path) {
  std::error_code ec;
  const fs::path data = fs::weakly_canonical(configuration::data_dir(), ec);
  if (ec) return "";
  const std::string data_text = data.string();
  const std::string root = repo_path.string();
  if (data_text.size() > root.size() + 1 && data_text.starts_with(root) && data_text[root.size()] == '/')
    return data_text.substr(root.size() + 1);
  return "";
}

// Whether a path relative to the repository is left out: an ignored folder
// on the way, or the data folder (`data_below`, "" when it lies elsewhere)
// or a path below it.
bool left_out(std::string_view relative, std::string_view data_below) {
  if (watch::should_ignore_path(relative)) return true;
  return !data_below.empty() && relative.starts_with(data_below) &&
         (relative.size() == data_below.size() || relative[data_below.size()] == '/');
}

class ChangeHandler : public watch::EventHandler {
 public:
  ChangeHandler(std::string root, std::string data_below, watch::Debouncer& debouncer)
      : root_(std::move(root)), data_below_(std::move(data_below)), debouncer_(debouncer) {}

  void on_any_event(const watch::FileEvent& event) override {
    if (event.is_directory) return;
    if (left_out(below(event.src_path, root_), data_below_)) return;
    debouncer_.notify();
  }

 private:
  std::string root_;
  std::string data_below_;
  watch::Debouncer& debouncer_;
};

// Waits one poll interval, or less when Ctrl-C arrives (then raises
// common::Interrupted).
void sleep_interruptibly(std::chrono::milliseconds interval) {
  const int interrupt = common::interrupt_fd();
  const auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    common::check_interrupt();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fd{interrupt, POLLIN, 0};
    if (::poll(&fd, interrupt >= 0 ? 1 : 0, static_cast<int>(left.count())) == 0) return;
  }
}

}  // namespace

int cmd_watch(const ParsedArgs& args) {
  std::error_code ec;
  fs::path repo_path = fs::absolute(fs::path(path_argument(args)), ec);
  if (const fs::path resolved = fs::weakly_canonical(repo_path, ec); !ec) repo_path = resolved;
  std::string slug;
  const std::string typed = args.slug && !args.slug->empty() ? *args.slug : repo_path.filename().string();
  if (!slug_or_error_line(typed, slug, derived_slug_hint(args))) return 1;
  // A folder that cannot be indexed is refused now, not at the first change
  // (a missing one is the watcher's to report).
  // So is a slug the index run would refuse: the folder registered under
  // another slug, or the slug bound to another folder.
  try {
    if (fs::exists(repo_path, ec)) {
      tamberlo::ensure_git_repo(repo_path);
      if (const fs::path registry_db = configuration::registry_db(); fs::exists(registry_db, ec)) {
        registry::Registry registry = registry::Registry::open_for_reading(registry_db);
        tamberlo::reject_ownership_conflicts(registry, slug, tamberlo::detail::lenient_path(repo_path));
      }
    }
  } catch (const tamberlo::NotAGitRepositoryError& e) {
    error_line(e.what());
    return 1;
  } catch (const tamberlo::IndexingError& e) {
    error_line(e.what());
    return 1;
  }

  const tamberlo::IndexOptions options{.slug = slug,
                                       .scheme = args.scheme,
                                       .language = args.language,
                                       .scip = args.scip,
                                       .semantic = args.semantic != false,
                                       .watch = true};
  watch::Debouncer debouncer(args.debounce, [&] {
    out_line("[watch] change detected, reindexing " + slug + " ...");
    try {
      tamberlo::index_repo(repo_path, options);
      out_line("[watch] " + slug + " reindexed");
    } catch (const std::exception& e) {
      err_line("[watch] reindex failed: " + std::string(e.what()));
    }
  });

  const std::string data_below = data_dir_below(repo_path);
  ChangeHandler handler(repo_path.string(), data_below, debouncer);
  watch::Observer observer;
  try {
    observer.schedule(handler, repo_path, true, {.skip_directory = [&data_below](std::string_view relative) {
                        return left_out(relative, data_below);
                      }});
    observer.start();
  } catch (const common::OSError& e) {
    error_line(e.what());
    return 1;
  }
  out_line("[watch] watching " + repo_path.string() + " (slug=" + slug +
           ", debounce=" + common::python_float(args.debounce) + "s) — Ctrl+C to stop");
  try {
    for (;;) {
      sleep_interruptibly(POLL_INTERVAL);
      try {
        debouncer.poll();
      } catch (const std::exception& e) {
        err_line("[watch] unexpected error, still watching: " + std::string(e.what()));
      }
    }
  } catch (const common::Interrupted&) {
    observer.stop();
    observer.join();
    return 0;
  }
}

}  // namespace trevik::cli::detail
