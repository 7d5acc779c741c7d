#include "common/git_index.hpp"

#include <limits>

namespace trevik::common {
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

}  // namespace

std::optional<std::vector<GitIndexEntry>> parse_git_index(std::string_view body, std::size_t id_bytes) {
  constexpr std::size_t HEADER = 12;
  if (body.size() < HEADER || !body.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = big_endian32(body, 4), count = big_endian32(body, 8);
  if (version < 2 || version > 4) return std::nullopt;
  // Each entry: ten 32-bit stat and mode fields, the object id, 16 bits of
  // flags (then 16 more when the extended flag is set), then the path.
  constexpr std::size_t MODE_AT = 24, ID_AT = 40;
  const std::size_t flags_at = ID_AT + id_bytes, fixed = flags_at + 2;
  constexpr std::uint16_t EXTENDED = 0x4000, NAME_MASK = 0x0fff;
  constexpr std::uint16_t SKIP_WORKTREE = 0x4000, INTENT_TO_ADD = 0x2000;
  std::vector<GitIndexEntry> out;
  out.reserve(std::min<std::size_t>(count, body.size() / fixed));
  std::size_t at = HEADER;
  std::string previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < fixed) return std::nullopt;
    const std::uint32_t mode = big_endian32(body, at + MODE_AT);
    const std::uint16_t flags = big_endian16(body, at + flags_at);
    const std::uint32_t type = mode & 0170000;
    if (type != 0100000 && type != 0120000 && type != 0160000) return std::nullopt;
    std::size_t name_at = at + fixed;
    bool intent_to_add = false;
    if (flags & EXTENDED) {
      if (version < 3 || body.size() - name_at < 2) return std::nullopt;
      const std::uint16_t extended = big_endian16(body, name_at);
      if ((extended & ~(SKIP_WORKTREE | INTENT_TO_ADD)) != 0) return std::nullopt;
      intent_to_add = (extended & INTENT_TO_ADD) != 0;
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
    }
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    if (version == 4) previous = name;
    out.push_back({mode, (flags >> 12) & 3, intent_to_add, body.substr(at + ID_AT, id_bytes), std::move(name)});
    at = next;
  }
  // Extensions: a four-byte signature and a 32-bit size.
  while (at < body.size()) {
    if (body.size() - at < 8 || body[at] < 'A' || body[at] > 'Z') return std::nullopt;
    const std::size_t size = big_endian32(body, at + 4);
    if (body.size() - at - 8 < size) return std::nullopt;
    at += 8 + size;
  }
  return out;
}

}  // namespace trevik::common
