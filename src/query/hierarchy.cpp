#include "query/hierarchy.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "common/text.hpp"
#include "plinwick/plinwick.hpp"
#include "symbols/symbols.hpp"
#include "query/indexed_source.hpp"
#include "query/occurrences.hpp"

namespace trevik::query::detail {

namespace {

// Ties between ranges of equal span are broken by row id.
constexpr std::string_view INNERMOST_ENCLOSING =
    "SELECT s.symbol, s.display_name, s.kind, r.start_line FROM defn_enclosing_ranges r "
    "JOIN global_symbols s ON s.id = r.symbol_id "
    "WHERE r.document_id = ? AND r.start_line <= ? AND r.end_line >= ? "
    "ORDER BY (r.end_line - r.start_line) ASC, r.id ASC LIMIT 1";
constexpr std::string_view DOCUMENT_PATH = "SELECT relative_path FROM documents WHERE id = ?";
// Definition ranges and overlapping chunks are visited in row-id order.
constexpr std::string_view DEFINITION_RANGES =
    "SELECT r.document_id, r.start_line, r.end_line FROM defn_enclosing_ranges r "
    "JOIN global_symbols s ON s.id = r.symbol_id WHERE s.symbol = ? ORDER BY r.id";
constexpr std::string_view OVERLAPPING_CHUNKS =
    "SELECT occurrences FROM chunks WHERE document_id = ? AND start_line <= ? AND end_line >= ? "
    "ORDER BY id";
constexpr std::string_view FIRST_ENCLOSING_RANGE =
    "SELECT d.relative_path, r.start_line, r.start_char, r.end_line, r.end_char "
    "FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
    "JOIN documents d ON d.id = r.document_id WHERE s.symbol = ? ORDER BY r.id LIMIT 1";
constexpr std::string_view OWN_RELATIONSHIPS = "SELECT relationships FROM global_symbols WHERE symbol = ?";
// Rows of the subtype scan come in row-id order.
constexpr std::string_view ALL_RELATIONSHIPS =
    "SELECT symbol, relationships FROM global_symbols WHERE relationships IS NOT NULL "
    "ORDER BY id";

bool is_type_edge(const plinwick::ScipRelationship& rel) {
  return rel.is_implementation || rel.is_type_definition;
}

// Symbol kinds that name something a call runs.
constexpr std::string_view CALLABLE_KINDS[] = {
    "Function",    "Method",          "Constructor",         "StaticMethod",   "AbstractMethod",
    "Macro",       "MethodAlias",     "MethodSpecification", "ProtocolMethod", "PureVirtualMethod",
    "TraitMethod", "TypeClassMethod", "SingletonMethod",     "Delegate",
};

// A callee: a method descriptor ("name()."), or a symbol whose stored kind is
// one of the callable kinds. Types, fields and variables mentioned inside a
// body (annotations, attribute reads) are not calls, except where the text
// shows them called (see called_in_text).
bool is_callable(const models::SymbolInfo& info, std::optional<std::int64_t> stored_kind) {
  if (auto parsed = symbols::parse_symbol(info.symbol);
      parsed && parsed->kind == symbols::DescriptorKind::METHOD) {
    return true;
  }
  const auto name = plinwick::kind_name(stored_kind);
  return name &&
         std::find(std::begin(CALLABLE_KINDS), std::end(CALLABLE_KINDS), *name) != std::end(CALLABLE_KINDS);
}

// The byte offset in `bytes` of a SCIP position: `character` counts UTF-16
// code units from the start of line `line` (what scip-python and
// scip-typescript count; the same as bytes on an ASCII line). None when the
// line or the character lies past the text or inside a character.
std::optional<std::size_t> byte_of_position(std::string_view bytes, std::int64_t line, std::int64_t character) {
  std::size_t at = 0;
  for (std::int64_t l = 0; l < line; ++l) {
    at = bytes.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  for (std::int64_t units = 0; units < character;) {
    if (at >= bytes.size() || bytes[at] == '\n') return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return at <= bytes.size() ? std::optional<std::size_t>(at) : std::nullopt;
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The byte just past the type arguments that open at `at` ("<" ... ">",
// nested, on one line), or none when `at` opens none.
std::optional<std::size_t> past_type_arguments(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size() || bytes[at] != '<') return std::nullopt;
  int depth = 0;
  for (; at < bytes.size() && bytes[at] != '\n'; ++at) {
    if (bytes[at] == '<') ++depth;
    if (bytes[at] == '>' && --depth == 0) return at + 1;
  }
  return std::nullopt;
}

std::size_t skip_blanks(std::string_view bytes, std::size_t at) {
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
  return at;
}

// Whether the name at `range` (SCIP positions) in `bytes` is called there:
// it is followed by an argument list, also after type arguments, "?." or
// "!" (f(x), f<T>(x), f?.(x), f!(x)), by a template (tag`...`), or by
// .call( or .apply(; it follows the word new (new Foo(...), new Foo<T>(),
// new Foo); or it opens a JSX element (<Panel ...>, where the "<" follows
// no name: Array<Panel> is a type argument). A `function` (or method) is
// called also where a block follows it (a trailing closure: run { ... }) or
// where it stands under an @ as a decorator (@cache, @mod.cache); a type is
// not (class A extends B { ... }, Java's @Override). A name that is only
// read, assigned, passed or given as a default value (x = f, g(f), { f =
// noop }) is not called there, nor a type named in an annotation, a type
// argument, a cast or a base list.
bool called_in_text(std::string_view bytes, const std::array<std::int32_t, 4>& range, bool function) {
  const auto start = byte_of_position(bytes, range[0], range[1]);
  const auto end = byte_of_position(bytes, range[2], range[3]);
  if (!start || !end || *end < *start) return false;
  std::size_t after = skip_blanks(bytes, *end);
  if (const auto past = past_type_arguments(bytes, after)) after = skip_blanks(bytes, *past);
  const std::string_view rest = bytes.substr(std::min(after, bytes.size()));
  for (const std::string_view call : {"(", "?.(", "!(", "`", ".call(", ".apply("}) {
    if (rest.starts_with(call)) return true;
  }
  if (function && rest.starts_with("{")) return true;
  // Before the name: over a dotted prefix (mod.cache) to an @, or over
  // blanks to the word new, or a JSX element's < after no name.
  std::size_t dotted = *start;
  while (dotted > 0 && (is_word_character(bytes[dotted - 1]) || bytes[dotted - 1] == '.')) --dotted;
  if (function && dotted > 0 && bytes[dotted - 1] == '@') return true;
  if (*start > 0 && bytes[*start - 1] == '<' &&
      (*start == 1 || !(is_word_character(bytes[*start - 2]) || bytes[*start - 2] == '.'))) {
    return true;
  }
  std::size_t before = *start;
  while (before > 0 && (bytes[before - 1] == ' ' || bytes[before - 1] == '\t')) --before;
  constexpr std::string_view NEW = "new";
  if (before < NEW.size() || before == *start || bytes.substr(before - NEW.size(), NEW.size()) != NEW) return false;
  return before == NEW.size() || !is_word_character(bytes[before - NEW.size() - 1]);
}

// What an accessor runs where its name is written without a call: a
// property getter where the name is read, a setter where it is assigned.
enum class Accessor { NONE, GETTER, SETTER, PROPERTY };

constexpr std::string_view DOCUMENTATION = "SELECT documentation FROM global_symbols WHERE symbol = ?";

// Whether a Python definition's signature, as scip-python documents it,
// stands under a decorator that makes it a property: @property,
// @functools.cached_property, @x.setter and the like.
bool documented_as_python_property(std::string_view documentation) {
  for (const auto& line : common::splitlines(documentation)) {
    const std::string text = common::strip(line);
    if (text.starts_with("def ") || text.starts_with("async def ")) return false;
    if (!text.starts_with("@")) continue;
    std::string name = text.substr(1, text.find('(') == std::string::npos ? std::string::npos : text.find('(') - 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    name = common::strip(name);
    for (const std::string_view property :
         {"property", "cached_property", "abstractproperty", "setter", "getter", "deleter"}) {
      if (name == property) return true;
    }
  }
  return false;
}

// A method that runs where its name is only read or assigned:
// scip-typescript's get and set accessors (`<get>total`, `<set>total`),
// and a Python method made a property by its decorator.
Accessor accessor_of(common::Database& conn, const std::string& symbol) {
  const auto parsed = symbols::parse_symbol(symbol);
  if (!parsed || parsed->kind != symbols::DescriptorKind::METHOD) return Accessor::NONE;
  if (parsed->name.starts_with("<get>")) return Accessor::GETTER;
  if (parsed->name.starts_with("<set>")) return Accessor::SETTER;
  if (!symbol.starts_with("scip-python ")) return Accessor::NONE;
  auto stmt = conn.prepare(DOCUMENTATION);
  stmt.bind(1, symbol);
  if (!stmt.step() || stmt.is_null(0)) return Accessor::NONE;
  return documented_as_python_property(stmt.column_text(0)) ? Accessor::PROPERTY : Accessor::NONE;
}

// How the name at `range` (SCIP positions) is used: read, assigned
// (x.total = 3), or both (x.total += 3, x.total++).
struct Access {
  bool read = true;
  bool written = false;
};

Access access_in_text(std::string_view bytes, const std::array<std::int32_t, 4>& range) {
  const auto end = byte_of_position(bytes, range[2], range[3]);
  if (!end) return {};
  const std::string_view rest = bytes.substr(skip_blanks(bytes, *end));
  for (const std::string_view both : {"+=", "-=", "*=", "/=", "%=", "**=", "<<=", ">>=", ">>>=", "&=", "|=", "^=",
                                      "&&=", "||=", "?\?=", "++", "--"}) {
    if (rest.starts_with(both)) return {.read = true, .written = true};
  }
  if (rest.starts_with("=") && !rest.starts_with("==") && !rest.starts_with("=>")) {
    return {.read = false, .written = true};
  }
  return {};
}

// Whether an accessor runs at an occurrence of its name: a Python property
// wherever it is named, a getter where the name is read and a setter where
// it is assigned (scip-typescript records both at every use of the name).
// Without the text every use counts.
bool accessor_runs(Accessor accessor, const std::optional<std::string>& bytes,
                   const plinwick::ScipOccurrence& occ) {
  if (accessor == Accessor::PROPERTY || !bytes) return true;
  const Access access = access_in_text(*bytes, plinwick::scip_range_to_positions(occ.range));
  return accessor == Accessor::GETTER ? access.read : access.written;
}

// A namespace descriptor: a module, a package or a namespace block.
bool is_namespace(const std::string& symbol) {
  const auto parsed = symbols::parse_symbol(symbol);
  return parsed && parsed->kind == symbols::DescriptorKind::NAMESPACE;
}

constexpr std::string_view HAS_RANGE_IN_DOCUMENT =
    "SELECT 1 FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
    "WHERE r.document_id = ? AND s.symbol = ? LIMIT 1";

// When `type` (a type's definition whose range covers the call site at
// `line`, `character`) is the innermost definition there: the member of
// that type defined last before the call site, when it has no range of its
// own in the document; else none (the call is then in no member, or in one
// whose range should have covered it).
std::optional<EnclosingDefinition> member_without_range_before(common::Database& conn, std::int64_t document_id,
                                                                const EnclosingDefinition& type, std::int64_t line,
                                                                std::int64_t character) {
  const auto owner = symbols::parse_symbol(type.symbol);
  if (!owner || owner->kind != symbols::DescriptorKind::TYPE) return std::nullopt;
  std::vector<std::string> member_parents = owner->parents;
  member_parents.push_back(owner->name);
  std::optional<std::string> nearest;
  std::pair<std::int64_t, std::int64_t> nearest_at{-1, -1};
  auto chunks = conn.prepare(OVERLAPPING_CHUNKS);
  chunks.bind_all(document_id, line, type.start_line);
  while (chunks.step()) {
    for (const auto& occ : plinwick::decode_occurrences(chunks.column_blob(0))) {
      if (!occ.is_definition() || !occ.symbol.starts_with(type.symbol)) continue;
      const auto positions = plinwick::scip_range_to_positions(occ.range);
      const std::pair<std::int64_t, std::int64_t> at{positions[0], positions[1]};
      if (at >= std::pair{line, character} || at <= nearest_at) continue;
      const auto member = symbols::parse_symbol(occ.symbol);
      if (!member || member->parents != member_parents ||
          (member->kind != symbols::DescriptorKind::TERM && member->kind != symbols::DescriptorKind::METHOD)) {
        continue;
      }
      nearest = occ.symbol;
      nearest_at = at;
    }
  }
  if (!nearest) return std::nullopt;
  auto ranged = conn.prepare(HAS_RANGE_IN_DOCUMENT);
  ranged.bind_all(document_id, *nearest);
  if (ranged.step()) return std::nullopt;
  EnclosingDefinition out{.symbol = *nearest, .start_line = nearest_at.first};
  std::tie(out.display_name, out.kind) = symbol_display_and_kind(conn, *nearest);
  return out;
}

}  // namespace

std::optional<EnclosingDefinition> innermost_enclosing_definition(common::Database& conn,
                                                                  std::int64_t document_id,
                                                                  std::int64_t line) {
  auto stmt = conn.prepare(INNERMOST_ENCLOSING);
  stmt.bind_all(document_id, line, line);
  if (!stmt.step()) return std::nullopt;
  return EnclosingDefinition{.symbol = stmt.column_text(0),
                             .display_name = stmt.column_optional_text(1),
                             .kind = stmt.column_optional_int(2),
                             .start_line = stmt.column_int(3)};
}

std::optional<std::string> document_path(common::Database& conn, std::int64_t document_id) {
  auto stmt = conn.prepare(DOCUMENT_PATH);
  stmt.bind(1, document_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_optional_text(0);
}

std::vector<models::CallHierarchyEntry> call_hierarchy_incoming(
    common::Database& conn, const std::string& symbol, const std::optional<std::filesystem::path>& working_copy) {
  std::vector<models::CallHierarchyEntry> entries;
  // A getter is called where its name is read, a setter where it is
  // assigned: each use is read in its file's text.
  const Accessor accessor = accessor_of(conn, symbol);
  std::map<std::string, IndexedFile> files;
  const auto runs_at = [&](const DocumentOccurrence& item) {
    if (accessor == Accessor::NONE || !working_copy) return true;
    auto file = files.find(item.path);
    if (file == files.end()) file = files.emplace(item.path, indexed_file(conn, item.path)).first;
    return accessor_runs(accessor, indexed_bytes(*working_copy, item.path, file->second), item.occurrence);
  };
  for (const auto& item : occurrences_for_symbol_with_doc(conn, symbol)) {
    if (item.occurrence.is_definition()) continue;
    if (!runs_at(item)) continue;
    const auto positions = plinwick::scip_range_to_positions(item.occurrence.range);
    auto caller = innermost_enclosing_definition(conn, item.document_id, positions[0]);
    // A reference outside every function and type is made at module level,
    // also where the indexer gives the file's module a range over the whole
    // file (scip-typescript), which would list every import as a call.
    if (!caller || is_namespace(caller->symbol)) continue;
    if (auto member = member_without_range_before(conn, item.document_id, *caller, positions[0], positions[1])) {
      caller = std::move(member);
    }
    // Where the converter stored no name or kind, the symbol string gives them.
    auto [name, kind] = display_and_kind(caller->symbol, caller->display_name, caller->kind);
    entries.push_back(models::CallHierarchyEntry{
        .symbol =
            models::SymbolInfo{
                .symbol = caller->symbol, .displayName = std::move(name), .kind = std::move(kind)},
        .location = occurrence_to_location(item.path, item.occurrence)});
  }
  return entries;
}

std::vector<models::CallHierarchyEntry> call_hierarchy_outgoing(
    common::Database& conn, const std::string& symbol, const std::optional<std::filesystem::path>& working_copy) {
  struct DefinitionRange {
    std::int64_t document_id;
    std::int64_t start_line;
    std::int64_t end_line;
  };
  std::vector<DefinitionRange> ranges;
  {
    auto stmt = conn.prepare(DEFINITION_RANGES);
    stmt.bind(1, symbol);
    while (stmt.step()) ranges.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_int(2)});
  }
  std::vector<models::CallHierarchyEntry> entries;
  // One call site reached through two overlapping ranges is listed once. The
  // key includes the document: call sites at the same position in two files
  // are two call sites.
  std::set<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> seen;
  // Where the entries that the text shows called stand, by call site.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::size_t> called_at;
  std::map<std::string, Accessor> accessors;
  for (const auto& range : ranges) {
    std::vector<std::string> blobs;
    {
      auto stmt = conn.prepare(OVERLAPPING_CHUNKS);
      stmt.bind_all(range.document_id, range.end_line, range.start_line);
      while (stmt.step()) blobs.push_back(stmt.column_blob(0));
    }
    // The converter writes a documents row for every range; a range whose
    // document is missing has no path to point at and is skipped.
    auto path = document_path(conn, range.document_id);
    if (!path) continue;
    // The document's text, read once the first callee is met in it; none
    // without a working copy, or when the file changed since the index run.
    std::optional<IndexedFile> file;
    const auto text = [&]() -> const std::optional<std::string>& {
      static const std::optional<std::string> NO_TEXT;
      if (!working_copy) return NO_TEXT;
      if (!file) file = indexed_file(conn, *path);
      return indexed_bytes(*working_copy, *path, *file);
    };
    // A type or a value is a callee only where the text shows it called.
    const auto called = [&](const plinwick::ScipOccurrence& occ) {
      const auto parsed = symbols::parse_symbol(occ.symbol);
      if (!parsed ||
          (parsed->kind != symbols::DescriptorKind::TYPE && parsed->kind != symbols::DescriptorKind::TERM))
        return false;
      const auto& bytes = text();
      return bytes && called_in_text(*bytes, plinwick::scip_range_to_positions(occ.range), false);
    };
    // A function or method is a callee unless the text shows it not called
    // there: bound to a name, passed or given as a default value (onEvent =
    // noop) runs nothing. Without the text every mention counts.
    // An accessor runs where its name is read or assigned, with no call
    // written (request.duplicate_params, cart.total = 3).
    const auto not_called = [&](const plinwick::ScipOccurrence& occ) {
      const auto& bytes = text();
      auto known = accessors.find(occ.symbol);
      if (known == accessors.end()) known = accessors.emplace(occ.symbol, accessor_of(conn, occ.symbol)).first;
      if (known->second != Accessor::NONE) return !accessor_runs(known->second, bytes, occ);
      return bytes && !called_in_text(*bytes, plinwick::scip_range_to_positions(occ.range), true);
    };
    for (const auto& blob : blobs) {
      for (const auto& occ : plinwick::decode_occurrences(blob)) {
        if (is_local_symbol(occ.symbol)) continue;
        if (occ.symbol == symbol) continue;
        if (occ.is_definition()) continue;
        const auto positions = plinwick::scip_range_to_positions(occ.range);
        if (positions[0] < range.start_line || positions[0] > range.end_line) {
          continue;
        }
        if (!seen.emplace(range.document_id, occ.symbol, positions[0], positions[1]).second) {
          continue;
        }
        auto [stored_name, stored_kind] = symbol_display_and_kind(conn, occ.symbol);
        auto [name, kind] = display_and_kind(occ.symbol, stored_name, stored_kind);
        models::SymbolInfo info{
            .symbol = occ.symbol, .displayName = std::move(name), .kind = std::move(kind)};
        models::CallHierarchyEntry entry{.symbol = std::move(info), .location = occurrence_to_location(*path, occ)};
        // A call site the text shows names one callee, though the indexer
        // may give its name two symbols (TypeScript's Error is an interface
        // and a variable): the first stands, and a callable symbol there
        // takes its place.
        const std::tuple<std::int64_t, std::int64_t, std::int64_t> site{range.document_id, positions[0],
                                                                        positions[1]};
        const auto by_text = called_at.find(site);
        if (is_callable(entry.symbol, stored_kind)) {
          if (not_called(occ)) continue;
          if (by_text != called_at.end()) {
            entries[by_text->second] = std::move(entry);
            called_at.erase(by_text);
            continue;
          }
        } else if (by_text != called_at.end() || !called(occ)) {
          continue;
        } else {
          called_at.emplace(site, entries.size());
        }
        entries.push_back(std::move(entry));
      }
    }
  }
  return entries;
}

std::optional<models::Location> resolve_symbol_location(common::Database& conn, const std::string& symbol) {
  {
    auto stmt = conn.prepare(FIRST_ENCLOSING_RANGE);
    stmt.bind(1, symbol);
    if (stmt.step()) {
      return models::Location{.path = stmt.column_text(0), .range = range_from_columns(stmt, 1)};
    }
  }
  for (const auto& item : occurrences_for_symbol_with_doc(conn, symbol)) {
    if (item.occurrence.is_definition()) return occurrence_to_location(item.path, item.occurrence);
  }
  return std::nullopt;
}

std::vector<models::TypeHierarchyEntry> type_hierarchy_supertypes(common::Database& conn,
                                                                  const std::string& symbol) {
  std::optional<std::string> blob;
  {
    auto stmt = conn.prepare(OWN_RELATIONSHIPS);
    stmt.bind(1, symbol);
    if (stmt.step() && !stmt.is_null(0)) blob = stmt.column_blob(0);
  }
  std::vector<models::TypeHierarchyEntry> entries;
  if (!blob) return entries;
  for (const auto& rel : plinwick::decode_relationships(*blob)) {
    if (!is_type_edge(rel)) continue;
    auto location = resolve_symbol_location(conn, rel.symbol);
    if (!location) continue;
    entries.push_back(models::TypeHierarchyEntry{.symbol = symbol_info(conn, rel.symbol),
                                                 .location = std::move(*location)});
  }
  return entries;
}

std::vector<models::TypeHierarchyEntry> type_hierarchy_subtypes(common::Database& conn,
                                                                const std::string& symbol) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = conn.prepare(ALL_RELATIONSHIPS);
    while (stmt.step()) rows.emplace_back(stmt.column_text(0), stmt.column_blob(1));
  }
  std::vector<models::TypeHierarchyEntry> entries;
  for (const auto& [other, blob] : rows) {
    for (const auto& rel : plinwick::decode_relationships(blob)) {
      if (rel.symbol != symbol || !is_type_edge(rel)) continue;
      auto location = resolve_symbol_location(conn, other);
      if (!location) continue;
      entries.push_back(
          models::TypeHierarchyEntry{.symbol = symbol_info(conn, other), .location = std::move(*location)});
    }
  }
  return entries;
}

}  // namespace trevik::query::detail
