// The slug rule that names a repository on disk, and the snapshot-directory
// layout built from slugs. Every path built here stays inside its root: each
// name it joins must satisfy the slug rule (no "..", "/" or NUL can pass).
//
// Threads: pure functions, callable from any thread.
// Errors: snapshot_dir raises common::ValueError for a name that breaks the
// rule; the others raise nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace trevik::common {

// Folder of the data directory that holds every snapshot directory.
inline constexpr std::string_view SNAPSHOT_ROOT_DIR = "scip";

// Longest slug. Every name built from a slug stays well within a file
// name's 255 bytes: the longest, a search shard's temporary file
// "<slug>_v16.00000.zoekt.<6 letters or digits>.tmp", adds 27 bytes.
inline constexpr std::size_t MAX_SLUG_LENGTH = 200;

// The slug rule: lower-case letters, digits, ".", "_" and "-", beginning and
// ending with a letter or digit, at most MAX_SLUG_LENGTH characters.
bool is_valid_slug(std::string_view name);
// The slug rule in words, for the error that refuses a slug:
// "a slug is lower-case letters, …, and has at most 200 characters".
std::string slug_rule_text();

// The slug of a name: lower-cased (full Unicode), every run of characters
// other than a-z, 0-9, ".", "_" and "-" replaced by one "-", then "-", "."
// and "_" stripped from both ends. May be empty (a name without a letter or
// digit) or longer than MAX_SLUG_LENGTH; any other result satisfies
// is_valid_slug.
std::string slug_of(std::string_view name);

// <root>/scip/<project>/<repo>/<branch>, each name checked by the slug rule.
std::filesystem::path snapshot_dir(const std::filesystem::path& root, std::string_view project,
                                   std::string_view repo, std::string_view branch);

// A bare snapshot database file name "index-*.db": no directory part, no NUL.
bool is_snapshot_file_name(std::string_view name);

}  // namespace trevik::common
