// One slug per path and one path per slug, checked against the registry.
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/ownership.hpp"

namespace trevik::tamberlo {
namespace {

// Drops trailing separators so that equal directories compare equal as text: "/srv/app//" becomes
// "/srv/app", while "/" stays, because the loop stops at one character.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Relative paths are taken from the current working directory. This comes before canonicalisation
// because weakly_canonical may leave a relative path relative when its first component does not
// exist.
std::filesystem::path absolute_or_raise(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) throw common::os_error(ec.value(), path);
  return absolute;
}

// The lenient form of a stored path, or none when it cannot be resolved.
std::optional<std::filesystem::path> lenient_or_none(const std::string& stored) {
  try {
    return detail::lenient_path(stored);
  } catch (const common::OSError&) {
    // A row that cannot be resolved counts as no match, so one bad stored path does not end a scan
    // over the registry.
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

std::filesystem::path lenient_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute_or_raise(path), ec);
  if (ec) throw common::os_error(ec.value(), path);
  // weakly_canonical can keep the separator after a missing last component, so it is cut here.
  return without_trailing_separator(resolved);
}

std::filesystem::path strict_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(absolute_or_raise(path), ec);
  if (ec) throw common::os_error(ec.value(), path);
  return resolved;
}

void reject_duplicate_slug_for_path(registry::Registry& registry, const std::string& slug,
                                    const std::filesystem::path& repo_path) {
  for (const registry::RegisteredRepo& row : registry.list()) {
    // The slug's own row is no duplicate: running it again at the same path is normal, and its
    // path is checked by reject_slug_bound_to_another_path.
    if (row.slug == slug) continue;
    const auto stored = lenient_or_none(row.path);
    if (stored && stored->string() == repo_path.string()) {
      throw IndexingError(repo_path.string() + " is already indexed as " + common::repr(row.slug) +
                          ". One slug per repo — run `trevik forget " + row.slug +
                          "` first, or reindex that slug instead.");
    }
  }
}

void reject_slug_bound_to_another_path(registry::Registry& registry, const std::string& slug,
                                       const std::filesystem::path& repo_path) {
  const std::optional<registry::RegisteredRepo> row = registry.get(slug);
  if (!row) return;
  std::filesystem::path registered;
  try {
    // The strict form is needed here: lenient_path would return text for a vanished directory, and
    // a moved repository would then be refused as a conflict.
    registered = strict_path(row->path);
  } catch (const common::OSError&) {
    return;  // the repository moved; the run's upsert stores the new path
  }
  if (registered.string() == repo_path.string()) return;
  throw IndexingError("slug " + common::repr(slug) + " is already bound to " + registered.string() +
                      ", not " + repo_path.string() +
                      ". Index this repo under a different name with `trevik index " + repo_path.string() +
                      " --slug <name>`, or run `trevik forget " + slug + "` first.");
}

}  // namespace detail

void reject_ownership_conflicts(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path) {
  // The order decides the message: with a at /x and b at /y, a run of a at /y breaks both rules
  // and reports that /y is already indexed as b.
  detail::reject_duplicate_slug_for_path(registry, slug, repo_path);
  detail::reject_slug_bound_to_another_path(registry, slug, repo_path);
}

std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path) {
  const std::filesystem::path canonical = detail::lenient_path(repo_path);
  // Registered paths are searched before a name is derived, so a repository whose slug differs
  // from its base name keeps that slug.
  for (const registry::RegisteredRepo& row : registry.list()) {
    const auto stored = lenient_or_none(row.path);
    if (stored && stored->string() == canonical.string()) return row.slug;
  }
  // filename() relies on the trimmed form, since it is empty for a path ending in a separator.
  const std::string slug = configuration::repo_slug(canonical.filename().string());
  // With /a/app registered under the slug derived from "app", a first run for /b/app derives the
  // same slug and raises here while /a/app still exists. The duplicate-path rule needs no call, as
  // the loop found no row with this path.
  detail::reject_slug_bound_to_another_path(registry, slug, canonical);
  return slug;
}

}  // namespace trevik::tamberlo
