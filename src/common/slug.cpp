/*
 * Checks names against the slug rule, derives slugs from free-form names and joins checked names
 * into snapshot directories. slug_of repairs a name but puts no limit on its length, so its result
 * still has to pass is_valid_slug. snapshot_dir repairs nothing: it throws for the first name that
 * breaks the rule.
 */
#include "common/slug.hpp"

#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"

namespace trevik::common {
namespace {

bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Stricter than is_slug_char, so that "." and "..", which consist of slug characters only, are
// refused as whole names.
bool is_slug_edge(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_valid_slug(std::string_view name) {
  if (name.empty() || name.size() > MAX_SLUG_LENGTH || !is_slug_edge(name.front()) ||
      !is_slug_edge(name.back()))
    return false;
  for (char c : name) {
    if (!is_slug_char(c)) return false;
  }
  return true;
}

std::string slug_rule_text() {
  return "a slug is lower-case letters, digits, '.', '_' and '-', starts and ends with a letter or digit, "
         "and has "
         "at most " +
         std::to_string(MAX_SLUG_LENGTH) + " characters";
}

std::string slug_of(std::string_view name) {
  const std::string lowered = lower(name);
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  // Works byte by byte: "My Repo (v2)" becomes "my-repo-v2-" here, and the strip below drops the
  // final "-".
  for (char c : lowered) {
    if (is_slug_char(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const std::size_t begin = out.find_first_not_of("-._");
  if (begin == std::string::npos) return "";
  const std::size_t end = out.find_last_not_of("-._");
  return out.substr(begin, end - begin + 1);
}

std::filesystem::path snapshot_dir(const std::filesystem::path& root, std::string_view project,
                                   std::string_view repo, std::string_view branch) {
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"project", project}, {"repository slug", repo}, {"branch", branch}};
  for (const auto& [what, value] : parts) {
    // Checked before the join, because path's operator/ discards the root when its right side is
    // absolute.
    if (!is_valid_slug(value)) throw ValueError(repr(value) + " is not a valid " + std::string(what));
  }
  return root / std::string(SNAPSHOT_ROOT_DIR) / std::string(project) / std::string(repo) /
         std::string(branch);
}

bool is_snapshot_file_name(std::string_view name) {
  return name.starts_with("index-") && name.ends_with(".db") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace trevik::common
