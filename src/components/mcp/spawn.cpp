// Detached index runs: spawn_index() and the indexRepo tool.
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/thread_annotations.hpp"
#include "interfaces/configuration.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/registry.hpp"
#include "interfaces/mcp.hpp"
#include "jobs/jobs.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/ownership.hpp"

namespace trevik::mcp {
namespace {

// One lock per slug, so that two requests for one repository start one run.
struct SlugLocks {
  common::Mutex mutex;
  std::map<std::string, common::Mutex> by_slug GUARDED_BY(mutex);
};

common::Mutex& slug_lock(const std::string& slug) {
  static auto* all = new SlugLocks();
  common::MutexLock lock(all->mutex);
  return all->by_slug[slug];
}

// The `trevik` program: the one beside the running program (trevik-mcp and
// trevik are installed together), else the one on PATH.
std::string trevik_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto sibling = self.parent_path() / "trevik";
    if (::access(sibling.c_str(), X_OK) == 0) return sibling.string();
  }
  return "trevik";
}

// The slug a run of `repo_path` will use (the registered one for that path,
// else one derived from the directory's name).
std::string slug_for(const std::filesystem::path& repo_path) {
  registry::Registry reg(configuration::registry_db());
  std::string slug = tamberlo::resolve_slug_for_path(reg, repo_path);
  reg.close();
  return slug;
}

common::JsonObject refusal(const std::string& message) { return {{"error", message}}; }

}  // namespace

common::JsonObject spawn_index(std::string_view path, const SpawnIndexOptions& options) {
  if (path.empty()) return refusal("path must not be empty");
  if (path.find('\0') != std::string_view::npos) return refusal("path must not contain NUL");
  std::filesystem::path repo_path;
  std::string slug;
  try {
    // Made absolute once: the checks, the launch record and the child all see
    // the same path, whatever the caller's working directory.
    repo_path = std::filesystem::absolute(std::filesystem::path(path));
    // A run that would fail at once (no repository, no commit yet) is
    // refused here: started, it would count as starting for minutes.
    tamberlo::ensure_indexable_repo(repo_path);
    slug = slug_for(repo_path);
  } catch (const std::exception& e) {
    return refusal(e.what());
  }

  common::MutexLock lock(slug_lock(slug));
  const auto row = detail::registry_row(slug);
  const auto previous = detail::child_of(slug);
  const auto job =
      jobs::job_state(slug, {.indexed = scip_conn_or_none(slug) != nullptr,
                             .registry_status = row ? std::optional(row->status) : std::nullopt,
                             .registry_updated_at = row ? std::optional(row->last_indexed) : std::nullopt,
                             .child = previous.get()});
  if (job && (job->state == "running" || job->state == "starting")) {
    return {{"alreadyRunning", true},
            {"slug", slug},
            {"state", job->state},
            {"pid", job->pid},
            {"log", job->log}};
  }

  const auto log_path = configuration::index_log(slug);
  common::make_parent_dirs(log_path);
  common::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log.get() < 0) return refusal(common::os_error(errno, log_path).what());
  jobs::write_launch_record(slug, log_path);

  std::vector<std::string> argv{trevik_program(), "index", repo_path.string(),
                                "--slug",         slug,    options.semantic ? "--semantic" : "--no-semantic"};
  if (options.scip) argv.push_back(*options.scip ? "--scip" : "--no-scip");
  std::shared_ptr<detail::SpawnedChild> child;
  try {
    child = detail::SpawnedChild::watch(common::ChildProcess::spawn(
        argv, {.stdout_fd = log.get(), .stderr_fd = log.get(), .new_session = true}));
  } catch (const common::ProcessStartError& e) {
    jobs::clear_job_files(slug);  // no run started: no record may claim one
    return refusal(e.what());
  }
  detail::remember_child(slug, child);
  return {{"started", true},
          {"slug", slug},
          {"path", repo_path.string()},
          {"pid", child->pid()},
          {"log", log_path.string()}};
}

namespace detail {

common::JsonValue index_repo_tool(const std::string& repo_path, std::optional<bool> scip) {
  auto result = spawn_index(repo_path, {.semantic = false, .scip = scip});
  if (!result.empty() && result.front().first == "error") {
    throw ToolError(std::get<std::string>(result.front().second.variant()));
  }
  return result;
}

}  // namespace detail
}  // namespace trevik::mcp
