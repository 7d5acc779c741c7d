/*
 * Parses SCIP symbol strings with a small scanner, files the resolvable ones of a database under
 * their leaf names, and matches dotted queries against that map. A query given to resolve() is
 * first looked up as a full symbol, then sent through the cached name map and the passes of
 * matches(); when nothing is left, the table is scanned again just to word the error. A map is
 * filled completely before it is shared as const, so the mutable state shared between threads is
 * the cache alone.
 */
#include "symbols/symbols.hpp"

#include <algorithm>
#include <iterator>

#include "common/hash.hpp"
#include "common/lru.hpp"
#include "common/text.hpp"

namespace trevik::symbols {

namespace {

// Read in both directions, by to_string() and descriptor_kind_from_string(). A kind without an
// entry here would print as empty text and could not be read back.
constexpr std::pair<DescriptorKind, std::string_view> KIND_NAMES[] = {
    {DescriptorKind::NAMESPACE, "NAMESPACE"}, {DescriptorKind::TYPE, "TYPE"},
    {DescriptorKind::TERM, "TERM"},           {DescriptorKind::METHOD, "METHOD"},
    {DescriptorKind::PARAMETER, "PARAMETER"}, {DescriptorKind::TYPE_PARAMETER, "TYPE_PARAMETER"},
    {DescriptorKind::META, "META"},
};

// Covers the one-character suffixes only. Methods, parameters and type parameters are told by
// their brackets in parse_descriptors(), and none here makes that whole parse fail.
std::optional<DescriptorKind> suffix_kind(char c) {
  for (const auto& [suffix, kind] : detail::SUFFIX_KINDS) {
    if (suffix == c) return kind;
  }
  return std::nullopt;
}

// The process-wide name maps, keyed by database file path.
using NameMapCache = common::LockedLru<std::string, std::shared_ptr<const NameMap>>;

NameMapCache& name_map_cache() {
  static NameMapCache cache(detail::NAME_MAP_CACHE_MAX_SIZE);
  return cache;
}

// `suffix` must be "." + `query`; the caller builds it once for all candidates. The leading dot
// keeps hits on segment boundaries: "b" hits "a.b" but not "a.ab".
bool path_hits(std::string_view path, std::string_view query, std::string_view suffix) {
  return path == query || common::ends_with(path, suffix);
}

// Extensions of the source files that scip-typescript names as namespace
// descriptors (src/`util.ts`/aborted().).
constexpr std::string_view MODULE_FILE_EXTENSIONS[] = {".ts", ".tsx", ".mts", ".cts",
                                                       ".js", ".jsx", ".mjs", ".cjs"};

// The dotted path of `symbol` with each source file among its qualifiers
// named as its module is imported, without the extension
// (zod.src.v4.core.util.aborted for src/v4/core/`util.ts`/aborted().); none
// when no qualifier is such a file.
std::optional<std::string> module_dotted_path(const std::string& symbol) {
  // Parses the symbol again because the dotted path no longer shows which dots separate qualifiers
  // and which belong to a file name.
  auto parsed = parse_symbol(symbol);
  if (!parsed) return std::nullopt;
  bool renamed = false;
  for (std::string& parent : parsed->parents) {
    for (const std::string_view extension : MODULE_FILE_EXTENSIONS) {
      // The strict size test leaves a qualifier that is nothing but an extension as it is, so no
      // qualifier becomes empty.
      if (parent.size() > extension.size() && common::ends_with(parent, extension)) {
        parent.resize(parent.size() - extension.size());
        renamed = true;
        // One extension is removed per qualifier: "a.js.ts" becomes "a.js", where going on through
        // the list would also strip ".js".
        break;
      }
    }
  }
  if (!renamed) return std::nullopt;
  return parsed->dotted_path();
}

}  // namespace

std::string_view to_string(DescriptorKind kind) {
  for (const auto& [member, name] : KIND_NAMES) {
    if (member == kind) return name;
  }
  return "";
}

// The comparison is exact, so "type" is refused where "TYPE" is accepted.
DescriptorKind descriptor_kind_from_string(std::string_view value) {
  for (const auto& [member, name] : KIND_NAMES) {
    if (name == value) return member;
  }
  throw common::ValueError(common::repr(value) + " is not a valid DescriptorKind");
}

std::string ParsedSymbol::dotted_path() const {
  std::string path = package;
  for (const std::string& parent : parents) {
    path += '.';
    path += parent;
  }
  path += '.';
  path += name;
  return path;
}

namespace detail {

bool is_identifier_char(char c) { return c != '\0' && IDENTIFIER_CHARS.find(c) != std::string_view::npos; }

// The position returned is the one just after the name, closing backtick included, where callers
// expect the suffix. An escaped name may be empty, an unescaped one may not.
std::optional<std::pair<std::string, std::size_t>> read_name(std::string_view text, std::size_t start) {
  const std::size_t n = text.size();
  if (start < n && text[start] == '`') {
    std::string name;
    std::size_t i = start + 1;
    while (i < n) {
      if (text[i] == '`') {
        // A doubled backtick stands for one in the name: "`a``b`#" gives the name a`b and position
        // 6, that of the "#".
        if (i + 1 < n && text[i + 1] == '`') {
          name += '`';
          i += 2;
          continue;
        }
        return std::make_pair(std::move(name), i + 1);
      }
      name += text[i++];
    }
    return std::nullopt;  // no closing backtick
  }
  std::size_t i = start;
  while (i < n && is_identifier_char(text[i])) ++i;
  if (i == start) return std::nullopt;
  return std::make_pair(std::string(text.substr(start, i - start)), i);
}

// All or nothing: one malformed descriptor discards those already read. "a/B#c(+1).(x)" gives a as
// NAMESPACE, B as TYPE, c as METHOD and x as PARAMETER.
std::optional<std::vector<std::pair<std::string, DescriptorKind>>> parse_descriptors(std::string_view tail) {
  std::vector<std::pair<std::string, DescriptorKind>> descriptors;
  const std::size_t n = tail.size();
  std::size_t pos = 0;
  while (pos < n) {
    const char c = tail[pos];
    // A bracket where a name would start opens a parameter; a "(" after a name marks a method and
    // is handled further down.
    if (c == '(' || c == '[') {
      const char closer = c == '(' ? ')' : ']';
      auto name = read_name(tail, pos + 1);
      if (!name) return std::nullopt;
      if (name->second >= n || tail[name->second] != closer) return std::nullopt;
      descriptors.emplace_back(std::move(name->first),
                               c == '(' ? DescriptorKind::PARAMETER : DescriptorKind::TYPE_PARAMETER);
      pos = name->second + 1;
      continue;
    }
    auto name = read_name(tail, pos);
    if (!name) return std::nullopt;
    std::size_t next = name->second;
    if (next >= n) return std::nullopt;  // every descriptor needs its suffix
    if (tail[next] == '(') {
      // The text between the parentheses is skipped and not kept, so the overloads f(). and f(+1).
      // get the same name, kind and dotted path and differ only in their full symbol.
      const std::size_t close = tail.find(')', next);
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 >= n || tail[close + 1] != '.') return std::nullopt;
      descriptors.emplace_back(std::move(name->first), DescriptorKind::METHOD);
      pos = close + 2;
      continue;
    }
    auto kind = suffix_kind(tail[next]);
    if (!kind) return std::nullopt;
    descriptors.emplace_back(std::move(name->first), *kind);
    pos = next + 1;
  }
  // Callers take back() of the result without a test, so an empty list must not leave here.
  if (descriptors.empty()) return std::nullopt;
  return descriptors;
}

bool is_resolvable(DescriptorKind kind) {
  return std::find(std::begin(RESOLVABLE_KINDS), std::end(RESOLVABLE_KINDS), kind) !=
         std::end(RESOLVABLE_KINDS);
}

std::shared_ptr<const NameMap> build_name_map(common::Database& conn) {
  auto map = std::make_shared<NameMap>();
  if (!common::table_exists(conn, "global_symbols")) return map;
  auto stmt = conn.prepare("SELECT symbol FROM global_symbols");
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    std::string symbol = stmt.column_text(0);
    auto parsed = parse_symbol(symbol);
    if (!parsed || !is_resolvable(parsed->kind)) continue;
    // The parsed symbol owns copies of its text, so moving `symbol` into the candidate leaves the
    // name and the dotted path intact.
    map->add(
        parsed->name,
        Candidate{.symbol = std::move(symbol), .dotted_path = parsed->dotted_path(), .kind = parsed->kind});
  }
  return map;
}

std::shared_ptr<const NameMap> name_map(common::Database& conn) {
  const std::string key = common::main_database_path(conn);
  // Distinct in-memory databases would share the empty key: never cached.
  if (key.empty()) return build_name_map(conn);
  // The key says nothing about the file's contents: a hit returns the map built earlier for the
  // same path, without reading global_symbols through this connection.
  return name_map_cache().get_or_build(key, [&] { return build_name_map(conn); });
}

// Tries ever looser passes and stops at the first that hits: the bucket of the query's last
// segment, then candidates filed elsewhere, then paths with module file names shortened. For
// "util.aborted" the bucket is that of "aborted".
std::vector<Candidate> matches(const NameMap& map, std::string_view query, MatchOptions options) {
  const std::string suffix = "." + std::string(query);
  auto hits = [&](const Candidate& c) {
    if (options.case_sensitive) return path_hits(c.dotted_path, query, suffix);
    return path_hits(common::lower(c.dotted_path), query, suffix);
  };
  std::vector<Candidate> result;
  const std::size_t dot = query.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? query : query.substr(dot + 1);
  if (const auto* bucket = map.find(last)) {
    for (const Candidate& c : *bucket) {
      if (hits(c)) result.push_back(c);
    }
    if (!result.empty()) return result;
  }
  if (options.case_sensitive) {
    // Outside the bucket of the last segment only the irregular candidates
    // can hit; their hits are put in map order, as a scan would find them.
    std::vector<std::pair<std::size_t, std::size_t>> at;
    // An example is the file namespace src/`util.ts`/ of package zod: it is filed under "util.ts",
    // while the query "util.ts" looks in bucket "ts".
    for (const auto& place : map.irregular()) {
      if (hits(map.begin()[place.first].second[place.second])) at.push_back(place);
    }
    // Places were noted in the order of adding, which is not map order when a later candidate
    // joined an earlier bucket.
    std::sort(at.begin(), at.end());
    for (const auto& [bucket, index] : at) result.push_back(map.begin()[bucket].second[index]);
  } else {
    // Bucket names keep their case, so the lower-case query "foo" reaches a leaf "Foo" only
    // through this full scan.
    for (const auto& [leaf, bucket] : map) {
      for (const Candidate& c : bucket) {
        if (hits(c)) result.push_back(c);
      }
    }
  }
  if (!result.empty() || dot == std::string_view::npos) return result;
  // A member named through the module that a TypeScript or JavaScript file
  // is imported as (util.aborted, schemas.ZodObject): the file's name
  // without its extension qualifies it.
  if (const auto* bucket = map.find(last)) {
    // Shortening changes qualifiers and never the leaf, so this pass looks only in the leaf's
    // bucket, found by its exact case.
    for (const Candidate& c : *bucket) {
      const auto path = module_dotted_path(c.symbol);
      if (!path) continue;
      if (options.case_sensitive ? path_hits(*path, query, suffix)
                                 : path_hits(common::lower(*path), query, suffix)) {
        result.push_back(c);
      }
    }
  }
  return result;
}

std::string not_found_message(common::Database& conn, std::string_view query) {
  // A full symbol needs five space-separated fields, so a bare or dotted name does not parse and
  // falls through to the scan below.
  if (auto parsed = parse_symbol(query)) {
    return common::repr(query) +
           " looks like a full SCIP symbol string but does not match anything in this index. SCIP "
           "symbols embed the package version, so this is likely stale or from a different package "
           "version -- retry with the bare name " +
           common::repr(parsed->name) + " instead.";
  }
  const std::string suffix = "." + std::string(query);
  if (!common::table_exists(conn, "global_symbols"))
    return "no symbol named " + common::repr(query) + " in this index";
  auto stmt = conn.prepare("SELECT symbol FROM global_symbols");
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    auto parsed = parse_symbol(stmt.column_text(0));
    // Resolvable symbols are in the name map and have already failed to match; only the kinds left
    // out of the map can explain the miss.
    if (!parsed || is_resolvable(parsed->kind)) continue;
    if (path_hits(parsed->dotted_path(), query, suffix)) {
      return common::repr(query) +
             " matches only parameters or type parameters, which are not resolution targets; pass "
             "the full SCIP symbol string to navigate to one";
    }
  }
  return "no symbol named " + common::repr(query) + " in this index";
}

std::vector<std::string> cached_name_map_paths() { return name_map_cache().keys(); }

void clear_name_map_cache() { name_map_cache().clear(); }

}  // namespace detail

// The split stops after four spaces, so the fifth field keeps spaces inside escaped names.
// "scip-python python pkg 1.0 `a.b`/C#f()." gives package pkg, parents a.b and C, name f and the
// dotted path pkg.a.b.C.f. The function is noexcept, so even a failed allocation is caught and
// reads as none.
std::optional<ParsedSymbol> parse_symbol(std::string_view symbol) noexcept {
  try {
    std::vector<std::string> fields = common::split(symbol, " ", 4);
    if (fields.size() < 5) return std::nullopt;
    auto descriptors = detail::parse_descriptors(fields[4]);
    if (!descriptors) return std::nullopt;
    ParsedSymbol parsed;
    parsed.package = std::move(fields[2]);
    // The last descriptor is the symbol itself: its name and kind are taken before pop_back(), and
    // what remains becomes the parents, outermost first.
    parsed.name = std::move(descriptors->back().first);
    parsed.kind = descriptors->back().second;
    descriptors->pop_back();
    for (auto& [name, kind] : *descriptors) parsed.parents.push_back(std::move(name));
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> name_in_module(std::string_view symbol) noexcept {
  try {
    std::vector<std::string> fields = common::split(symbol, " ", 4);
    if (fields.size() < 5) return std::nullopt;
    const auto descriptors = detail::parse_descriptors(fields[4]);
    if (!descriptors || descriptors->back().second == DescriptorKind::NAMESPACE) return std::nullopt;
    // Walks back from the leaf until the descriptor before it is a namespace. With NAMESPACE,
    // TYPE, METHOD it starts at 2 and stops at 1; without a namespace it reaches 0 and every name
    // is joined.
    std::size_t first = descriptors->size() - 1;
    while (first > 0 && (*descriptors)[first - 1].second != DescriptorKind::NAMESPACE) --first;
    std::string name = (*descriptors)[first].first;
    for (std::size_t i = first + 1; i < descriptors->size(); ++i) name += "." + (*descriptors)[i].first;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

void NameMap::add(const std::string& leaf, Candidate candidate) {
  // A view into the candidate, so it may be used only before the candidate is moved into its
  // bucket below.
  const std::string_view path = candidate.dotted_path;
  const bool regular = !leaf.empty() && leaf.find('.') == std::string::npos &&
                       (path == leaf || (path.size() > leaf.size() && path.ends_with(leaf) &&
                                         path[path.size() - leaf.size() - 1] == '.'));
  auto it = index_.find(leaf);
  // A new leaf is indexed under the number its bucket is about to get; the next line knows it by
  // that number being equal to the bucket count, as existing buckets have smaller ones.
  if (it == index_.end()) it = index_.emplace(leaf, buckets_.size()).first;
  if (it->second == buckets_.size()) buckets_.emplace_back(leaf, std::vector<Candidate>{});
  auto& bucket = buckets_[it->second].second;
  // The size before push_back() is the place the candidate is about to take.
  if (!regular) irregular_.emplace_back(it->second, bucket.size());
  bucket.push_back(std::move(candidate));
}

// The pointer is into storage that a later add() may move, so it should not be kept across one.
const std::vector<Candidate>* NameMap::find(std::string_view leaf) const {
  auto it = index_.find(std::string(leaf));
  return it == index_.end() ? nullptr : &buckets_[it->second].second;
}

std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query,
                                             MatchOptions options) {
  return detail::matches(map, query, options);
}

std::shared_ptr<const NameMap> name_map(common::Database& conn) { return detail::name_map(conn); }

// The base class is initialised first, so the message is built from `query` before it is moved
// into the member.
AmbiguousSymbolError::AmbiguousSymbolError(std::string query, std::vector<Candidate> candidates,
                                           std::size_t total)
    : common::Error(common::repr(query) + " is ambiguous (" + std::to_string(total) + " matches)", nullptr,
                    "AmbiguousSymbolError"),
      query_(std::move(query)),
      candidates_(std::move(candidates)),
      total_(total) {}

// The exact lookup comes first and filters nothing: a full symbol resolves even when it names a
// parameter, and `preferred` is not asked.
std::string resolve(common::Database& conn, std::string_view query, const Preference& preferred) {
  if (common::table_exists(conn, "global_symbols")) {
    auto exact = conn.prepare("SELECT symbol FROM global_symbols WHERE symbol = ?");
    exact.bind(1, query);
    if (exact.step()) return exact.column_text(0);
  }
  std::shared_ptr<const NameMap> map = detail::name_map(conn);
  std::vector<Candidate> found = detail::matches(*map, query);
  if (found.size() > 1 && preferred) {
    std::vector<Candidate> kept;
    for (const Candidate& c : found) {
      if (preferred(c)) kept.push_back(c);
    }
    // When no match is preferred, the full list stands and the ambiguity is reported over all of
    // it.
    if (!kept.empty()) found = std::move(kept);
  }
  if (found.size() == 1) return found.front().symbol;
  if (found.empty()) throw SymbolNotFoundError(detail::not_found_message(conn, query));
  // Sorting comes before the cut so that the candidates kept are the first by path; overloads with
  // equal paths keep their map order. With 25 matches the error carries 10 candidates and a total
  // of 25.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.dotted_path < b.dotted_path; });
  const std::size_t total = found.size();
  found.resize(std::min(total, CANDIDATE_LIMIT));
  throw AmbiguousSymbolError(std::string(query), std::move(found), total);
}

}  // namespace trevik::symbols

// Hashes the fields that the defaulted operator== compares, so equal symbols hash alike. The same
// holds for Candidate below.
std::size_t std::hash<trevik::symbols::ParsedSymbol>::operator()(
    const trevik::symbols::ParsedSymbol& p) const noexcept {
  return trevik::common::hash_values(p.package, p.name, p.kind, trevik::common::hash_sequence(p.parents));
}

std::size_t std::hash<trevik::symbols::Candidate>::operator()(
    const trevik::symbols::Candidate& c) const noexcept {
  return trevik::common::hash_values(c.symbol, c.dotted_path, c.kind, c.source, c.location);
}
