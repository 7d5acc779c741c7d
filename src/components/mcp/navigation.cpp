// The five navigation tools: query-service answers as JSON objects.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/lru.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/records_json.hpp"
#include "components/mcp/tools_internal.hpp"
#include "fennick/fennick.hpp"
#include "interfaces/mcp.hpp"
#include "interfaces/registry.hpp"
#include "orvello/facts.hpp"
#include "orvello/probes.hpp"
#include "orvello/read.hpp"
#include "plinwick/plinwick.hpp"
#include "query/candidates.hpp"
#include "query/hierarchy.hpp"
#include "query/service.hpp"
#include "symbols/symbols.hpp"
#include "syntax/records.hpp"

namespace trevik::mcp::detail {

namespace {

// The query service's answer for `repo`. A slug with no published snapshot
// that the registry does not know either is most likely mistyped: the
// refusal names the registered slugs instead of the missing snapshot.
template <class Ask>
auto ask(const std::string& repo, Ask ask_service) -> decltype(ask_service()) {
  try {
    return ask_service();
  } catch (const fennick::IndexNotFoundError& e) {
    // A run of it in flight: the refusal says so, in place of the
    // registered slugs or the missing snapshot alone.
    if (auto note = run_in_flight_note(repo)) {
      if (!registry_row(repo)) throw ToolError(not_indexed_yet(repo, *note));
      throw fennick::IndexNotFoundError(std::string(e.what()) + "\n\nnote: " + *note);
    }
    if (!registry_row(repo)) throw ToolError(unknown_repo_message(repo));
    throw;
  }
}

// `path` as the snapshot names files: relative to the repository root, "."
// and ".." worked out, and an absolute path inside the registered working
// copy made relative to it. A path that leaves the repository is refused.
std::string repository_path(const std::string& repo, const std::string& path) {
  const auto outside = [&] {
    return ToolError(common::repr(path) + " is outside the repository " + repo +
                     "; paths are relative to its root");
  };
  std::filesystem::path relative(path);
  if (relative.is_absolute()) {
    // A name that is no slug, or that nobody registered, is refused as such
    // before any path is judged against it.
    require_known_repo(repo);
    const auto row = registry_row(repo);
    if (!row) throw outside();
    std::filesystem::path root = std::filesystem::path(row->path).lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    relative = relative.lexically_normal().lexically_relative(root);
    if (relative.empty()) throw outside();
  }
  const std::filesystem::path normal = relative.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") throw outside();
  return normal.generic_string();
}

// The most files a folder's note names.
constexpr std::size_t FOLDER_FILES_NAMED = 10;

// Why an outline of `relative` found no file when it names a folder of the
// snapshot's files (an agent asks what a module exposes by its folder): the
// outline is of one file, and which files of the folder have one (their
// parse found declarations or could), those directly in it first; else none.
std::optional<std::string> folder_note(const std::string& repo, std::string relative) {
  while (relative.size() > 1 && relative.ends_with('/')) relative.pop_back();
  const bool root = relative == "." || relative.empty();
  const std::string prefix = root ? "" : relative + "/";
  auto stmt = service().connection(repo)->prepare(
      "SELECT file_path FROM syntax_files WHERE file_path >= ? AND (? OR file_path < ?) "
      "AND state IN ('parsed', 'partial') ORDER BY file_path");
  stmt.bind(1, prefix);
  stmt.bind(2, root ? 1 : 0);
  stmt.bind(3, relative + "0");  // "0" follows "/" in byte order
  std::vector<std::string> direct;
  std::vector<std::string> nested;
  while (stmt.step()) {
    std::string path = stmt.column_text(0);
    (path.find('/', prefix.size()) == std::string::npos ? direct : nested).push_back(std::move(path));
  }
  const std::size_t total = direct.size() + nested.size();
  if (total == 0) return std::nullopt;
  direct.insert(direct.end(), nested.begin(), nested.end());
  direct.resize(std::min(direct.size(), FOLDER_FILES_NAMED));
  return common::repr(relative) + " is a folder: documentSymbols outlines one file at a time, and the folder holds " +
         std::to_string(total) + (total == 1 ? " file with an outline: " : " files with an outline, among them ") +
         common::join(direct, ", ");
}

}  // namespace

void check_page(std::int64_t offset, std::int64_t limit) {
  if (offset < 0) throw ToolArgumentError("parameter 'offset' must be at least 0");
  if (limit < 1) throw ToolArgumentError("parameter 'limit' must be at least 1");
}

Page page_of(std::size_t size, std::int64_t offset, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(size);
  const std::int64_t first = std::min(offset, total);
  return {first, first + std::min(limit, total - first), total};
}

common::JsonValue document_symbols(const std::string& repo, const std::string& path, std::int64_t offset,
                                   std::int64_t limit) {
  check_page(offset, limit);
  const std::string relative = repository_path(repo, path);
  const auto result = ask(repo, [&] { return service().get_document_symbols(repo, relative); });
  common::JsonValue entries;
  common::JsonObject page;
  if (result.entries) {
    // One page of compact entries: a large file's whole outline would not fit
    // what an agent reads at once.
    const Page range = page_of(result.entries->size(), offset, limit);
    std::optional<std::string> encoding;
    entries = range.items([&](std::size_t i) {
      const auto& entry = (*result.entries)[i];
      if (entry.positionEncoding) encoding = entry.positionEncoding;
      return compact_document_symbol_json(entry);
    });
    page = range.fields();
    page.emplace_back("positionEncoding", encoding);
  }
  common::JsonObject out{
      {"repo", repo},
      {"path", relative},
      {"entries", std::move(entries)},
  };
  for (auto& field : page) out.push_back(std::move(field));
  out.emplace_back("error", result.error);
  out.emplace_back(
      "coverage", result.coverage ? common::JsonValue(coverage_json(*result.coverage)) : common::JsonValue());
  out.emplace_back("freshness", freshness_json(result.freshness));
  if (!result.entries && result.error) {
    if (auto note = folder_note(repo, relative)) out.emplace_back("note", std::move(*note));
  }
  return out;
}

namespace {

common::JsonObject symbol_locations(const std::string& repo, const query::SymbolLocationsResult& result) {
  return {
      {"repo", repo},
      {"symbol", result.symbol},
      {"locations", locations_json(result.locations)},
      {"freshness", freshness_json(result.freshness)},
  };
}

// Why a SCIP symbol has no definition location: the snapshot holds the
// definitions of the repository's own files only.
constexpr const char* NOT_DEFINED_HERE =
    "not defined in the repository's indexed files (it comes from a dependency or the standard "
    "library, or the indexer could not place its definition), so the snapshot has no definition "
    "location for it; findReferences and callHierarchy answer where the repository uses it";

// Which names goToDefinition can find, for a name it finds nothing for.
constexpr const char* NOT_DECLARED =
    "goToDefinition finds the functions, methods, types and modules or namespaces that the code "
    "declares; variables and constants (unless bound to a function), fields, enum members and macros "
    "(vec!, #define) are not declarations here, and searchCode finds where such a name is written";

// Why goToDefinition answers a C or C++ declaration without a body.
constexpr const char* BODILESS_ONLY =
    "this declaration has no body (a prototype or a forward declaration), and no declaration of the "
    "index defines the name: its definition lies outside the repository, in a file whose parse is "
    "partial (preprocessor conditionals can hide a function from the syntax tree), or behind a macro; "
    "searchCode finds the lines that name it";

// How many files of the snapshot were parsed in part. Counting them reads
// every file's row, so each snapshot (which never changes once published)
// is counted once.
std::int64_t partial_file_count(common::Database& conn) {
  const auto count = [&] {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM syntax_files WHERE state = ?");
    stmt.bind(1, std::string(syntax::STATE_PARTIAL));
    return stmt.step() ? stmt.column_int(0) : std::int64_t{0};
  };
  static common::LockedLru<std::string, std::int64_t> cache;
  const std::string key = common::main_database_path(conn);
  if (key.empty()) return count();
  return cache.get_or_build(key, count);
}

// What a refusal of `name` as unknown adds when files of the snapshot were
// parsed only in part: a declaration of the unreadable code (a class body
// that a macro breaks, JSON_PRIVATE_UNLESS_TESTED:) has no row, so the
// name may still be declared. Names the file of the name's qualifier
// (serializer of serializer::dump_escaped) when its parse is partial; else
// says how many such files there are; empty when there are none.
std::string partial_parse_note(const std::string& repo, const std::string& name,
                               const std::optional<std::filesystem::path>& working_copy) {
  const auto conn = service().connection(repo);
  const std::int64_t partial = partial_file_count(*conn);
  if (partial == 0) return "";
  const std::string plain = orvello::plain_qualified_name(name);
  if (const std::size_t dot = plain.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < plain.size()) {
    const std::string qualifier = plain.substr(0, dot);
    // The files of the qualifier's declarations, of its candidates when
    // several types or namespaces share its name.
    std::set<std::string> paths;
    try {
      for (const auto& location : service().resolve_definition(repo, qualifier, working_copy).locations) {
        paths.insert(location.path);
      }
    } catch (const symbols::AmbiguousSymbolError& e) {
      for (const auto& candidate : e.candidates()) {
        if (candidate.location) paths.insert(candidate.location->path);
      }
    } catch (const common::Error&) {
    }
    std::vector<std::string> partial_paths;
    auto state = conn->prepare("SELECT state FROM syntax_files WHERE file_path = ?");
    for (const auto& path : paths) {
      state.reset();
      state.bind(1, path);
      if (state.step() && state.column_text(0) == syntax::STATE_PARTIAL) partial_paths.push_back(path);
    }
    if (!partial_paths.empty()) {
      const bool one = partial_paths.size() == 1;
      return "; but " + common::repr(qualifier) + " is declared in " + common::join(partial_paths, ", ") +
             (one ? ", whose parse is partial" : ", whose parses are partial") +
             " (the grammar could not read all of it, often for a macro), so declarations in " +
             (one ? "it" : "them") + " may be missing: searchCode finds where " +
             common::repr(plain.substr(dot + 1)) + " is written";
    }
  }
  return "; " + std::to_string(partial) + (partial == 1 ? " file" : " files") +
         " of the index parsed only in part (the grammar could not read all of it, often for a macro), "
         "and declarations in " + (partial == 1 ? "it" : "them") + " may be missing";
}

// What a typedef that names the tag type `tag` without a body of its own
// (typedef struct _object PyObject;) leaves to another declaration: where
// the tag's body is, or that no declaration of the index holds it.
std::string typedef_note(const std::string& repo, const std::string& name, const std::string& tag,
                         const std::optional<std::filesystem::path>& working_copy) {
  const std::string head = common::repr(name) + " is a typedef of " + tag + ", ";
  try {
    const auto found = service().resolve_definition(repo, tag, working_copy);
    const auto conn = service().connection(repo);
    if (found.locations.size() == 1 && !query::typedef_tag(*conn, found.symbol, working_copy) &&
        !query::declares_without_defining(*conn, found.symbol, working_copy)) {
      return head + "whose body " + found.locations.front().path + " holds: goToDefinition of " +
             common::repr(tag) + " answers it";
    }
  } catch (const symbols::AmbiguousSymbolError&) {
    return head + "which several declarations define: goToDefinition of " + common::repr(tag) +
           " answers them";
  } catch (const common::Error&) {
  }
  return head + "whose body no declaration of the index holds: it lies outside the repository, in a file "
                "whose parse is partial, or behind a macro; searchCode finds the lines that name it";
}

// The one SCIP symbol that `name` names, as written or in its plain
// spelling (heappush, HashMap#put), when the snapshot holds no definition
// of it; else none. Read from the cached name map: a miss costs no scan of
// the symbol table.
std::optional<std::string> undefined_symbol_named(const std::string& repo, const std::string& name) {
  if (symbols::parse_symbol(name)) return std::nullopt;
  const auto conn = service().connection(repo);
  const auto map = symbols::name_map(*conn);
  auto found = symbols::dotted_suffix_matches(*map, name);
  if (const std::string plain = orvello::plain_qualified_name(name); found.empty() && plain != name) {
    found = symbols::dotted_suffix_matches(*map, plain);
  }
  if (found.size() != 1 || query::first_definition(*conn, found.front().symbol)) return std::nullopt;
  return found.front().symbol;
}

// Why the recovery of a capability refusal for `repo` (reindex with SCIP)
// cannot give it the data: its snapshot records no SCIP indexer for its
// languages, or one that did not run; else none.
std::optional<std::string> scip_stage_note(const std::string& repo) {
  std::string state;
  try {
    state = orvello::read_snapshot_facts(*service().connection(repo)).scip_state;
  } catch (const common::Error&) {
    return std::nullopt;
  }
  std::optional<registry::RegisteredRepo> row;
  try {
    row = registry_row(repo);
  } catch (const std::exception&) {
  }
  static const std::string INSTEAD =
      "; goToDefinition and documentSymbols answer from syntax declarations, and searchCode finds a "
      "name's uses as text";
  if (state == registry::SCIP_UNSUPPORTED) {
    const std::string languages = row && row->main_language ? *row->main_language : "its languages";
    return "no SCIP indexer is configured for " + languages + ", so no index run gives " + repo +
           " SCIP data (scipState unsupported)" + INSTEAD;
  }
  if (state == registry::SCIP_UNAVAILABLE || state == registry::SCIP_FAILED) {
    const std::string why = row && row->scip_failure_reason ? ": " + *row->scip_failure_reason : "";
    return "the SCIP indexer of " + repo + "'s last index run gave no data (scipState " + state + why +
           "), and a run gives none until that is fixed" + INSTEAD;
  }
  return std::nullopt;
}

// The SCIP stage state that `repo`'s published snapshot records; none when
// it cannot be read.
std::optional<std::string> snapshot_scip_state(const std::string& repo) {
  try {
    return orvello::read_snapshot_facts(*service().connection(repo)).scip_state;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// Why the type hierarchy's refusal for `repo`, whose recovery reindexes with
// the repository's kept choices, cannot give it the data: SCIP is turned
// off for it, and a reindex keeps it off; else none.
std::optional<std::string> scip_off_note(const std::string& repo) {
  if (snapshot_scip_state(repo) != registry::SCIP_DISABLED) return std::nullopt;
  return "SCIP is turned off for " + repo + " (scipState disabled), and a reindex keeps it off: `trevik reindex " +
         repo + " --scip` turns it on";
}

// What the type hierarchy's refusal for missing relationship data means
// for `repo`, whose fixed text blames a `scip` converter that drops the
// relationships. Where no SCIP output backs the snapshot (SCIP off, no
// indexer for its languages, an indexer that gave nothing), no converter
// is why. Where the indexer did run, either its types extend and implement
// nothing that it records (functions, type aliases, plain classes), and a
// reindex gives the same refusal, or the `scip` that converted its output
// was an older one than setup.sh installs, earlier on PATH, which a
// reindex with setup.sh's first on PATH mends; the snapshot cannot tell
// which. None when the state cannot be read.
std::optional<std::string> no_type_edges_note(const std::string& repo) {
  const auto state = snapshot_scip_state(repo);
  if (!state) return std::nullopt;
  if (*state != registry::SCIP_AVAILABLE) {
    return "no SCIP output backs this snapshot, so no scip converter, patched or not, is why it carries no "
           "relationship data";
  }
  return "the SCIP indexer ran for " + repo + " (scipState available), yet no symbol carries a relationship: "
         "either the indexer found no type of " + repo + " that extends or implements another, and a reindex "
         "gives this same refusal, or the scip that converted its output drops relationships (an upstream "
         "build through v0.9.0, earlier on PATH than the one setup.sh installs: `command -v scip` shows which "
         "runs), and a reindex with setup.sh's bin directory first on PATH gives the data; searchCode finds "
         "the headers that name a type";
}

// The answer of a tool that needs SCIP data, its capability refusal noted
// when reindexing cannot help (scip_stage_note).
template <class Ask>
auto with_scip_note(const std::string& repo, Ask ask_service) -> decltype(ask_service()) {
  try {
    return ask_service();
  } catch (const query::CapabilityUnavailableError& e) {
    auto note = scip_stage_note(repo);
    if (!note) throw;
    throw NotedCapabilityError(e, std::move(*note));
  }
}

// The types that `symbol`'s own relationship list names by a type edge: its
// supertypes, located in the snapshot or not.
std::set<std::string> supertype_symbols(common::Database& conn, const std::string& symbol) {
  auto stmt =
      conn.prepare("SELECT relationships FROM global_symbols WHERE symbol = ? AND relationships IS NOT NULL");
  stmt.bind(1, symbol);
  std::set<std::string> out;
  if (!stmt.step()) return out;
  for (const auto& rel : plinwick::decode_relationships(stmt.column_blob(0))) {
    if (rel.is_implementation || rel.is_type_definition) out.insert(rel.symbol);
  }
  return out;
}

// Type hierarchy entries, each with `via`: another listed type through which
// the relation also holds, or null. scip-typescript lists every ancestor of a
// class (ForLoop's supertypes are For, BlockNode, ParentNode and Node), so
// one level of the hierarchy is the entries without `via`. A supertype is
// reached through the listed supertype nearest to it (the one with the fewest
// supertypes of its own), a subtype through the listed subtype nearest to it
// (the one with the most).
common::JsonArray type_entries_json(common::Database& conn,
                                    const std::vector<models::TypeHierarchyEntry>& entries, bool subtypes) {
  std::map<std::string, std::set<std::string>> supertypes_of;
  for (const auto& entry : entries) {
    if (!supertypes_of.contains(entry.symbol.symbol)) {
      supertypes_of.emplace(entry.symbol.symbol, supertype_symbols(conn, entry.symbol.symbol));
    }
  }
  common::JsonArray out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    const std::string& self = entry.symbol.symbol;
    std::optional<std::string> via;
    for (const auto& [other, others_supertypes] : supertypes_of) {
      if (other == self) continue;
      const bool through =
          subtypes ? supertypes_of.at(self).contains(other) : others_supertypes.contains(self);
      if (!through) continue;
      const auto size = others_supertypes.size();
      if (!via || (subtypes ? size > supertypes_of.at(*via).size() : size < supertypes_of.at(*via).size())) {
        via = other;
      }
    }
    common::JsonObject json = hierarchy_entry_json(entry);
    json.emplace_back("via", via);
    out.emplace_back(std::move(json));
  }
  return out;
}

// Where a class declares a constructor, scip-typescript makes it a symbol of
// its own (Class#`<constructor>`().) and records each `new Class(...)` as an
// occurrence of it, not of the class: the class's references then leave out
// every place that creates one. Names the constructor and how many
// occurrences it has (its definition among them); none for a symbol that is
// no type or whose constructor has no occurrence.
std::optional<std::string> constructor_note(const std::string& repo, const std::string& type) {
  const auto parsed = symbols::parse_symbol(type);
  if (!parsed || parsed->kind != symbols::DescriptorKind::TYPE) return std::nullopt;
  const std::string constructor = type + "`<constructor>`().";
  {
    auto stmt = service().connection(repo)->prepare("SELECT 1 FROM global_symbols WHERE symbol = ?");
    stmt.bind(1, constructor);
    if (!stmt.step()) return std::nullopt;
  }
  const auto occurrences = service().find_references(repo, constructor).locations.size();
  if (occurrences == 0) return std::nullopt;
  return "the places that create an instance (new " + parsed->name +
         "(...)) are occurrences of its constructor, not of the class: findReferences of " + constructor +
         " lists them (" + std::to_string(occurrences) + " with its definition)";
}

// Python code makes an instance by calling its class (Queue(maxsize)), and
// scip-python records that call as an occurrence of the class, not of its
// __init__: the references and callers of an __init__ leave out every place
// that makes one. Names the class and how many occurrences it has (its
// definition among them); none for a symbol that is no Python __init__ or
// whose class has no occurrence but its definition.
std::optional<std::string> initializer_note(const std::string& repo, const std::string& symbol) {
  static constexpr std::string_view INITIALIZER = "__init__().";
  if (!symbol.starts_with("scip-python ") || !symbol.ends_with(INITIALIZER)) return std::nullopt;
  const std::string type = symbol.substr(0, symbol.size() - INITIALIZER.size());
  const auto parsed = symbols::parse_symbol(type);
  if (!type.ends_with('#') || !parsed) return std::nullopt;
  std::size_t occurrences = 0;
  try {
    occurrences = service().find_references(repo, type).locations.size();
    if (occurrences <= service().get_definitions(repo, type).locations.size()) return std::nullopt;
  } catch (const common::Error&) {
    return std::nullopt;
  }
  return "the places that make an instance (" + parsed->name +
         "(...)) are occurrences of the class, not of __init__: findReferences of " + type +
         " lists them among its " + std::to_string(occurrences) +
         " occurrences, and callHierarchy of it their callers";
}

// scip-python resolves a module's imports to a copy of it outside the
// repository when one is installed (a src/ layout whose package is also
// installed): the repository defines `src.pkg.mod`/f(). while the files that
// import it use `pkg.mod`/f(). of the installed package, and the symbol's
// own occurrences read as though nothing used it. Names such a copy's symbol
// and how many occurrences it has, when `symbol`'s occurrences (in the files
// `used_in`) lie only in the files that define it; none otherwise.
std::optional<std::string> outside_copy_note(const std::string& repo, const std::string& symbol,
                                             const std::set<std::string>& used_in) {
  std::size_t start = 0;
  for (int field = 0; field < 4 && start != std::string::npos; ++field) {
    start = symbol.find(' ', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos || symbol.compare(start, 1, "`") != 0) return std::nullopt;
  const std::size_t module_end = symbol.find("`/", start + 1);
  if (module_end == std::string::npos) return std::nullopt;
  const std::string module = symbol.substr(start + 1, module_end - start - 1);
  const std::string rest = symbol.substr(module_end + 1);
  std::set<std::string> defined_in;
  for (const auto& location : service().resolve_definition(repo, symbol, std::nullopt).locations) {
    defined_in.insert(location.path);
  }
  if (defined_in.empty() ||
      !std::includes(defined_in.begin(), defined_in.end(), used_in.begin(), used_in.end())) {
    return std::nullopt;
  }
  const auto conn = service().connection(repo);
  for (std::size_t dot = module.find('.'); dot != std::string::npos; dot = module.find('.', dot + 1)) {
    const std::string tail = module.substr(dot + 1);
    const std::string suffix =
        " " + (tail.find('.') == std::string::npos ? tail : "`" + tail + "`") + rest;
    std::vector<std::string> copies;
    {
      auto stmt = conn->prepare(
          "SELECT symbol FROM global_symbols WHERE symbol <> ?1 AND substr(symbol, -length(?2)) = ?2 "
          "ORDER BY id");
      stmt.bind_all(symbol, suffix);
      while (stmt.step()) copies.push_back(stmt.column_text(0));
    }
    for (const auto& copy : copies) {
      const auto uses = service().find_references(repo, copy).locations.size();
      if (uses == 0) continue;
      return "the indexer resolved other uses of this name to " + copy +
             ", a copy of its module outside the repository (an installed package, as when a src/ layout's "
             "package is also installed): findReferences and callHierarchy of that symbol list them (" +
             std::to_string(uses) + ")";
    }
  }
  return std::nullopt;
}

// The registered working copy of `repo`, where declarations' text is read;
// none for an unregistered snapshot or an unreadable registry.
std::optional<std::filesystem::path> registered_working_copy(const std::string& repo) {
  try {
    if (const auto row = registry_row(repo)) return row->path;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// What a type's declaration says of its supertypes where the type hierarchy
// has no SCIP data to answer from: the names its header gives and the
// modules or traits its body mixes in, each with the declaration it names;
// none when `name` names no single type whose declaration names any.
std::optional<std::string> written_supertypes_note(const std::string& repo, const std::string& name) {
  const auto supertypes = service().written_supertypes(repo, name, registered_working_copy(repo));
  if (supertypes.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& s : supertypes) {
    items.push_back(s.written + " (" +
                    (s.location ? *s.qualified_name + ", " + s.location->path + ":" +
                                      std::to_string(s.location->range.start.line + 1)
                                : std::string("not declared in this repository")) +
                    ")");
  }
  return "the declaration of " + common::repr(name) + " names its supertypes: " +
         common::join(items, ", ") +
         "; goToDefinition finds them and the members it inherits from them (Type.member), and searchCode "
         "finds the types whose headers name " + common::repr(name);
}

// What the header of the type `symbol` says of its supertypes where the
// SCIP data records none (an indexer may leave out the edge to a type that
// another file exports): the names it writes, each with the SCIP type it
// names; none when it names none.
std::optional<std::string> unrecorded_supertypes_note(common::Database& conn, const std::string& repo,
                                                      const std::string& symbol) {
  std::vector<query::WrittenScipSupertype> written;
  try {
    written = query::written_scip_supertypes(conn, symbol, registered_working_copy(repo));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (written.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& w : written) {
    items.push_back(w.written + " (" +
                    (w.type ? w.type->symbol + ", " + w.type->location->path + ":" +
                                  std::to_string(w.type->location->range.start.line + 1)
                            : std::string("not declared in this repository")) +
                    ")");
  }
  return "the SCIP data records no supertype of this type, yet its declaration names: " + common::join(items, ", ") +
         "; typeHierarchy of each goes on from there, and goToDefinition finds the members this type inherits "
         "from them (Type.member)";
}

// The types whose headers name the type `symbol` as a supertype where the
// SCIP data records no such edge, so that they are missing from `listed`:
// without a word, the subtypes read as complete.
std::optional<std::string> unrecorded_subtypes_note(common::Database& conn, const std::string& repo,
                                                    const std::string& symbol,
                                                    const std::vector<models::TypeHierarchyEntry>& listed) {
  std::vector<std::string> found;
  try {
    found = query::scip_types_naming_supertype(conn, symbol, registered_working_copy(repo));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  std::erase_if(found, [&](const std::string& type) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const models::TypeHierarchyEntry& e) { return e.symbol.symbol == type; });
  });
  if (found.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& type : found) {
    const auto location = query::detail::resolve_symbol_location(conn, type);
    items.push_back(type + (location ? " (" + location->path + ":" + std::to_string(location->range.start.line + 1) + ")"
                                     : std::string()));
  }
  return "the SCIP data records no type edge to this type from these types, yet their declarations name it as a "
         "supertype, so they are subtypes missing from the list: " +
         common::join(items, ", ");
}

// The syntax declarations that `name` names in files that SCIP covers,
// which are no definition candidates there: SCIP gives a declaration in
// such a file a symbol of its own, yet an indexer makes some declarations
// local (scip-typescript a function in the closure that compiled code
// makes of a namespace, (function (Disposable) { function create(func)
// {...} })) or records no definition of them (scip-python a class Literal
// in a module that also names typing's Literal), and those are named by
// nothing else. Each with its identifier to pass back; none when there
// are none.
std::optional<std::string> local_declarations_note(const std::string& repo, const std::string& name,
                                                   const std::optional<std::filesystem::path>& working_copy) {
  const auto conn = service().connection(repo);
  if (!orvello::has_scip_tables(*conn) || !orvello::has_syntax_tables(*conn)) return std::nullopt;
  query::RankedCandidates found;
  for (const bool plain : {false, true}) {
    found = query::ranked_definition_candidates(*conn, name, /*with_scip=*/false, symbols::CANDIDATE_LIMIT, plain,
                                                working_copy, /*covered_files=*/true);
    if (found.total > 0) break;
  }
  if (found.total == 0) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& c : found.first) {
    items.push_back(c.symbol + " (" + c.dotted_path + ", " + c.location->path + ":" +
                    std::to_string(c.location->range.start.line + 1) + ")");
  }
  return "the SCIP data gives " + std::string(found.total == 1 ? "a declaration" : "declarations") +
         " of this name no definition (an indexer may make a declaration local, as scip-typescript does the "
         "functions in the closure of a compiled namespace, or leave its definition out), and a file that SCIP "
         "covers offers no syntax candidates, so " +
         (found.total == 1 ? "it is" : "they are") + " no definition candidate" +
         (found.total == 1 ? "" : "s") + ": " + common::join(items, ", ") +
         (found.total > found.first.size() ? " and " + std::to_string(found.total - found.first.size()) + " more"
                                           : std::string()) +
         "; goToDefinition of such an identifier answers its declaration";
}

// The SCIP symbol that goToDefinition answers `symbol` with; none where it
// answers a syntax declaration or no one symbol.
std::optional<std::string> definition_symbol(const std::string& repo, const std::string& symbol) {
  try {
    auto definition = service().resolve_definition(repo, symbol, registered_working_copy(repo));
    if (!definition.symbol.starts_with("syntax:") && symbols::parse_symbol(definition.symbol)) {
      return std::move(definition.symbol);
    }
  } catch (const common::Error&) {
  }
  return std::nullopt;
}

// `ask_service` for `symbol`; where that name resolves to no SCIP symbol,
// for the SCIP symbol that goToDefinition finds for it (a member of a
// supertype that only the type's header names, which the SCIP resolution
// does not read), so that the tools agree on what a name names. Where the
// name is ambiguous, likewise for the one candidate that goToDefinition
// answers with (a function, not the variable by which a package re-exports
// it: loads = decoder.loads).
template <class Ask>
auto for_scip_name(const std::string& repo, const std::string& symbol, Ask ask_service)
    -> decltype(ask_service(symbol)) {
  try {
    return ask_service(symbol);
  } catch (const symbols::SymbolNotFoundError&) {
    const auto found = definition_symbol(repo, symbol);
    if (!found || *found == symbol) throw;
    return ask_service(*found);
  } catch (const symbols::AmbiguousSymbolError& e) {
    const auto found = definition_symbol(repo, symbol);
    if (!found || *found == symbol || e.candidates().size() != e.total() ||
        std::none_of(e.candidates().begin(), e.candidates().end(),
                     [&](const symbols::Candidate& c) { return c.symbol == *found; })) {
      throw;
    }
    return ask_service(*found);
  }
}

}  // namespace

common::JsonValue go_to_definition(const std::string& repo, const std::string& symbol) {
  // C and C++ prototypes are told from definitions by their text, read from
  // the registered working copy; without one (an unregistered snapshot, an
  // unreadable registry) they count as definitions.
  const std::optional<std::filesystem::path> working_copy = registered_working_copy(repo);
  query::SymbolLocationsResult result;
  try {
    result = ask(repo, [&] { return service().resolve_definition(repo, symbol, working_copy); });
  } catch (const symbols::SymbolNotFoundError& e) {
    // A name of a dependency's symbol (heappush, Array#push) has no
    // definition candidate, yet findReferences resolves it: say so rather
    // than call it unknown.
    std::optional<std::string> outside;
    try {
      outside = undefined_symbol_named(repo, symbol);
    } catch (const common::Error&) {
    }
    std::optional<std::string> local;
    try {
      local = local_declarations_note(repo, symbol, working_copy);
    } catch (const common::Error&) {
    }
    if (!outside && local) throw NotedSymbolNotFoundError(e, std::move(*local));
    if (!outside) {
      std::string note = NOT_DECLARED;
      try {
        note += partial_parse_note(repo, symbol, working_copy);
      } catch (const common::Error&) {
      }
      throw NotedSymbolNotFoundError(e, std::move(note));
    }
    const symbols::SymbolNotFoundError named(std::string(e.what()) + "; " + common::repr(symbol) + " names " +
                                             *outside + ", " + NOT_DEFINED_HERE);
    if (local) throw NotedSymbolNotFoundError(named, std::move(*local));
    throw named;
  } catch (const symbols::AmbiguousSymbolError& e) {
    // Overloads differ only in their parameters, which the answer then names.
    std::vector<std::optional<std::string>> lists;
    std::optional<std::string> language;
    bool none_defines = false;
    std::vector<std::optional<std::string>> conditions;
    try {
      const auto conn = service().connection(repo);
      lists = query::written_parameter_lists(*conn, e.candidates(), working_copy);
      conditions = query::go_build_conditions(*conn, e.candidates(), working_copy);
      if (!e.candidates().empty() && e.candidates().front().location) {
        language = orvello::file_language(*conn, e.candidates().front().location->path);
        none_defines = query::declares_without_defining(*conn, e.candidates().front().symbol, working_copy);
      }
    } catch (const common::Error&) {
      throw e;
    }
    throw ParameterListedAmbiguity(e, std::move(lists), std::move(language), none_defines, std::move(conditions));
  }
  common::JsonObject answer = symbol_locations(repo, result);
  if (result.locations.empty() && symbols::parse_symbol(result.symbol)) {
    // An empty list alone reads as a symbol without a definition.
    answer.emplace_back("note", "this symbol is " + std::string(NOT_DEFINED_HERE));
  } else if (result.locations.size() == 1) {
    const auto conn = service().connection(repo);
    if (const auto tag = query::typedef_tag(*conn, result.symbol, working_copy)) {
      // The typedef is all an agent sees of the type unless the answer
      // names the tag that holds its body.
      answer.emplace_back("note", typedef_note(repo, symbol, *tag, working_copy));
    } else if (query::declares_without_defining(*conn, result.symbol, working_copy)) {
      // A prototype reads as the definition unless the answer says otherwise.
      answer.emplace_back("note", BODILESS_ONLY);
    }
  } else if (result.locations.size() > 1 && result.symbol.starts_with("syntax:")) {
    // Only the openings of one Ruby class or module answer so.
    answer.emplace_back("note", "these are the " + std::to_string(result.locations.size()) +
                                    " places that open the one Ruby class or module " + common::repr(symbol) +
                                    ", each adding to it; the first spans the most lines, and `symbol` names it");
  }
  return answer;
}

common::JsonValue find_references(const std::string& repo, const std::string& symbol, std::int64_t offset,
                                  std::int64_t limit) {
  check_page(offset, limit);
  const auto references_of = [&](const std::string& name) { return service().find_references(repo, name); };
  const auto result =
      with_scip_note(repo, [&] { return ask(repo, [&] { return for_scip_name(repo, symbol, references_of); }); });
  // A widely used symbol has thousands of references: they come in pages.
  const Page range = page_of(result.locations.size(), offset, limit);
  common::JsonObject out{
      {"repo", repo},
      {"symbol", result.symbol},
      {"locations", range.items([&](std::size_t i) { return location_json(result.locations[i]); })},
  };
  for (auto& field : range.fields()) out.push_back(std::move(field));
  out.emplace_back("freshness", freshness_json(result.freshness));
  std::set<std::string> used_in;
  for (const auto& location : result.locations) used_in.insert(location.path);
  if (auto note = constructor_note(repo, result.symbol)) {
    out.emplace_back("note", std::move(*note));
  } else if (auto made = initializer_note(repo, result.symbol)) {
    out.emplace_back("note", std::move(*made));
  } else if (auto copy = outside_copy_note(repo, result.symbol, used_in)) {
    out.emplace_back("note", std::move(*copy));
  }
  return out;
}

common::JsonValue call_hierarchy(const std::string& repo, const std::string& symbol, std::int64_t offset,
                                 std::int64_t limit) {
  check_page(offset, limit);
  const auto working_copy = registered_working_copy(repo);
  const auto calls_of = [&](const std::string& name) { return service().call_hierarchy(repo, name, working_copy); };
  const auto result =
      with_scip_note(repo, [&] { return ask(repo, [&] { return for_scip_name(repo, symbol, calls_of); }); });
  // A helper called from everywhere has thousands of callers: both lists come
  // in pages of the same offset and size.
  const Page incoming = page_of(result.incoming.size(), offset, limit);
  const Page outgoing = page_of(result.outgoing.size(), offset, limit);
  const bool truncated = incoming.last < incoming.total || outgoing.last < outgoing.total;
  const std::int64_t next = std::max(incoming.last, outgoing.last);
  std::set<std::string> called_in;
  for (const auto& entry : result.incoming) called_in.insert(entry.location.path);
  common::JsonObject answer{
      {"repo", repo},
      {"symbol", result.symbol},
      {"incoming", incoming.items([&](std::size_t i) { return hierarchy_entry_json(result.incoming[i]); })},
      {"outgoing", outgoing.items([&](std::size_t i) { return hierarchy_entry_json(result.outgoing[i]); })},
      {"incomingTotal", incoming.total},
      {"outgoingTotal", outgoing.total},
      {"offset", offset},
      {"truncated", truncated},
      {"nextOffset", truncated ? common::JsonValue(next) : common::JsonValue()},
      {"freshness", freshness_json(result.freshness)},
  };
  if (auto made = initializer_note(repo, result.symbol)) {
    answer.emplace_back("note", std::move(*made));
  } else if (auto copy = outside_copy_note(repo, result.symbol, called_in)) {
    answer.emplace_back("note", std::move(*copy));
  }
  return answer;
}

common::JsonValue type_hierarchy(const std::string& repo, const std::string& symbol) {
  query::TypeHierarchyResult result;
  const auto types_of = [&](const std::string& name) { return service().type_hierarchy(repo, name); };
  try {
    result = with_scip_note(repo, [&] { return ask(repo, [&] { return for_scip_name(repo, symbol, types_of); }); });
  } catch (const query::CapabilityUnavailableError& e) {
    // Without SCIP data, the type's own header still says what it extends.
    std::vector<std::string> notes;
    if (e.reason() == query::NO_RELATIONSHIP_DATA) {
      if (auto none = no_type_edges_note(repo)) notes.push_back(std::move(*none));
    }
    if (const auto* noted = dynamic_cast<const NotedCapabilityError*>(&e)) notes.push_back(noted->note());
    if (auto off = scip_off_note(repo)) notes.push_back(std::move(*off));
    try {
      if (auto written = written_supertypes_note(repo, symbol)) notes.push_back(std::move(*written));
    } catch (const common::Error&) {
    }
    if (notes.empty()) throw;
    throw NotedCapabilityError(e, common::join(notes, "; "));
  }
  const auto conn = service().connection(repo);
  common::JsonObject answer{
      {"repo", repo},
      {"symbol", result.symbol},
      {"supertypes", type_entries_json(*conn, result.supertypes, /*subtypes=*/false)},
      {"subtypes", type_entries_json(*conn, result.subtypes, /*subtypes=*/true)},
      {"freshness", freshness_json(result.freshness)},
  };
  // A supertype without a location (Exception, EventTarget of lib.dom.d.ts)
  // has no entry; without a word, the answer reads as a type that extends
  // nothing.
  std::set<std::string> unlisted = supertype_symbols(*conn, result.symbol);
  for (const auto& entry : result.supertypes) unlisted.erase(entry.symbol.symbol);
  std::vector<std::string> notes;
  if (!unlisted.empty()) {
    notes.push_back("supertypes that the repository's indexed files do not define have no location and no entry: " +
                    common::join(std::vector<std::string>(unlisted.begin(), unlisted.end()), ", "));
  } else if (result.supertypes.empty()) {
    if (auto written = unrecorded_supertypes_note(*conn, repo, result.symbol)) notes.push_back(std::move(*written));
  }
  if (auto unrecorded = unrecorded_subtypes_note(*conn, repo, result.symbol, result.subtypes)) {
    notes.push_back(std::move(*unrecorded));
  }
  const auto parsed = symbols::parse_symbol(result.symbol);
  if (parsed && result.symbol.starts_with("scip-typescript ") &&
      query::declared_as_interface(*conn, result.symbol, registered_working_copy(repo))) {
    // Without a word, an interface that only interfaces extend reads as one
    // that nothing extends.
    notes.push_back("scip-typescript records the classes that implement an interface but no interface that "
                    "extends one, so interfaces that extend " + parsed->name +
                    " are not among its subtypes: searchCode \"extends " + parsed->name + "\" finds them");
  }
  if (!notes.empty()) answer.emplace_back("note", common::join(notes, "; "));
  return answer;
}

}  // namespace trevik::mcp::detail
