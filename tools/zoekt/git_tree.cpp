#include "zoekt/git_tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/digest.hpp"
#include "common/file_io.hpp"

namespace trevik::zoekt {
namespace {

// One record of a -z listing: "<mode> <type> <oid>\t<path>".
struct Record {
  std::string_view mode, type, oid, path;
};

std::optional<Record> parse_record(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, tab);
  const std::size_t first = head.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
  if (second == std::string_view::npos || head.find(' ', second + 1) != std::string_view::npos)
    return std::nullopt;
  return Record{head.substr(0, first), head.substr(first + 1, second - first - 1), head.substr(second + 1),
                text.substr(tab + 1)};
}

// Calls `each` with every record of `listing`; false when one is malformed.
template <class Each>
bool for_each_record(std::string_view listing, Each&& each) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view text = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (text.empty()) continue;
    const std::optional<Record> record = parse_record(text);
    if (!record) return false;
    each(*record);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<TreeEntry> listed_blobs(std::string_view listing) {
  std::vector<TreeEntry> out;
  for_each_record(listing, [&](const Record& record) {
    if (record.type == "blob") out.push_back({std::string(record.oid), std::string(record.path)});
  });
  return out;
}

std::optional<std::string> listed_root_tree(std::string_view listing, std::size_t digits) {
  // A tree object: "<mode in octal, no leading zero> <name>\0<raw id>" per entry.
  std::string tree;
  bool valid = true;
  const bool read = for_each_record(listing, [&](const Record& record) {
    if (record.path.find('/') != std::string_view::npos) return;
    std::string_view mode = record.mode;
    while (mode.size() > 1 && mode.front() == '0') mode.remove_prefix(1);
    if (mode.empty() || record.oid.size() != digits || record.path.empty()) {
      valid = false;
      return;
    }
    tree.append(mode).append(1, ' ').append(record.path).append(1, '\0');
    for (std::size_t i = 0; i < digits; i += 2) {
      const int high = hex_value(record.oid[i]), low = hex_value(record.oid[i + 1]);
      if (high < 0 || low < 0) {
        valid = false;
        return;
      }
      tree.push_back(static_cast<char>(high << 4 | low));
    }
  });
  if (!read || !valid) return std::nullopt;
  return common::git_object_id("tree", tree, digits);
}

std::vector<TreeEntry> entries_below(std::vector<TreeEntry> entries, std::string_view prefix) {
  if (prefix.empty()) return entries;
  std::vector<TreeEntry> out;
  for (TreeEntry& entry : entries) {
    if (entry.path.size() <= prefix.size() || !entry.path.starts_with(prefix)) continue;
    entry.path.erase(0, prefix.size());
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The bytes of the regular file at `path` when they did not change while
// they were read.
std::optional<std::string> settled_bytes(const std::filesystem::path& path) {
  std::string bytes;
  struct stat before {}, after {};
  if (common::read_file(path, bytes,
                        {.regular_only = true, .limit = 4096, .stat_before = &before, .stat_after = &after}) != 0 ||
      common::file_stat_of(before) != common::file_stat_of(after))
    return std::nullopt;
  return bytes;
}

// The id in "<id>\n", as git writes a reference.
std::optional<std::string> written_id(std::string_view bytes) {
  if (!bytes.ends_with('\n')) return std::nullopt;
  bytes.remove_suffix(1);
  if (!is_commit_id(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace

bool is_commit_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> head_from_files(const std::filesystem::path& repo) {
  for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  const std::filesystem::path git_dir = repo / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::optional<std::string> head = settled_bytes(git_dir / "HEAD");
  if (!head) return std::nullopt;
  constexpr std::string_view SYMBOLIC = "ref: ";
  if (!head->starts_with(SYMBOLIC)) return written_id(*head);
  std::string_view name = std::string_view(*head).substr(SYMBOLIC.size());
  if (!name.ends_with('\n')) return std::nullopt;
  name.remove_suffix(1);
  if (!name.starts_with("refs/heads/") || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("\0\n\\", 3)) != std::string_view::npos || name.ends_with('/'))
    return std::nullopt;
  const std::optional<std::string> branch = settled_bytes(git_dir / std::string(name));
  if (!branch) return std::nullopt;
  return written_id(*branch);
}

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

namespace {

// name_from_files's reading; `given` receives how many name lines of
// zoekt sections the file holds.
std::optional<std::string> read_name(const std::filesystem::path& repo, std::size_t& given) {
  given = 0;
  for (const char* variable :
       {"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  const std::filesystem::path git_dir = repo / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat((git_dir / "config.worktree").c_str(), &st) == 0)
    return std::nullopt;
  std::string settings;
  if (common::read_file(git_dir / "config", settings, {.regular_only = true}) != 0 ||
      lower_ascii(settings).find("include") != std::string::npos)
    return std::nullopt;
  std::optional<std::string> name;
  bool in_zoekt = false;
  std::string_view rest = settings;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.ends_with('\\')) return std::nullopt;  // continued on the next line
    line = trimmed(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // "[section]" alone (a comment may follow); any other header that
      // names zoekt is left to git.
      const std::size_t close = line.find(']');
      const std::string_view section =
          close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
      const std::string_view after = close == std::string_view::npos ? line : trimmed(line.substr(close + 1));
      const bool plain = !section.empty() && std::all_of(section.begin(), section.end(), is_name_char) &&
                         (after.empty() || after.front() == '#' || after.front() == ';');
      in_zoekt = plain && lower_ascii(section) == "zoekt";
      if (!plain && lower_ascii(line).find("zoekt") != std::string::npos) return std::nullopt;
      continue;
    }
    if (!in_zoekt) continue;
    // "key = value"; a key alone (a boolean) or a value in any other form
    // than plain characters is left to git.
    const std::size_t equals = line.find('=');
    const std::string_view key = trimmed(line.substr(0, equals));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_name_char)) return std::nullopt;
    if (lower_ascii(key) != "name") continue;
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                 "0123456789._-") != std::string_view::npos)
      return std::nullopt;
    name = std::string(value);
    ++given;
  }
  return name;
}

}  // namespace

std::optional<std::string> name_from_files(const std::filesystem::path& repo) {
  std::size_t given = 0;
  return read_name(repo, given);
}

std::optional<std::string> sole_name_from_files(const std::filesystem::path& repo) {
  std::size_t given = 0;
  std::optional<std::string> name = read_name(repo, given);
  if (given != 1) return std::nullopt;
  return name;
}

}  // namespace trevik::zoekt
