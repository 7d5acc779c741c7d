/*
 * Decides whether a file is chunked and under which language. The path's suffix gives the
 * language, and a result of "c" is then refined from a captured value or the text. Refusals are
 * short reason strings such as "too-large:" plus the size, and nullopt means the file passes. Size
 * and content are checked by separate functions, and include prefixes override only the content
 * check, which looks for generated-code banners before overlong lines.
 */
#include "chunker/admission.hpp"

#include <algorithm>
#include <cstring>

#include "chunker/chunker_internal.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"

namespace trevik::chunker {

namespace detail {

// Looks only at the last path component: "a.b/x.tar.gz" gives ".gz", while ".bashrc", "name." and
// a name without a dot give nothing.
std::optional<std::string_view> suffix_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot);
}

bool force_included(std::string_view rel_path, const std::vector<std::string>& include_prefixes) {
  for (const std::string& prefix : include_prefixes) {
    if (rel_path == prefix) return true;
    std::string_view dir = prefix;
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    // The slash after the prefix is required, so "src" or "src/" takes in "src/a.c" but not
    // "srcs/a.c".
    if (rel_path.size() > dir.size() && rel_path.starts_with(dir) && rel_path[dir.size()] == '/') {
      return true;
    }
  }
  return false;
}

std::size_t leading_comment_end(std::string_view head, std::string_view language) {
  const bool hash_comments = language.empty() || language == "python" || language == "ruby" ||
                             language == "bash" || language == "php";
  const bool slash_comments = language != "python" && language != "ruby" && language != "bash";
  const bool dash_comments = language.empty() || language == "sql";
  const auto at = [&](std::size_t pos, std::string_view token) {
    return head.substr(pos).starts_with(token);
  };
  const auto line_end = [&](std::size_t pos) { return std::min(head.find('\n', pos), head.size()); };
  std::size_t pos = 0;
  for (;;) {
    while (pos < head.size() && std::string_view(" \t\r\n\f\v").find(head[pos]) != std::string_view::npos)
      ++pos;
    if (pos == head.size()) return pos;
    const bool line_start = pos == 0 || head[pos - 1] == '\n';
    if ((hash_comments && at(pos, "#")) || (pos == 0 && at(pos, "#!")) || (slash_comments && at(pos, "//")) ||
        (dash_comments && at(pos, "--"))) {
      pos = line_end(pos);
    } else if (slash_comments && at(pos, "/*")) {
      const std::size_t close = head.find("*/", pos + 2);
      // The caller may have cut the head inside this comment, so an unclosed one runs to the end.
      if (close == std::string_view::npos) return head.size();
      pos = close + 2;
    } else if (language == "ruby" && line_start && at(pos, "=begin")) {
      const std::size_t close = head.find("\n=end", pos);
      if (close == std::string_view::npos) return head.size();
      pos = line_end(close + 1);
    } else if (language == "php" && pos == 0 && at(pos, "<?php")) {
      pos += 5;
    } else {
      return pos;
    }
  }
}

}  // namespace detail

std::optional<std::string> language_for(std::string_view path) {
  const auto suffix = detail::suffix_of(path);
  if (!suffix) return std::nullopt;
  for (const auto& [s, language] : LANGUAGES) {
    if (s == *suffix) return std::string(language);
  }
  return std::nullopt;
}

std::optional<std::string> chunk_language(std::string_view rel_path, std::string_view text,
                                          const syntax::SourceLanguages& beside,
                                          const std::optional<std::string>& captured) {
  std::optional<std::string> language = language_for(rel_path);
  if (!language || *language != "c") return language;
  // Reached only when the suffix says "c"; a captured value other than "c" or "cpp" is ignored.
  if (captured == "c" || captured == "cpp") return captured;
  return syntax::source_language(rel_path, *language, text, beside);
}

bool force_included(std::string_view rel_path, const std::vector<std::string>& include_prefixes) {
  return detail::force_included(rel_path, include_prefixes);
}

std::string hash_file(std::string_view data) { return common::sha256_hex(data); }

std::optional<std::string> oversized_file_reason(std::int64_t size_bytes) {
  if (size_bytes > MAX_FILE_BYTES) return "too-large:" + std::to_string(size_bytes);
  return std::nullopt;
}

std::optional<std::string> skip_reason(std::string_view rel_path, std::string_view source,
                                       const std::vector<std::string>& include_prefixes) {
  if (detail::force_included(rel_path, include_prefixes)) return std::nullopt;
  // The scan limit counts code points, so it is turned into a byte offset that does not split a
  // multi-byte character.
  const std::string_view scanned =
      source.substr(0, detail::advance_code_points(source, 0, BANNER_SCAN_CHARS));
  // Code after the leading comments is left out, so a marker in a string literal there does not
  // refuse the file.
  const std::string head = common::lower(
      scanned.substr(0, detail::leading_comment_end(scanned, language_for(rel_path).value_or(""))));
  for (const std::string_view marker : GENERATED_BANNERS) {
    if (head.find(marker) != std::string::npos) return "banner:" + std::string(marker);
  }
  // Every line lies within a run of bytes between line feeds: when no such
  // run is longer than the limit, no line is either. A run from `pos` is
  // short when the limit's worth of bytes after it holds a feed; the runs
  // before the last feed there are shorter still, so the check goes on from
  // it, a window of the limit's length at a time rather than a line at a
  // time.
  bool short_runs = true;
  for (std::size_t pos = 0; short_runs && source.size() - pos > MAX_LINE_CHARS;) {
    // The loop condition leaves at least MAX_LINE_CHARS + 1 bytes from pos, which keeps the search
    // in bounds. With a limit of 10 and pos 0, a feed at offset 10 ends a run of 10 bytes, which
    // passes, and pos moves to 11.
    const void* feed = ::memrchr(source.data() + pos, '\n', MAX_LINE_CHARS + 1);
    short_runs = feed != nullptr;
    if (short_runs) pos = static_cast<std::size_t>(static_cast<const char*>(feed) - source.data()) + 1;
  }
  if (short_runs) return std::nullopt;
  // A long run of bytes may still be a short line of multi-byte characters, so lines are measured
  // again in code points.
  for (const std::string& line : common::splitlines(source)) {
    // Bytes bound code points from above: short lines need no count.
    if (line.size() <= MAX_LINE_CHARS) continue;
    const std::size_t length = common::count_code_points(line);
    if (length > MAX_LINE_CHARS) return "long-line:" + std::to_string(length);
  }
  return std::nullopt;
}

}  // namespace trevik::chunker
