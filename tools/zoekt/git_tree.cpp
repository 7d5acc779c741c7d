/*
 * Answers questions about a git repository from listing text or from the files under ".git", never
 * running git itself. One group splits a NUL-separated listing into records and rebuilds blob
 * lists or the root tree's id from them. The other reads HEAD, the config file, or a loose commit
 * plus the index, and returns nullopt as soon as something falls outside the simple form it
 * understands, so that a caller can ask git instead. No state is kept between calls. Results about
 * trees rest on recomputing object ids with git_object_id and comparing them, not on trusting what
 * was read.
 */
#include "zoekt/git_tree.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/git_index.hpp"

namespace trevik::zoekt {
namespace {

// One record of a -z listing: "<mode> <type> <oid>\t<path>".
struct Record {
  // Views into the listing text, so a record must not outlive that text; listed_blobs copies the
  // fields it keeps.
  std::string_view mode, type, oid, path;
};

std::optional<Record> parse_record(std::string_view text) {
  // The first tab ends the head, so a path may itself hold tabs or spaces. The head must hold
  // exactly two spaces: in "100644 blob <oid>" they sit at 6 and 11, giving a mode of 6
  // characters, a type of 11 - 6 - 1 = 4 and the oid from 12 on.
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
    // A last record without its NUL is still read: end is then npos, text takes all that remains
    // and listing becomes empty, which ends the loop.
    const std::size_t end = listing.find('\0');
    const std::string_view text = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (text.empty()) continue;
    const std::optional<Record> record = parse_record(text);
    // Records before the malformed one have already been passed to `each`, so a caller that needs
    // all or nothing must look at the result.
    if (!record) return false;
    each(*record);
  }
  return true;
}

// Upper-case digits give -1 as well, which keeps ids to the lower-case form that is_commit_id
// accepts.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<TreeEntry> listed_blobs(std::string_view listing) {
  std::vector<TreeEntry> out;
  // Keeps the blobs seen before a malformed record, since the walk's result is not used here.
  for_each_record(listing, [&](const Record& record) {
    if (record.type == "blob") out.push_back({std::string(record.oid), std::string(record.path)});
  });
  return out;
}

std::optional<std::string> listed_root_tree(std::string_view listing, std::size_t digits) {
  // A tree object: "<mode in octal, no leading zero> <name>\0<raw id>" per entry.
  std::string tree;
  // A return inside the lambda ends one record, not the walk, so a bad entry is remembered here
  // and checked once the walk is over.
  bool valid = true;
  const bool read = for_each_record(listing, [&](const Record& record) {
    // Entries in subfolders are covered by the id of their top-level folder, which is why the
    // listing has to show trees for the result to match.
    if (record.path.find('/') != std::string_view::npos) return;
    std::string_view mode = record.mode;
    while (mode.size() > 1 && mode.front() == '0') mode.remove_prefix(1);
    // The length check also keeps record.oid[i + 1] in range below, given that digits is even. A
    // listed mode "040000" has become "40000" by now, the spelling that goes into the hash.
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
      // Two hex digits make one raw byte: "a7" gives 10 << 4 | 7 = 167.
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
    // The prefix's closing "/" keeps "src2/b" out of "src/", while "src/a.cc" becomes "a.cc". A
    // path equal to the prefix is dropped too, as nothing would be left of it.
    if (entry.path.size() <= prefix.size() || !entry.path.starts_with(prefix)) continue;
    entry.path.erase(0, prefix.size());
    // The vector was taken by value, so its entries can be moved out, and the sizes already learnt
    // travel with them.
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The bytes of the regular file at `path` when they did not change while
// they were read.
std::optional<std::string> settled_bytes(const std::filesystem::path& path) {
  std::string bytes;
  // The two stats are taken around the read and compared; a difference means the bytes may mix an
  // old and a new state, so they are discarded.
  struct stat before {}, after {};
  if (common::read_file(path, bytes,
                        {.regular_only = true, .limit = 4096, .stat_before = &before, .stat_after = &after}) != 0 ||
      common::file_stat_of(before) != common::file_stat_of(after))
    return std::nullopt;
  return bytes;
}

// The id in "<id>\n", as git writes a reference.
std::optional<std::string> written_id(std::string_view bytes) {
  // Exactly one newline is removed. An id followed by "\r\n" or a second newline therefore fails
  // is_commit_id.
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
  // Being set is enough, even to an empty value, because these variables can make git look
  // somewhere other than repo / ".git".
  for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  const std::filesystem::path git_dir = repo / ".git";
  struct stat st {};
  // lstat reports a symbolic link as itself, so a linked ".git" does not pass for a directory.
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::optional<std::string> head = settled_bytes(git_dir / "HEAD");
  if (!head) return std::nullopt;
  constexpr std::string_view SYMBOLIC = "ref: ";
  // Without the "ref: " prefix the file must hold the id itself, the detached case.
  if (!head->starts_with(SYMBOLIC)) return written_id(*head);
  std::string_view name = std::string_view(*head).substr(SYMBOLIC.size());
  if (!name.ends_with('\n')) return std::nullopt;
  name.remove_suffix(1);
  // The name becomes a path under git_dir, so ".." and backslashes are refused. The length 3 is
  // given explicitly because the set begins with a NUL, which would otherwise end the literal at
  // once.
  if (!name.starts_with("refs/heads/") || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("\0\n\\", 3)) != std::string_view::npos || name.ends_with('/'))
    return std::nullopt;
  const std::optional<std::string> branch = settled_bytes(git_dir / std::string(name));
  if (!branch) return std::nullopt;
  // A branch file that names another reference is not an id, so it gives nullopt here instead of
  // being followed.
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

// Neither "." nor a space or quote counts, so a header such as [zoekt.x] or [zoekt "x"] is not
// plain to read_name.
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
  // Set before the first return, so the caller reads a defined count on each path.
  given = 0;
  for (const char* variable :
       {"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  const std::filesystem::path git_dir = repo / ".git";
  struct stat st {};
  // The second lstat has to fail: a config.worktree of any kind could override the value found in
  // config.
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat((git_dir / "config.worktree").c_str(), &st) == 0)
    return std::nullopt;
  std::string settings;
  // A plain text search over the whole file, so [include] and [includeIf ...] are caught in any
  // letter case. The word in a comment or value also gives nullopt, which costs no more than
  // asking git.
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
    // Tested before trimming and in all sections, since a continued value could make the next line
    // look like a header or a key.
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
      // Recomputed at each header, so a later section ends the zoekt one and a second [zoekt]
      // resumes it.
      in_zoekt = plain && lower_ascii(section) == "zoekt";
      if (!plain && lower_ascii(line).find("zoekt") != std::string::npos) return std::nullopt;
      continue;
    }
    if (!in_zoekt) continue;
    // "key = value"; a key alone (a boolean) or a value in any other form
    // than plain characters is left to git.
    const std::size_t equals = line.find('=');
    // With no "=", equals is npos and the whole line is the key. Such a line is skipped for other
    // keys and gives nullopt for "name".
    const std::string_view key = trimmed(line.substr(0, equals));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_name_char)) return std::nullopt;
    if (lower_ascii(key) != "name") continue;
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view value = trimmed(line.substr(equals + 1));
    // Quotes, inner spaces and trailing comments all fall outside this set: my-repo_1 is taken,
    // while "my repo" or x # note gives nullopt.
    if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                 "0123456789._-") != std::string_view::npos)
      return std::nullopt;
    // Later lines overwrite earlier ones, so the last wins, while the count lets
    // sole_name_from_files notice the repeat.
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
  // A reading abandoned after one name line also leaves the count at 1, but name is then nullopt,
  // so the result is still none.
  if (given != 1) return std::nullopt;
  return name;
}

}  // namespace trevik::zoekt

namespace trevik::zoekt {
namespace {

// Inflated loose objects are refused past this size: a commit is small.
constexpr std::size_t LOOSE_OBJECT_MAX_BYTES = 16 << 20;

// The content of the object `oid` stored loose in `git_dir`, which must be
// of `type` and hash to `oid`; none for anything else (packed, damaged).
std::optional<std::string> loose_object(const std::filesystem::path& git_dir, const std::string& oid,
                                        std::string_view type) {
  std::string stored;
  // An object lives at objects/<first two digits>/<the rest>. The oid builds a path, so
  // indexed_tree_blobs checks it with is_commit_id first.
  if (common::read_file(git_dir / "objects" / oid.substr(0, 2) / oid.substr(2), stored,
                        {.regular_only = true, .limit = LOOSE_OBJECT_MAX_BYTES}) != 0)
    return std::nullopt;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  std::string object;
  int status = Z_OK;
  // Stops at the stream's end, on an error or at the size cap. Truncated input runs out of
  // progress and yields an error status, so of these only a complete stream passes the
  // Z_STREAM_END test below.
  while (status == Z_OK && object.size() < LOOSE_OBJECT_MAX_BYTES) {
    const std::size_t had = object.size();
    object.resize(had + 64 * 1024);
    stream.next_out = reinterpret_cast<Bytef*>(object.data() + had);
    stream.avail_out = 64 * 1024;
    status = inflate(&stream, Z_NO_FLUSH);
    // Cuts the buffer to what was written: if the first round yields 300 bytes, avail_out is 65236
    // and 65536 - 65236 = 300 remain.
    object.resize(object.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  const std::size_t nul = object.find('\0');
  const std::string header = std::string(type) + " ";
  // The header is "<type> <length>" and a NUL. For "commit 231" the NUL is at 10, so the object
  // must be 242 bytes long: 242 - 10 - 1 = 231.
  if (nul == std::string::npos || !object.starts_with(header) ||
      object.substr(header.size(), nul - header.size()) != std::to_string(object.size() - nul - 1))
    return std::nullopt;
  object.erase(0, nul + 1);
  // The id is computed from type and content, so a match shows the file holds the object its name
  // promises.
  if (common::git_object_id(type, object, oid.size()) != oid) return std::nullopt;
  return object;
}

// Expects an even number of valid lower-case digits, as hex_value's -1 is not checked here;
// tree_id passes ids it has just computed.
std::string raw_of_hex(std::string_view hex) {
  std::string raw(hex.size() / 2, '\0');
  for (std::size_t k = 0; k < raw.size(); ++k)
    raw[k] = static_cast<char>(hex_value(hex[2 * k]) << 4 | hex_value(hex[2 * k + 1]));
  return raw;
}

std::string hex_of_raw(std::string_view raw) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex(raw.size() * 2, '\0');
  for (std::size_t k = 0; k < raw.size(); ++k) {
    hex[2 * k] = DIGITS[static_cast<unsigned char>(raw[k]) >> 4];
    hex[2 * k + 1] = DIGITS[static_cast<unsigned char>(raw[k]) & 15];
  }
  return hex;
}

// The id of the tree that holds entries[begin, end), whose paths all start
// with the `prefix` bytes of the first one's: each entry below a folder
// goes into that folder's tree, in the entries' order (the index's order
// is the trees' order), as git writes trees from an index.
std::string tree_id(const std::vector<common::GitIndexEntry>& entries, std::size_t begin, std::size_t end,
                    std::size_t prefix, std::size_t digits) {
  std::string content;
  // For "a.txt", "src/m.cc", "src/n.cc", "z" the first adds a file entry. At i = 1 the folder is
  // "src/" and j stops at 3, so a call on [1, 3) with prefix 4 yields the id for "40000 src", and
  // the loop goes on at "z".
  for (std::size_t i = begin; i < end;) {
    const std::string_view rest = std::string_view(entries[i].path).substr(prefix);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      char mode[12];
      const auto written = std::to_chars(mode, mode + sizeof mode, entries[i].mode, 8);
      content.append(mode, written.ptr).append(1, ' ').append(rest).append(1, '\0').append(entries[i].object_id);
      ++i;
      continue;
    }
    // The slash stays in the comparison so that "src.c" is not gathered into folder "src".
    const std::string_view folder = rest.substr(0, slash + 1);  // "name/"
    std::size_t j = i + 1;
    while (j < end && std::string_view(entries[j].path).substr(prefix).starts_with(folder)) ++j;
    const std::string sub = tree_id(entries, i, j, prefix + folder.size(), digits);
    content.append("40000 ").append(folder.substr(0, slash)).append(1, '\0').append(raw_of_hex(sub));
    i = j;
  }
  return common::git_object_id("tree", content, digits);
}

}  // namespace

std::optional<std::vector<TreeEntry>> indexed_tree_blobs(const std::filesystem::path& repo,
                                                         const std::string& commit) {
  // These variables can point git to another repository, index or object store, or alter how
  // replacement objects apply.
  for (const char* variable : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE",
                               "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                               "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS"}) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  if (!is_commit_id(commit)) return std::nullopt;
  const std::filesystem::path git_dir = repo / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat((git_dir / "refs" / "replace").c_str(), &st) == 0)
    return std::nullopt;
  // A replacement object may stand for the commit or one of its trees.
  std::string packed;
  // A missing packed-refs file is normal and leaves packed empty; other read errors give nullopt,
  // as replacements could then go unnoticed.
  const int packed_error = common::read_file(git_dir / "packed-refs", packed, {.regular_only = true});
  if ((packed_error != 0 && packed_error != ENOENT) || packed.find("refs/replace/") != std::string::npos)
    return std::nullopt;
  const std::optional<std::string> object = loose_object(git_dir, commit, "commit");
  // The first line must be "tree <id>" with an id as long as the commit's: 5 + 40 + 1 = 46 bytes
  // at least for SHA-1. The size is tested before the newline is indexed.
  if (!object || !object->starts_with("tree ") || object->size() < 5 + commit.size() + 1 ||
      (*object)[5 + commit.size()] != '\n')
    return std::nullopt;
  const std::string tree = object->substr(5, commit.size());
  if (!is_commit_id(tree)) return std::nullopt;
  std::string index;
  const std::size_t id_bytes = commit.size() / 2;
  // The length test keeps the subtraction below from wrapping around when the trailing checksum is
  // cut off.
  if (common::read_file(git_dir / "index", index, {.regular_only = true}) != 0 || index.size() < id_bytes)
    return std::nullopt;
  // The entries a tree written from the index holds: stage 0 alone, as a
  // conflict makes none, and no intent-to-add entry. Their trees' ids are
  // checked against HEAD's below, so the file's checksum need not be.
  std::optional<std::vector<common::GitIndexEntry>> entries =
      common::parse_git_index(std::string_view(index).substr(0, index.size() - id_bytes), id_bytes);
  if (!entries || std::ranges::any_of(*entries, [](const auto& entry) { return entry.stage != 0; }))
    return std::nullopt;
  std::erase_if(*entries, [](const common::GitIndexEntry& entry) { return entry.intent_to_add; });
  // This comparison is what ties the index to the commit: a staged change gives another root id.
  // Intent-to-add entries must be gone by now, or they would be hashed in.
  if (entries->empty() || tree_id(*entries, 0, entries->size(), 0, commit.size()) != tree) return std::nullopt;
  std::vector<TreeEntry> out;
  out.reserve(entries->size());
  for (const common::GitIndexEntry& entry : *entries) {
    // Gitlinks had to take part in the hash but are no blobs, so they are dropped only here, as
    // listed_blobs drops them by type.
    if ((entry.mode & 0170000) != 0160000) out.push_back({hex_of_raw(entry.object_id), entry.path});
  }
  return out;
}

}  // namespace trevik::zoekt
