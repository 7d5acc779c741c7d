// The component's process-wide services: the query service, snapshot
// connections, the children it started, run state and index status.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "common/file_io.hpp"
#include "common/slug.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "interfaces/configuration.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/records_json.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/registry.hpp"
#include "fennick/fennick.hpp"
#include "interfaces/mcp.hpp"
#include "orvello/facts.hpp"
#include "orvello/probes.hpp"
#include "query/service.hpp"

namespace trevik::mcp {
namespace detail {
namespace {

struct Children {
  common::Mutex mutex;
  std::map<std::string, std::shared_ptr<SpawnedChild>, std::less<>> by_slug GUARDED_BY(mutex);
};

Children& children() {
  static Children* all = new Children();
  return *all;
}

}  // namespace

std::shared_ptr<SpawnedChild> SpawnedChild::watch(common::ChildProcess child) {
  std::shared_ptr<SpawnedChild> handle(new SpawnedChild(child.pid()));
  std::thread([handle, child = std::move(child)]() mutable {
    const auto status = child.wait();
    common::MutexLock lock(handle->mutex_);
    handle->status_ = status;
  }).detach();
  return handle;
}

std::optional<int> SpawnedChild::poll() {
  common::MutexLock lock(mutex_);
  return status_;
}

std::shared_ptr<SpawnedChild> child_of(std::string_view slug) {
  auto& all = children();
  common::MutexLock lock(all.mutex);
  const auto it = all.by_slug.find(slug);
  return it == all.by_slug.end() ? nullptr : it->second;
}

void remember_child(std::string_view slug, std::shared_ptr<SpawnedChild> child) {
  auto& all = children();
  common::MutexLock lock(all.mutex);
  all.by_slug[std::string(slug)] = std::move(child);
}

std::optional<std::filesystem::path> existing_registry() {
  auto path = configuration::registry_db();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

namespace {

// The registry as the tools read it: one read-only connection, kept from
// call to call, since opening the registry costs more than the lookup a
// call makes. Each read is a transaction of its own and sees every commit
// made before it. The connection is opened again when the registry's path
// names another file (another data directory, or a registry made anew):
// while it is open, the file it reads keeps its inode, so a new file at
// the path never has the same one.
struct KeptRegistry {
  common::Mutex mutex;
  std::filesystem::path path GUARDED_BY(mutex);
  dev_t device GUARDED_BY(mutex) = 0;
  ino_t inode GUARDED_BY(mutex) = 0;
  std::optional<registry::Registry> registry GUARDED_BY(mutex);
};

KeptRegistry& kept_registry() {
  static KeptRegistry* kept = new KeptRegistry();
  return *kept;
}

// `read` of the registry, or none when there is no registry file.
template <class Read>
auto read_registry(Read read) -> std::optional<decltype(read(std::declval<registry::Registry&>()))> {
  const auto path = configuration::registry_db();
  struct stat st {};
  KeptRegistry& kept = kept_registry();
  common::MutexLock lock(kept.mutex);
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    kept.registry.reset();
    return std::nullopt;
  }
  if (!kept.registry || kept.path != path || kept.device != st.st_dev || kept.inode != st.st_ino) {
    kept.registry.reset();
    kept.registry = registry::Registry::open_for_reading(path);
    kept.path = path;
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
  }
  try {
    return read(*kept.registry);
  } catch (...) {
    kept.registry.reset();  // the next call opens it again
    throw;
  }
}

}  // namespace

std::optional<registry::RegisteredRepo> registry_row(std::string_view slug) {
  return read_registry([&](registry::Registry& reg) { return reg.get(slug); }).value_or(std::nullopt);
}

std::vector<std::string> registered_slugs() {
  auto slugs = read_registry([](registry::Registry& reg) {
                 std::vector<std::string> slugs;
                 for (const auto& row : reg.list()) slugs.push_back(row.slug);
                 return slugs;
               }).value_or(std::vector<std::string>());
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

namespace {

// "registered: a, b", or that no repository is registered.
std::string registered_list() {
  const auto slugs = registered_slugs();
  if (slugs.empty()) return "no repository is registered (indexRepo indexes one)";
  std::string list = "registered: ";
  for (std::size_t i = 0; i < slugs.size(); ++i) list += (i ? ", " : "") + slugs[i];
  return list;
}

}  // namespace

std::string unknown_repo_message(std::string_view slug) {
  return "unknown repository " + common::repr(slug) + "; " + registered_list();
}

std::string misnamed_repo_hint(std::string_view name) {
  // The working copy's folder, as an agent that knows the path names it.
  const auto rows = read_registry([](registry::Registry& reg) { return reg.list(); })
                        .value_or(std::vector<registry::RegisteredRepo>());
  const auto folder = [](std::string_view path) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
  };
  for (const auto& row : rows) {
    if (std::filesystem::path(name).is_absolute() && folder(name) == folder(row.path)) {
      return "pass " + row.slug + " (the slug registered for " + row.path + ")";
    }
  }
  // The name as the slug rule spells it (CmdDoc, a folder's name).
  std::optional<std::string> spelled;
  try {
    spelled = configuration::repo_slug(folder(name).filename().string());
  } catch (const configuration::InvalidValueError&) {
  }
  for (const auto& row : rows) {
    if (spelled && row.slug == *spelled) return "pass " + row.slug + " (the registered slug that name spells)";
  }
  return registered_list();
}

std::optional<std::string> run_in_flight_note(std::string_view slug) {
  const auto row = registry_row(slug);
  const auto child = child_of(slug);
  const auto job =
      jobs::job_state(slug, {.registry_status = row ? std::optional(row->status) : std::nullopt,
                             .registry_updated_at = row ? std::optional(row->last_indexed) : std::nullopt,
                             .child = child.get()});
  if (!job || (job->state != "starting" && job->state != "running")) return std::nullopt;
  std::string note = "an index run of " + std::string(slug) + " is " + job->state;
  if (job->pid) note += " (pid " + std::to_string(*job->pid) + ")";
  return note + ": nothing of it is published until it ends, and getIndexStatus says when it is indexed";
}

void require_known_repo(const std::string& slug) {
  (void)configuration::index_dir(slug);  // refuses a name that is no slug
  if (registry_row(slug) || scip_conn_or_none(slug)) return;
  if (auto note = run_in_flight_note(slug)) throw ToolError(not_indexed_yet(slug, *note));
  throw ToolError(unknown_repo_message(slug));
}

std::string not_indexed_yet(std::string_view slug, const std::string& note) {
  return "repository " + common::repr(slug) + " is not indexed yet; " + note;
}

}  // namespace detail

namespace {

common::JsonValue job_json(const std::optional<jobs::JobState>& job) {
  if (!job) return nullptr;
  return common::JsonObject{
      {"state", job->state}, {"pid", job->pid}, {"exitCode", job->exit_code}, {"log", job->log}};
}

common::JsonValue indexing_of(std::string_view slug, bool indexed,
                              const std::optional<registry::RegisteredRepo>& row) {
  const auto child = detail::child_of(slug);
  return job_json(
      jobs::job_state(slug, {.indexed = indexed,
                             .registry_status = row ? std::optional(row->status) : std::nullopt,
                             .registry_updated_at = row ? std::optional(row->last_indexed) : std::nullopt,
                             .child = child.get()}));
}

common::JsonValue registry_json(const std::optional<registry::RegisteredRepo>& row) {
  if (!row) return nullptr;
  return common::JsonObject{
      {"path", row->path},
      // The SCIP language ("unknown" where none applies) and, apart from it,
      // the language with the most source files, as `trevik status` and the
      // dashboard show them.
      {"language", row->language},
      {"mainLanguage", row->main_language ? *row->main_language : row->language},
      {"status", row->status},
      {"scipState", row->scip_state},
      {"scipEnabled", row->scip_enabled},
      {"lastIndexed", common::format_iso8601(row->last_indexed)},
      {"semanticIndexedAt", row->semantic_indexed_at
                                ? common::JsonValue(common::format_iso8601(*row->semantic_indexed_at))
                                : common::JsonValue()},
      {"origin", registry::origin_of(*row)},
      {"reason", row->status_reason},
      {"recovery", registry::recovery_for(*row)},
  };
}

common::JsonValue capabilities_json(const std::shared_ptr<common::Database>& conn) {
  if (!conn) return nullptr;
  const auto facts = orvello::read_snapshot_facts(*conn);
  // Syntax data answers outlines for every parsed (or partly parsed) file and
  // definitions wherever a declaration was extracted.
  bool syntax_outlines = false;
  bool syntax_definitions = false;
  common::JsonObject syntax;
  if (facts.syntax_counts) {
    const auto& c = *facts.syntax_counts;
    syntax_outlines = c.parsed + c.partial > 0;
    if (orvello::has_syntax_tables(*conn)) {
      syntax_definitions = conn->prepare("SELECT 1 FROM syntax_symbols LIMIT 1").step();
    }
    syntax = {{"outlines", syntax_outlines}, {"definitions", syntax_definitions},
              {"parsed", c.parsed},          {"partial", c.partial},
              {"failed", c.failed},          {"skipped", c.skipped},
              {"unsupported", c.unsupported}};
  } else {
    syntax = {{"outlines", false}, {"definitions", false}};
  }
  return common::JsonObject{
      {"scipState", facts.scip_state},
      // What the repository can answer, from either source.
      {"outlines", facts.scip_outlines || syntax_outlines},
      {"definitions", facts.scip_definitions || syntax_definitions},
      {"references", facts.scip_references},
      {"calls", facts.scip_calls},
      {"types", facts.scip_types},
      {"scip", common::JsonObject{{"outlines", facts.scip_outlines},
                                  {"definitions", facts.scip_definitions},
                                  {"references", facts.scip_references},
                                  {"calls", facts.scip_calls},
                                  {"types", facts.scip_types}}},
      {"syntax", std::move(syntax)},
  };
}

}  // namespace

query::QueryService& service() {
  static query::QueryService* shared = [] {
    // Kept for the life of the process, like the service that borrows it.
    auto* cache = configuration::new_connection_cache().release();
    return new query::QueryService(*cache);
  }();
  return *shared;
}

std::shared_ptr<common::Database> scip_conn_or_none(std::string_view repo) {
  try {
    return service().connection(std::string(repo));
  } catch (const configuration::InvalidValueError&) {
    return nullptr;
  } catch (const fennick::IndexNotFoundError&) {
    return nullptr;
  }
}

std::optional<std::string> unreadable_snapshot_message(std::string_view slug) {
  std::filesystem::path dir;
  try {
    dir = configuration::index_dir(std::string(slug));
  } catch (const configuration::InvalidValueError&) {
    return std::nullopt;
  }
  std::string name;
  if (common::read_small_file(dir / "current", name) != 0) return std::nullopt;
  name = common::strip(name);
  if (!common::is_snapshot_file_name(name)) return std::nullopt;
  const std::filesystem::path file = dir / name;
  std::optional<std::string> reason;
  try {
    auto db = common::Database::open_read_only(file, /*immutable=*/true);
    (void)db.prepare("SELECT count(*) FROM sqlite_master").step();
    // SQLite opens an empty file as an empty database, where a tool then
    // finds no table; a file cut short elsewhere fails the query above.
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) == 0 && !ec) reason = "the file is empty";
  } catch (const common::SqliteError& e) {
    reason = e.what();
  }
  if (!reason) return std::nullopt;
  return "the published snapshot of " + std::string(slug) + ", " + file.string() + ", cannot be read (" + *reason +
         "); run `trevik reindex " + std::string(slug) + "` to build a new one";
}

common::JsonObject indexing_fields(std::string_view slug, bool indexed) {
  return {{"indexing", indexing_of(slug, indexed, detail::registry_row(slug))}};
}

common::JsonValue get_index_status(std::string_view repo, const std::optional<std::string>& repo_path) {
  const std::string slug(repo);
  // A name that is no slug is refused before anything is read.
  (void)configuration::index_dir(slug);
  const auto row = detail::registry_row(slug);
  const auto path = repo_path ? repo_path : (row ? std::optional(row->path) : std::nullopt);
  const auto status = service().get_index_status(slug, path);
  const auto conn = status.indexed ? scip_conn_or_none(slug) : nullptr;
  if (!status.indexed && !row) {
    // An agent cannot run `trevik list`: the answer names the slugs there are.
    common::JsonArray slugs;
    for (auto& known : detail::registered_slugs()) slugs.emplace_back(std::move(known));
    const auto in_flight = detail::run_in_flight_note(slug);
    return common::JsonObject{
        {"repo", slug},
        {"indexed", false},
        {"error", in_flight ? detail::not_indexed_yet(slug, *in_flight) : detail::unknown_repo_message(slug)},
        {"registeredRepos", std::move(slugs)},
        {"freshness", detail::freshness_json(status.freshness)},
        {"registry", nullptr},
        {"indexing", indexing_of(slug, false, row)},
        {"capabilities", nullptr},
        {"search", detail::search_coverage(slug, std::nullopt)},
    };
  }
  common::JsonValue capabilities;
  try {
    capabilities = capabilities_json(conn);
  } catch (const common::SqliteError&) {
    const auto unreadable = unreadable_snapshot_message(slug);
    if (!unreadable) throw;
    // The rest of the status still tells the repository's state; the error
    // says which file to rebuild.
    return common::JsonObject{
        {"repo", slug},
        {"indexed", status.indexed},
        {"error", *unreadable},
        {"freshness", detail::freshness_json(status.freshness)},
        {"registry", registry_json(row)},
        {"indexing", indexing_of(slug, status.indexed, row)},
        {"capabilities", nullptr},
        {"search", detail::search_coverage(slug, row ? row->tracked_files : std::nullopt)},
    };
  }
  return common::JsonObject{
      {"repo", slug},
      {"indexed", status.indexed},
      {"freshness", detail::freshness_json(status.freshness)},
      {"registry", registry_json(row)},
      {"indexing", indexing_of(slug, status.indexed, row)},
      {"capabilities", std::move(capabilities)},
      {"search", detail::search_coverage(slug, row ? row->tracked_files : std::nullopt)},
  };
}

}  // namespace trevik::mcp
