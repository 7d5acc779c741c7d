// Slug and path ownership: which slug a repository path is indexed under, and
// the one-path-per-slug rule. Paths are compared as exact, case-sensitive text
// in canonical form. Reads the registry, never writes it.
//
// Ownership: every function borrows an open Registry that the caller owns
// and closes, and keeps nothing after it returns.
// Threads: no state; the registry handle's own rules apply.
// Errors: as each function states; registry and SQLite errors propagate
// unchanged.
#pragma once

#include <filesystem>
#include <string>

#include "interfaces/registry.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

// The slug a run for `repo_path` should use: the slug of the first
// registered row (registry order) whose path has the same lenient form,
// else repo_slug of the base name, checked with the one-path-per-slug rule.
// Raises IndexingError, configuration::InvalidValueError, common::OSError
// (the given path cannot be resolved) and registry errors.
std::string resolve_slug_for_path(registry::Registry& registry, const std::filesystem::path& repo_path);

// Both rules for a run of `slug` at `repo_path` (a lenient form): raises the
// IndexingError of reject_duplicate_slug_for_path, then that of
// reject_slug_bound_to_another_path.
void reject_ownership_conflicts(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path);

namespace detail {

// Absolute, existing symbolic links followed, "." / ".." and repeated or
// trailing separators removed; missing components kept as written. Raises
// common::OSError (a link loop, a directory that may not be read).
std::filesystem::path lenient_path(const std::filesystem::path& path);
// The same, but a path that does not exist raises common::OSError too.
std::filesystem::path strict_path(const std::filesystem::path& path);

// IndexingError "<repo_path> is already indexed as '<other>'. ..." when a
// row of another slug holds `repo_path` (a lenient form).
void reject_duplicate_slug_for_path(registry::Registry& registry, const std::string& slug,
                                    const std::filesystem::path& repo_path);
// IndexingError "slug '<slug>' is already bound to <path>, not ..." when the
// slug's row holds another existing path; a stored path that no longer
// exists is a move and passes.
void reject_slug_bound_to_another_path(registry::Registry& registry, const std::string& slug,
                                       const std::filesystem::path& repo_path);

}  // namespace detail

}  // namespace trevik::tamberlo
