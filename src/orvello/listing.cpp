#include "orvello/listing_internal.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/git_modes.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/capture.hpp"
#include "orvello/schema_internal.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello {

std::vector<IndexEntry> parse_index_listing(std::string_view listing) {
  std::vector<IndexEntry> entries;
  // One record per git index entry, of about 60 bytes of header and path.
  entries.reserve(listing.size() / 64);
  while (!listing.empty()) {
    const std::size_t nul = listing.find('\0');
    const std::string_view piece = listing.substr(0, nul);
    listing.remove_prefix(nul == std::string_view::npos ? listing.size() : nul + 1);
    const std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    // Header: "<mode> <object> <stage>", fields split at single spaces.
    const std::string_view header = piece.substr(0, tab);
    const std::size_t first = header.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : header.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos || second == first + 1 ||
        second + 2 != header.size() || header[second + 1] < '0' || header[second + 1] > '3')
      continue;
    entries.push_back(
        {std::string(header.substr(0, first)), header[second + 1] - '0', std::string(piece.substr(tab + 1))});
  }
  return entries;
}

namespace {

std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint16_t big_endian16(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// The number of bytes a format-4 entry takes from the end of the path before
// it, in git's variable-length encoding (each continuation adds one before
// the shift); none when it runs past `bytes` or overflows.
std::optional<std::size_t> strip_length(std::string_view bytes, std::size_t& at) {
  std::size_t value = 0;
  for (bool first = true;; first = false) {
    if (at >= bytes.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(bytes[at++]);
    if (!first) {
      if (value > (std::numeric_limits<std::size_t>::max() >> 7) - 1) return std::nullopt;
      value = ((value + 1) << 7) | (c & 0x7f);
    } else {
      value = c & 0x7f;
    }
    if ((c & 0x80) == 0) return value;
  }
}

// The mode text git gives `mode`: octal, at least six digits.
std::string mode_text(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%06o", mode);
  return text;
}

}  // namespace

std::optional<IndexFile> read_index_file(const std::filesystem::path& path) {
  std::string bytes;
  struct stat before {}, after {};
  if (common::read_file(path, bytes, {.regular_only = true, .stat_before = &before, .stat_after = &after}) != 0 ||
      common::file_stat_of(before) != common::file_stat_of(after))
    return std::nullopt;
  constexpr std::size_t HEADER = 12, HASH = 20;
  if (bytes.size() < HEADER + HASH || !bytes.starts_with("DIRC")) return std::nullopt;
  const std::string_view body(bytes.data(), bytes.size() - HASH);
  IndexFile out{.entries = {}, .checksum = bytes.substr(body.size())};
  // A file written without its hash (all zeros) is not checked by git either.
  if (out.checksum.find_first_not_of('\0') == std::string::npos || common::sha1_bytes(body) != out.checksum)
    return std::nullopt;
  const std::uint32_t version = big_endian32(body, 4), count = big_endian32(body, 8);
  if (version < 2 || version > 4) return std::nullopt;
  // Each entry: ten 32-bit stat and mode fields, the object id, 16 bits of
  // flags (then 16 more when the extended flag is set), then the path.
  constexpr std::size_t MODE_AT = 24, FLAGS_AT = 60, FIXED = 62;
  constexpr std::uint16_t EXTENDED = 0x4000, NAME_MASK = 0x0fff;
  constexpr std::uint16_t KNOWN_EXTENDED = 0x4000 | 0x2000;  // skip-worktree, intent-to-add
  out.entries.reserve(std::min<std::size_t>(count, body.size() / FIXED));
  std::size_t at = HEADER;
  std::string previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < FIXED) return std::nullopt;
    const std::uint32_t mode = big_endian32(body, at + MODE_AT);
    const std::uint16_t flags = big_endian16(body, at + FLAGS_AT);
    const std::uint32_t type = mode & 0170000;
    if (type != 0100000 && type != 0120000 && type != 0160000) return std::nullopt;
    std::size_t name_at = at + FIXED;
    if (flags & EXTENDED) {
      if (version < 3 || body.size() - name_at < 2 || (big_endian16(body, name_at) & ~KNOWN_EXTENDED) != 0)
        return std::nullopt;
      name_at += 2;
    }
    const std::size_t declared = flags & NAME_MASK;
    std::string name;
    std::size_t next = 0;
    if (version == 4) {
      const std::optional<std::size_t> strip = strip_length(body, name_at);
      if (!strip || *strip > previous.size()) return std::nullopt;
      const std::size_t nul = body.find('\0', name_at);
      if (nul == std::string_view::npos) return std::nullopt;
      name = previous.substr(0, previous.size() - *strip);
      name.append(body.substr(name_at, nul - name_at));
      if (declared != NAME_MASK && name.size() != declared) return std::nullopt;
      next = nul + 1;
    } else {
      std::size_t length = declared;
      if (length == NAME_MASK) {
        const std::size_t nul = body.find('\0', name_at);
        if (nul == std::string_view::npos) return std::nullopt;
        length = nul - name_at;
      }
      // The entry is padded with 1 to 8 NUL bytes to a multiple of 8.
      next = at + ((name_at - at + length + 8) & ~std::size_t{7});
      if (next > body.size() || body[name_at + length] != '\0') return std::nullopt;
      name.assign(body.substr(name_at, length));
      if (name.find('\0') != std::string::npos) return std::nullopt;
    }
    if (name.empty()) return std::nullopt;
    out.entries.push_back({mode_text(mode), (flags >> 12) & 3, name});
    if (version == 4) previous = std::move(name);
    at = next;
  }
  // Extensions: a four-byte signature and a 32-bit size. One whose signature
  // does not start with a capital letter must be understood to read the file.
  while (at < body.size()) {
    if (body.size() - at < 8 || body[at] < 'A' || body[at] > 'Z') return std::nullopt;
    const std::size_t size = big_endian32(body, at + 4);
    if (body.size() - at - 8 < size) return std::nullopt;
    at += 8 + size;
  }
  return out;
}

}  // namespace trevik::orvello

namespace trevik::orvello::detail {

namespace fs = std::filesystem;

std::vector<TrackedEntry> list_tracked_stage0(const fs::path& repo_path) {
  auto result = common::run_process({"git", "-C", repo_path.string(), "ls-files", "--stage", "-z"});
  if (result.returncode != 0) {
    throw SourceCaptureError(repo_path.string() + " is not a git repository (git ls-files --stage: " +
                             common::strip(common::decode_utf8_replace(result.stderr_data)) + ")");
  }
  return stage0_entries(parse_index_listing(result.stdout_data));
}

std::vector<TrackedEntry> stage0_entries(const std::vector<IndexEntry>& index) {
  std::vector<TrackedEntry> entries;
  entries.reserve(index.size());
  for (const IndexEntry& entry : index) {
    if (entry.stage == 0) entries.push_back({entry.mode, entry.path});
  }
  return entries;
}

bool is_ignored_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (configuration::IGNORED_DIRS.contains(component)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Classification classify(std::string_view mode, std::string_view path) {
  if (mode == common::GITLINK_MODE) return {false, "submodule", std::nullopt};
  if (mode == common::SYMLINK_MODE) return {false, "symlink", std::nullopt};
  if (is_ignored_path(path)) return {false, "ignored directory", std::nullopt};
  return {true, std::nullopt, syntax::language_for_path(path)};
}

namespace {

// Absolute, symbolic links followed, "." and ".." applied; components that do
// not exist stay as written. A link is followed even when its target does not
// exist, so a dangling link to a place outside still resolves to that place.
// Raises SourceCaptureError when a relative path meets a working directory
// that is gone.
fs::path resolve(const fs::path& p) {
  std::error_code absolute_error;
  const fs::path absolute = fs::absolute(p, absolute_error);
  if (absolute_error) {
    throw SourceCaptureError("cannot resolve " + common::repr(p.string()),
                             std::make_exception_ptr(common::os_error(absolute_error.value(), p)));
  }
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> pending(relative.begin(), relative.end());
  fs::path out = absolute.root_path();
  int links_followed = 0;
  while (!pending.empty()) {
    const fs::path component = std::move(pending.front());
    pending.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / component;
    std::error_code ec;
    // A chain of more links than the kernel follows is a loop: keep it as written.
    if (links_followed < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links_followed;
        if (target.is_absolute()) out = target.root_path();
        const fs::path inner = target.relative_path();
        pending.insert(pending.begin(), inner.begin(), inner.end());
        continue;
      }
    }
    out = std::move(next);
  }
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace

fs::path resolve_safe(const fs::path& repo_path, std::string_view rel_path) {
  return SafeResolver(repo_path).resolve(rel_path);
}

SafeResolver::SafeResolver(fs::path repo_path)
    : repo_path_(std::move(repo_path)), root_(detail::resolve(repo_path_)) {}

fs::path SafeResolver::resolve(std::string_view rel_path) {
  fs::path joined = repo_path_ / fs::path(std::string(rel_path));
  const std::size_t slash = rel_path.rfind('/');
  const std::string directory(slash == std::string_view::npos ? std::string_view()
                                                              : rel_path.substr(0, slash));
  auto found = within_.find(directory);
  if (found == within_.end()) {
    found = within_.emplace(directory, is_within(detail::resolve(joined.parent_path()), root_)).first;
  }
  if (!found->second) {
    throw SourceCaptureError("tracked path escapes repository: " + common::repr(rel_path));
  }
  return joined;
}

}  // namespace trevik::orvello::detail
