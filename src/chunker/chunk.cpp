#include "chunker/chunk.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "chunker/chunker_internal.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "syntax/records.hpp"
#include "syntax/runtime_children.h"

namespace trevik::chunker {

namespace detail {

namespace {

// Code points of valid UTF-8 text (all text inside the chunker is): every
// byte that is not a continuation byte (10xxxxxx) starts one. Eight bytes
// are counted at a time: a byte's top bit set and the next bit clear marks a
// continuation byte, and the marks, moved to each byte's lowest bit, are
// summed by one multiplication (a popcount is a library call in a build for
// the baseline instruction set).
std::size_t code_points(std::string_view text) {
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080ULL;
  constexpr std::uint64_t LOW_BYTES = 0x0101010101010101ULL;
  std::size_t n = 0;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t continuations = (word & ~(word << 1) & TOP_BITS) >> 7;
    n += 8 - static_cast<std::size_t>((continuations * LOW_BYTES) >> 56);
  }
  for (; pos < text.size(); ++pos) n += (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
  return n;
}

// Whether the bytes are valid UTF-8; an ASCII run is checked a word at a time.
bool valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos == bytes.size() || common::is_valid_utf8(bytes.substr(pos));
}

std::int64_t start_line_of(const syntax::Node& node) {
  return static_cast<std::int64_t>(node.start_point().row) + 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes start..end of `raw`, which is valid UTF-8, with syntax::slice_text's
// clamping. A slice whose ends fall on code point boundaries is valid as it
// is: it is the view of those bytes, read without decoding them again or
// copying them (a class that is split into its methods was copied whole
// only to be measured). One that cuts a sequence goes through
// syntax::slice_text, which rejects it, into `held`.
std::string_view slice_view(std::string_view raw, std::uint32_t start, std::uint32_t end, std::string& held) {
  const std::size_t from = start;
  const std::size_t to = std::min<std::size_t>(end, raw.size());
  if (from >= to) return {};
  if (is_continuation(raw[from]) || (to < raw.size() && is_continuation(raw[to]))) {
    held = syntax::slice_text(raw, start, end);
    return held;
  }
  return raw.substr(from, to - from);
}

// The byte where a definition's text begins: the start of its line when
// only blanks stand before `start` on it, so that the first line keeps the
// indentation the lines below it are written against; else `start`.
std::uint32_t line_start_before(std::string_view raw, std::uint32_t start) {
  std::size_t from = std::min<std::size_t>(start, raw.size());
  while (from > 0 && (raw[from - 1] == ' ' || raw[from - 1] == '\t')) --from;
  return from == 0 || raw[from - 1] == '\n' ? static_cast<std::uint32_t>(from) : start;
}

// The byte where a definition's text ends: the end of its last line (before
// a carriage return that ends it) when what follows the definition on that
// line is comments and text without a word ("};", "}});", "// never
// forked"), so that the chunk holds the whole of the last line its range
// claims, where those words were in no chunk at all; else `end`. Code after
// it on the line (another definition or statement) stays out, and so do
// trailing blanks. Comments are "#" in python, "//" and "/* */" elsewhere.
std::uint32_t line_end_after(std::string_view raw, std::uint32_t end, std::string_view language) {
  const std::size_t from = std::min<std::size_t>(end, raw.size());
  if (from == 0 || raw[from - 1] == '\n') return end;
  std::size_t stop = raw.find('\n', from);
  if (stop == std::string_view::npos) stop = raw.size();
  if (stop > from && raw[stop - 1] == '\r') --stop;
  const std::string_view rest = raw.substr(from, stop - from);
  const bool hash_comments = language == "python";
  bool kept = false;  // whether the rest holds anything but blanks
  for (std::size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    kept = true;
    if (hash_comments ? c == '#' : rest.substr(i, 2) == "//") break;
    if (!hash_comments && rest.substr(i, 2) == "/*") {
      const std::size_t close = rest.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '$' || u >= 0x80 || c == '"' || c == '\'' || c == '`') return end;
    ++i;
  }
  return kept ? static_cast<std::uint32_t>(stop) : end;
}

// Window chunks of a text, numbered from its first line. The text is cut
// into FileRows' lines, at line feeds alone, as the file's lines are numbered
// by tree-sitter, zoekt, git and editors: a form feed, a vertical tab, a lone
// carriage return or U+2028 stays inside its line, where counting it as a
// boundary numbered every later window of the file a line further down than
// the text it holds (glibc's sources put a form feed between sections).
void append_windows(std::vector<Chunk>& out, std::string_view text, std::int64_t first_line,
                    std::string_view rel_path, std::string_view language, std::string_view file_hash,
                    const std::optional<std::string>& symbol, const std::optional<std::string>& parent) {
  const FileRows rows(text);
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(rows.count()));
  for (std::int64_t line = 1; line <= rows.count(); ++line) lines.push_back(rows.row(line));
  for (Window& w : window_lines(lines, first_line)) {
    out.push_back(make_piece(rel_path, language, file_hash, std::move(w.text), w.first_line, w.last_line,
                             symbol, parent));
  }
}

const NodeTypes& def_node_types(std::string_view language) {
  const auto found = DEF_NODE_TYPES.find(language);
  if (found == DEF_NODE_TYPES.end()) {
    throw common::ValueError("no definition node types for language " + common::repr(language));
  }
  return found->second;
}

bool is_comment(std::string_view type) { return type.find("comment") != std::string_view::npos; }

// A block comment opened by "/**" (not the empty "/**/"): the doc comment
// of Java, JavaScript, TypeScript, Kotlin and Swift.
bool is_doc_comment(std::string_view raw, const syntax::Node& comment) {
  const std::size_t start = comment.start_byte();
  return start < raw.size() && raw.substr(start, 3) == "/**" && raw.substr(start, 4) != "/**/";
}

bool is_blank_text(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Text without a word in it: closing braces and brackets, semicolons.
bool is_scrap(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '$' || u >= 0x80) return false;
  }
  return true;
}

bool is_named_definition_wrapper(std::string_view type) {
  const bool definition = type.ends_with("_definition") || type.ends_with("_declaration");
  return definition && (CLASS_NODE_TYPES.contains(type) || type.find("function") != std::string_view::npos ||
                        type.find("method") != std::string_view::npos);
}

// The chunks in order of their first lines, chunks of one first line in the
// order they came: those from `gaps` on (the windows of the gaps between
// definitions, cut in line order) merged into the definitions' ones before
// them, which mostly come in order too; a run out of order is sorted.
void order_by_first_line(std::vector<Chunk>& chunks, std::size_t gaps) {
  const auto earlier = [](const Chunk& a, const Chunk& b) { return a.start_line < b.start_line; };
  const auto middle = chunks.begin() + static_cast<std::ptrdiff_t>(gaps);
  if (std::is_sorted(chunks.begin(), middle, earlier) && std::is_sorted(middle, chunks.end(), earlier)) {
    std::inplace_merge(chunks.begin(), middle, chunks.end(), earlier);
  } else {
    std::stable_sort(chunks.begin(), chunks.end(), earlier);
  }
}

// Moves `more` to the end of `chunks`: the list itself when `chunks` is
// still empty (a file of one large class), so that its chunks, each some
// strings wide, are not moved one by one into a list grown step by step.
void append_chunks(std::vector<Chunk>& chunks, std::vector<Chunk>&& more) {
  if (chunks.empty()) {
    chunks = std::move(more);
    return;
  }
  chunks.insert(chunks.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::vector<std::uint8_t> symbol_table(const TSLanguage* language, const NodeTypes& types) {
  std::vector<std::uint8_t> table(ts_language_symbol_count(language), 0);
  for (TSSymbol symbol = 0; symbol < table.size(); ++symbol) {
    const char* name = ts_language_symbol_name(language, symbol);
    table[symbol] = name != nullptr && types.contains(std::string_view(name));
  }
  return table;
}

// Found by the runtime in one pass over the subtree, or, when that runs out
// of memory, by walk().
std::vector<syntax::Node> descendants_of(const syntax::Node& node, const std::vector<std::uint8_t>& wanted) {
  std::vector<syntax::Node> out;
  auto found = [](TSNode n, void* context) { static_cast<std::vector<syntax::Node>*>(context)->emplace_back(n); };
  if (trevik_ts_node_descendants_of(node.raw(), wanted.data(), static_cast<std::uint32_t>(wanted.size()), found,
                                    &out)) {
    return out;
  }
  out.clear();
  walk(node, [&](const syntax::Node& n) {
    const TSSymbol symbol = ts_node_symbol(n.raw());
    if (symbol < wanted.size() && wanted[symbol]) out.push_back(n);
  });
  return out;
}

std::size_t advance_code_points(std::string_view text, std::size_t pos, std::size_t count) {
  while (pos < text.size() && count > 0) {
    // A run of ASCII bytes, a code point each, is passed without decoding.
    const std::size_t run_end = std::min(text.size(), pos + count);
    const std::size_t from = pos;
    while (pos < run_end && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    count -= pos - from;
    if (pos == run_end) break;
    pos += common::code_point_at(text, pos).length;
    --count;
  }
  return pos;
}

std::int64_t tokens(std::string_view text) { return static_cast<std::int64_t>(code_points(text) / 4); }

Chunk make_piece(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent) {
  return Chunk{
      .file_path = std::string(rel_path),
      .start_line = start_line,
      .end_line = end_line,
      .content = std::move(content),
      .symbol_name = std::move(symbol),
      .content_hash = {},
      .file_hash = std::string(file_hash),
      .language = std::string(language),
      .parent_name = std::move(parent),
  };
}

Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent) {
  Chunk chunk = make_piece(rel_path, language, file_hash, std::move(content), start_line, end_line,
                           std::move(symbol), std::move(parent));
  chunk.content_hash = common::sha256_hex(chunk.content);
  return chunk;
}

std::string chunk_header(std::string_view rel_path, const Chunk& chunk) {
  std::string header = "# file: ";
  header += rel_path;
  if (chunk.parent_name && !chunk.parent_name->empty()) {
    header += "\n# in class: ";
    header += *chunk.parent_name;
  }
  return header;
}

std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path) {
  return apply_headers(std::vector<Chunk>(chunks), rel_path);
}

std::vector<Chunk> apply_headers(std::vector<Chunk>&& chunks, std::string_view rel_path) {
  // Each chunk is headed where it stands: only its text is made again.
  for (Chunk& c : chunks) {
    std::string text = chunk_header(rel_path, c);
    text.reserve(text.size() + 2 + c.content.size());
    text += "\n\n";
    text += c.content;
    c.content = std::move(text);
    c.content_hash = common::sha256_hex(c.content);
    if (c.file_path != rel_path) c.file_path = rel_path;
  }
  return std::move(chunks);
}

std::vector<Window> window_lines(const std::vector<std::string_view>& lines, std::int64_t base_line) {
  struct Piece {
    std::string_view text;
    std::size_t size;  // code points + 1 for the joining line feed
    std::int64_t line;
  };
  std::vector<Piece> pieces;
  pieces.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    const std::int64_t number = base_line + static_cast<std::int64_t>(k);
    const std::size_t length = code_points(line);
    if (length + 1 <= WINDOW_CHARS) {
      pieces.push_back({line, length + 1, number});
      continue;
    }
    std::size_t pos = 0;
    for (std::size_t left = length; left > 0;) {
      const std::size_t take = std::min(left, WINDOW_CHARS);
      const std::size_t end = advance_code_points(line, pos, take);
      pieces.push_back({line.substr(pos, end - pos), take + 1, number});
      pos = end;
      left -= take;
    }
  }

  std::vector<Window> windows;
  std::size_t i = 0;
  while (i < pieces.size()) {
    std::size_t j = i;
    std::size_t size = 0;
    while (j < pieces.size()) {
      if (size > 0 && size + pieces[j].size > WINDOW_CHARS) break;
      size += pieces[j].size;
      ++j;
      if (size >= WINDOW_CHARS) break;
    }
    Window w;
    w.text.reserve(size);
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) w.text += '\n';
      w.text += pieces[k].text;
    }
    w.first_line = pieces[i].line;
    w.last_line = pieces[j - 1].line;
    windows.push_back(std::move(w));
    if (j == pieces.size()) break;
    // The next window repeats the shortest run of final pieces worth the
    // overlap, never the first piece: it always starts at least one later.
    std::size_t b = j;
    std::size_t overlap = 0;
    while (b > i + 1 && overlap < OVERLAP_CHARS) {
      --b;
      overlap += pieces[b].size;
    }
    i = b;
  }
  return windows;
}

std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language,
                                 std::string_view file_hash, std::string_view source) {
  std::vector<Chunk> chunks;
  append_windows(chunks, source, 1, rel_path, language, file_hash, std::nullopt, std::nullopt);
  return chunks;
}

std::vector<Chunk> split_oversized_def(std::string_view text, std::int64_t first_line,
                                       const std::optional<std::string>& symbol, std::string_view rel_path,
                                       std::string_view language, std::string_view file_hash) {
  std::vector<Chunk> chunks;
  append_windows(chunks, text, first_line, rel_path, language, file_hash, symbol, std::nullopt);
  return chunks;
}

FileRows::FileRows(std::string_view text) : text_(text) {
  // Each line is found once: a carriage return before its feed is white
  // space to is_blank_text() as well, so the line with it reads as row()'s.
  nonblank_upto_.push_back(0);
  for (std::size_t pos = 0; pos < text.size();) {
    starts_.push_back(pos);
    std::size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) feed = text.size();
    nonblank_upto_.push_back(nonblank_upto_.back() + (is_blank_text(text.substr(pos, feed - pos)) ? 0 : 1));
    pos = feed + 1;
  }
}

std::string_view FileRows::row(std::int64_t line) const {
  const std::size_t start = starts_[static_cast<std::size_t>(line - 1)];
  const std::size_t feed = text_.find('\n', start);
  std::string_view text =
      text_.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
  if (feed != std::string_view::npos && text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

bool FileRows::blank(std::int64_t line) const { return is_blank_text(row(line)); }

bool FileRows::blank_between(std::int64_t after, std::int64_t before) const {
  const std::int64_t from = std::clamp<std::int64_t>(after, 0, count());
  const std::int64_t to = std::clamp<std::int64_t>(before - 1, 0, count());
  return to <= from ||
         nonblank_upto_[static_cast<std::size_t>(to)] == nonblank_upto_[static_cast<std::size_t>(from)];
}

void cover_gaps(std::vector<Chunk>& out, const FileRows& rows, std::int64_t first, std::int64_t last,
                std::vector<std::pair<std::int64_t, std::int64_t>> covered,
                const std::optional<std::string>& symbol, const std::optional<std::string>& parent,
                std::string_view rel_path, std::string_view language, std::string_view file_hash) {
  last = std::min(last, rows.count());
  std::sort(covered.begin(), covered.end());
  const auto emit = [&](std::int64_t from, std::int64_t to) {
    while (from <= to && rows.blank(from)) ++from;
    while (to >= from && rows.blank(to)) --to;
    if (from > to) return;
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(to - from + 1));
    for (std::int64_t line = from; line <= to; ++line) lines.push_back(rows.row(line));
    for (Window& w : window_lines(lines, from)) {
      out.push_back(make_piece(rel_path, language, file_hash, std::move(w.text), w.first_line, w.last_line,
                               symbol, parent));
    }
  };
  std::int64_t next = first;  // first line not yet known to be covered
  for (const auto& [start, end] : covered) {
    if (start > next) emit(next, std::min(start - 1, last));
    next = std::max(next, end + 1);
    if (next > last) return;
  }
  emit(next, last);
}

syntax::Node leading_node(const syntax::Node& parent, const std::vector<syntax::Node>& siblings,
                          std::size_t index, std::string_view raw) {
  const bool decorators_beside = parent.type() != "decorated_definition";
  std::size_t first = index;
  while (first > 0) {
    const syntax::Node& candidate = siblings[first - 1];
    const std::string_view type = candidate.type();
    const bool comment = is_comment(type);
    if (!comment && !(decorators_beside && type == "decorator")) break;
    // A blank line between them ends the run, unless the comment is the doc
    // comment of the definition itself.
    if (candidate.end_point().row + 1 < siblings[first].start_point().row &&
        !(first == index && comment && is_doc_comment(raw, candidate))) {
      break;
    }
    // A comment after code on its own line belongs to that code.
    if (comment && first > 1 && siblings[first - 2].end_point().row == candidate.start_point().row) break;
    --first;
  }
  return siblings[first];
}

syntax::Node leading_node(const syntax::Node& node, std::string_view raw) {
  const syntax::Node parent = node.parent();
  if (!parent) return node;
  const std::vector<syntax::Node> siblings = parent.children();
  const auto at = std::find(siblings.begin(), siblings.end(), node);
  return at == siblings.end()
             ? node
             : leading_node(parent, siblings, static_cast<std::size_t>(at - siblings.begin()), raw);
}

std::optional<std::string> node_name(const syntax::Node& node, std::string_view raw) {
  std::vector<syntax::Node> children;
  syntax::Node current = node;
  for (;;) {
    const syntax::Node name = current.child_by_field_name("name");
    if (name) {
      const std::size_t start = std::min<std::size_t>(name.start_byte(), raw.size());
      const std::size_t end = std::min<std::size_t>(name.end_byte(), raw.size());
      return common::decode_utf8_replace(raw.substr(start, end > start ? end - start : 0));
    }
    current.children_into(children);
    syntax::Node next;
    for (const syntax::Node& child : children) {
      if (is_named_definition_wrapper(child.type())) {
        next = child;
        break;
      }
    }
    if (!next) return std::nullopt;
    current = next;
  }
}

std::int64_t end_line(const syntax::Node& node) {
  const TSPoint end = node.end_point();
  return static_cast<std::int64_t>(end.row) + (end.column == 0 ? 0 : 1);
}

std::vector<Chunk> split_class(const syntax::Node& node, std::string_view raw, const FileRows& rows,
                               std::int64_t first, std::int64_t last, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash) {
  // The method symbols of the grammar, worked out once per grammar and
  // language on each thread.
  struct MethodSymbols {
    const TSLanguage* grammar = nullptr;
    std::string language;
    std::vector<std::uint8_t> table;
  };
  thread_local MethodSymbols method_symbols;
  const TSLanguage* grammar = ts_tree_language(node.raw().tree);
  if (method_symbols.grammar != grammar || method_symbols.language != language) {
    NodeTypes method_types;
    for (const std::string& type : def_node_types(language)) {
      if (!CLASS_NODE_TYPES.contains(type)) method_types.insert(type);
    }
    method_symbols = {grammar, std::string(language), symbol_table(grammar, method_types)};
  }
  const std::optional<std::string> class_name = node_name(node, raw);
  const std::vector<syntax::Node> methods = descendants_of(node, method_symbols.table);

  std::vector<Chunk> chunks;
  chunks.reserve(methods.size() + 1);
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;
  if (methods.empty()) {
    std::string held;
    // From the start of the class's span: its doc comment and decorators
    // open its first window, as they open the chunk of a class that fits
    // one, where they were windowed apart (a one-line chunk of the class's
    // doc comment); a declaration wrapped in another ("export interface
    // Options {", "export default class") is windowed with the words before
    // it on its line.
    const std::int64_t from_line = std::min(first, start_line_of(node));
    const std::string_view head = rows.row(from_line);
    const bool in_raw = head.data() >= raw.data() && head.data() <= raw.data() + node.start_byte();
    const auto from = in_raw ? static_cast<std::uint32_t>(head.data() - raw.data())
                             : line_start_before(raw, node.start_byte());
    const std::int64_t text_line = in_raw ? from_line : start_line_of(node);
    const std::string_view text = slice_view(raw, from, line_end_after(raw, node.end_byte(), language), held);
    if (text.empty()) return chunks;
    if (tokens(text) > EFFECTIVE_MAX_TOKENS) {
      append_windows(chunks, text, text_line, rel_path, language, file_hash, class_name, class_name);
    } else {
      chunks.push_back(
          make_piece(rel_path, language, file_hash, std::string(text), text_line, end_line(node), class_name));
    }
    covered.emplace_back(text_line, end_line(node));
  }
  // The members of each parent of a method, read once: finding a node's
  // earlier siblings one by one costs a pass over them each time.
  std::unordered_map<const void*, std::vector<syntax::Node>> members;
  for (std::size_t k = 0; k < methods.size(); ++k) {
    const syntax::Node& m = methods[k];
    const syntax::Node parent = m.parent();
    // A decorated method is chunked whole, its decorators with it; the
    // method it wraps, which the walk finds right after it, is not chunked
    // again on its own, which put each of its lines in two chunks (and, once
    // the chunk of the decorated method had absorbed the method before it,
    // its decorator line at the end of that method's chunk).
    if (k > 0 && methods[k - 1] == parent && parent.type() == "decorated_definition") continue;
    std::optional<std::string> symbol = node_name(m, raw);
    std::vector<syntax::Node>& siblings = members[parent.raw().id];
    if (siblings.empty()) siblings = parent.children();
    const auto at = std::lower_bound(
        siblings.begin(), siblings.end(), m,
        [](const syntax::Node& a, const syntax::Node& b) { return a.start_byte() < b.start_byte(); });
    const auto exact = std::find(at, siblings.end(), m);
    const syntax::Node lead =
        exact == siblings.end()
            ? m
            : leading_node(parent, siblings, static_cast<std::size_t>(exact - siblings.begin()), raw);
    std::string held;
    const std::string_view text =
        slice_view(raw, line_start_before(raw, lead.start_byte()), line_end_after(raw, m.end_byte(), language),
                   held);
    if (text.empty()) continue;
    covered.emplace_back(start_line_of(lead), end_line(m));
    if (tokens(text) > EFFECTIVE_MAX_TOKENS) {
      append_windows(chunks, text, start_line_of(lead), rel_path, language, file_hash, symbol, class_name);
    } else {
      chunks.push_back(make_piece(rel_path, language, file_hash, std::string(text), start_line_of(lead),
                                  end_line(m), std::move(symbol), class_name));
    }
  }
  const std::size_t gaps = chunks.size();
  cover_gaps(chunks, rows, first, last, std::move(covered), class_name, class_name, rel_path, language,
             file_hash);
  order_by_first_line(chunks, gaps);
  return chunks;
}

std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks, const FileRows& rows) {
  return merge_small(std::vector<Chunk>(chunks), rows);
}

std::vector<Chunk> merge_small(std::vector<Chunk>&& chunks, const FileRows& rows) {
  std::vector<Chunk> merged;
  merged.reserve(chunks.size());
  std::size_t last_chars = 0;  // code points of merged.back().content
  for (Chunk& chunk : chunks) {
    const std::size_t chunk_chars = code_points(chunk.content);
    if (!merged.empty()) {
      const Chunk& prev = merged.back();
      // The line feeds that end the earlier chunk's last line and every
      // blank line up to the later chunk's first.
      const std::int64_t feeds = chunk.start_line - prev.end_line;
      if ((static_cast<std::int64_t>(last_chars / 4) < MIN_TOKENS || is_scrap(chunk.content)) && feeds > 0 &&
          rows.blank_between(prev.end_line, chunk.start_line) && prev.parent_name == chunk.parent_name &&
          static_cast<std::int64_t>((last_chars + static_cast<std::size_t>(feeds) + chunk_chars) / 4) <=
              EFFECTIVE_MAX_TOKENS) {
        Chunk earlier = std::move(merged.back());
        merged.pop_back();
        // Scrap lends no name.
        std::optional<std::string> symbol =
            (earlier.symbol_name && !earlier.symbol_name->empty()) || is_scrap(chunk.content)
                ? earlier.symbol_name
                : chunk.symbol_name;
        std::string text = std::move(earlier.content);
        text.append(static_cast<std::size_t>(feeds), '\n');
        text += chunk.content;
        last_chars += static_cast<std::size_t>(feeds) + chunk_chars;
        merged.push_back(make_piece(chunk.file_path, chunk.language, chunk.file_hash, std::move(text),
                                    earlier.start_line, chunk.end_line, std::move(symbol),
                                    std::move(earlier.parent_name)));
        continue;
      }
    }
    merged.push_back(std::move(chunk));
    last_chars = chunk_chars;
  }
  return merged;
}

}  // namespace detail

bool has_definition_rules(std::string_view language) { return detail::DEF_NODE_TYPES.contains(language); }

std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view source, std::string_view file_hash,
                              std::string_view language, const ChunkFileOptions& options) {
  using namespace detail;
  // Text that is not valid UTF-8 is decoded with replacement; a tree handed
  // over for its raw bytes cannot fit the decoded text.
  std::string decoded;
  std::string_view raw = source;
  const syntax::Tree* tree = options.tree;
  if (!valid_utf8(source)) {
    decoded = common::decode_utf8_replace(source);
    raw = decoded;
    tree = nullptr;
  }

  const auto types = DEF_NODE_TYPES.find(language);
  if (types == DEF_NODE_TYPES.end()) {
    return apply_headers(fixed_windows(rel_path, language, file_hash, raw), rel_path);
  }

  // A tree's root spans exactly the bytes it was parsed from. One of another
  // length was made from other bytes (for instance the raw bytes of a file
  // whose text was decoded with replacement): its offsets do not fit this
  // text, so the text is parsed instead.
  if (tree != nullptr && tree->root_node().end_byte() != raw.size()) tree = nullptr;
  std::optional<syntax::Tree> own_tree;
  if (tree == nullptr) {
    std::optional<syntax::ParserPool> own_pool;
    syntax::ParserPool& pool = options.pool != nullptr ? *options.pool : own_pool.emplace();
    try {
      own_tree.emplace(pool.parse(language, raw));
    } catch (const syntax::ParseBudgetError&) {
      // No tree to find definitions in: the file is cut into windows.
      return apply_headers(fixed_windows(rel_path, language, file_hash, raw), rel_path);
    }
    tree = &*own_tree;
  }

  // The definitions among the root's children, a wrapped declaration
  // ("export class C") counted with its wrapper's text.
  struct Definition {
    std::size_t index;    // among the root's children
    syntax::Node target;  // what it defines: decorated and wrapped ones unwrapped
  };
  std::vector<Definition> definitions;
  const std::vector<syntax::Node> top_level = tree->root_node().children();
  for (std::size_t index = 0; index < top_level.size(); ++index) {
    const syntax::Node& child = top_level[index];
    syntax::Node target = child;
    while (WRAPPER_NODE_TYPES.contains(target.type())) {
      syntax::Node inner = target.child_by_field_name("declaration");
      if (!inner) {
        for (const syntax::Node& c : target.children()) {
          if (types->second.contains(c.type()) || WRAPPER_NODE_TYPES.contains(c.type())) inner = c;
        }
      }
      if (!inner) break;
      target = inner;
    }
    if (!types->second.contains(target.type())) continue;
    if (target.type() == "decorated_definition" && target.child_count() > 0) {
      target = target.child(target.child_count() - 1);
    }
    definitions.push_back({index, target});
  }
  if (definitions.empty()) {
    return apply_headers(fixed_windows(rel_path, language, file_hash, raw), rel_path);
  }

  const FileRows rows(raw);
  std::vector<Chunk> chunks;
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;
  for (const Definition& def : definitions) {
    const syntax::Node& node = top_level[def.index];
    const syntax::Node lead = leading_node(tree->root_node(), top_level, def.index, raw);
    std::string held;
    const std::string_view text =
        slice_view(raw, line_start_before(raw, lead.start_byte()),
                   line_end_after(raw, node.end_byte(), language), held);
    if (text.empty()) continue;
    const std::int64_t first = start_line_of(lead);
    const std::int64_t last = end_line(node);
    covered.emplace_back(first, last);
    const std::int64_t size = tokens(text);
    if (CLASS_NODE_TYPES.contains(def.target.type()) && size > EFFECTIVE_MAX_TOKENS) {
      append_chunks(chunks, split_class(def.target, raw, rows, first, last, rel_path, language, file_hash));
    } else if (size > EFFECTIVE_MAX_TOKENS) {
      append_chunks(chunks,
                    split_oversized_def(text, first, node_name(def.target, raw), rel_path, language, file_hash));
    } else {
      chunks.push_back(make_piece(rel_path, language, file_hash, std::string(text), first, last,
                                  node_name(def.target, raw)));
    }
  }
  // The text between and around the definitions: imports, statements,
  // comments, declarations of other kinds.
  const std::size_t gaps = chunks.size();
  cover_gaps(chunks, rows, 1, rows.count(), std::move(covered), std::nullopt, std::nullopt, rel_path,
             language, file_hash);
  detail::order_by_first_line(chunks, gaps);
  return apply_headers(merge_small(std::move(chunks), rows), rel_path);
}

}  // namespace trevik::chunker
