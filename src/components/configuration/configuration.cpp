/*
 * Works out where the system keeps its data and which port its dashboard uses, from the caller's
 * arguments and the environment. data_dir() settles the root folder anew on each call, so nothing
 * is remembered between calls. The path functions append fixed names to that root and create
 * nothing on disk. Those that take a slug pass it through checked_slug(), so a name that is not
 * yet a slug must go through repo_slug() first.
 */
#include "interfaces/configuration.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::configuration {
namespace fs = std::filesystem;

namespace {

// A slug is exactly what repo_slug returns unchanged, which is the readers'
// slug rule.
std::string checked_slug(std::string_view slug) {
  if (!common::is_valid_slug(slug))
    throw InvalidValueError("invalid repository slug " + common::repr(slug) + ": " +
                            common::slug_rule_text());
  return std::string(slug);
}

fs::path home_dir() {
  // An empty HOME counts as unset; the password entry of the real user id comes next, and "/" is
  // the last resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The folder as configured: `root`, else $TREVIK_HOME, else ~/.trevik.
fs::path configured_data_dir(const OptionalRoot& root) {
  // A given root wins without a look at the environment, and an empty TREVIK_HOME counts as unset.
  if (root) return *root;
  if (const char* env = std::getenv("TREVIK_HOME"); env && *env) return env;
  return home_dir() / ".trevik";
}

}  // namespace

// A relative folder is taken from the working directory of the process that
// asks and made absolute at once: a run's children work in other
// directories (zoekt-git-index in the repository) and are handed this path.
fs::path data_dir(const OptionalRoot& root) {
  fs::path dir = configured_data_dir(root);
  // No shell expands "~" here: a TREVIK_HOME of "~/x" is relative, and in "/work" it gives
  // "/work/~/x". When the working directory cannot be read, the relative path is returned instead
  // of an error.
  if (dir.is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(dir, ec);
    if (!ec) dir = std::move(absolute);
  }
  return dir;
}

std::string repo_slug(std::string_view name) {
  std::string slug = common::slug_of(name);
  if (slug.empty())
    throw InvalidValueError("cannot derive a repository slug from " + common::repr(name) +
                            ": it needs at least one ASCII letter or digit (a-z, 0-9)");
  // Refused, not cut short: two long names that begin alike would otherwise end up with one slug
  // and share their files.
  if (slug.size() > common::MAX_SLUG_LENGTH)
    throw InvalidValueError("cannot derive a repository slug from " + common::repr(name) + ": its slug has " +
                            std::to_string(slug.size()) + " characters, more than the limit of " +
                            std::to_string(common::MAX_SLUG_LENGTH));
  return slug;
}

fs::path index_dir(std::string_view slug, const OptionalRoot& root) {
  return common::snapshot_dir(data_dir(root), PROJECT, checked_slug(slug), BRANCH);
}

fs::path index_lockfile(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "locks" / (checked_slug(slug) + ".lock");
}

fs::path index_launchfile(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "launches" / (checked_slug(slug) + ".json");
}

fs::path index_log(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "logs" / (checked_slug(slug) + ".log");
}

// Takes no root, so a caller that passes its own root elsewhere still gets this folder under the
// environment's.
fs::path swift_cache_dir(std::string_view slug) {
  return data_dir() / "cache" / "swift" / checked_slug(slug);
}

fs::path capture_stat_cache(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "cache" / "capture" / (checked_slug(slug) + ".stat");
}

fs::path scip_output_cache(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "cache" / "scip" / checked_slug(slug);
}

fs::path shard_build_cache(std::string_view slug, const OptionalRoot& root) {
  return data_dir(root) / "cache" / "zoekt" / checked_slug(slug);
}

fs::path shim_dir() { return data_dir() / "shims"; }

fs::path lancedb_dir(const OptionalRoot& root) { return data_dir(root) / "lancedb"; }

fs::path registry_db(const OptionalRoot& root) { return data_dir(root) / "registry.db"; }

fs::path zoekt_dir(const OptionalRoot& root) { return data_dir(root) / ".zoekt"; }

int dashboard_port() {
  const char* env = std::getenv("TREVIK_DASHBOARD_PORT");
  if (!env || !*env) return DEFAULT_DASHBOARD_PORT;
  const std::string text = common::strip(env);
  long value = -1;
  // Five digits at most keep std::stol from overflowing. "-1" and "000080" fail here and leave -1,
  // while "70000" passes and is caught by the range check below.
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos)
    value = std::stol(text);
  if (value < 0 || value > 65535)
    throw InvalidValueError("TREVIK_DASHBOARD_PORT must be a port number from 0 to 65535, not " +
                            common::repr(env));
  return static_cast<int>(value);
}

}  // namespace trevik::configuration
