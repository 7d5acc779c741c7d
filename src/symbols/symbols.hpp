// SCIP symbol strings: parsing into package, descriptors and dotted path; the
// per-snapshot name maps (leaf name to candidates) with their process-wide
// cache; and resolution of a bare, dotted or full name to one symbol.
//
// Threads: parsing is pure. The name-map cache is process-wide and
// thread-safe (common::LockedLru, 64 maps by database file; a miss is built
// outside its lock); a map handed out is immutable and shared, so it may be
// read from any thread for as long as the caller holds it. name_map and
// resolve use the given connection as common::Database allows.
// Errors: SymbolNotFoundError and AmbiguousSymbolError from resolve; database
// errors pass through. A database without the global_symbols table (a
// snapshot indexed without SCIP data) reads as one without symbols: its name
// map is empty and every name is not found.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "interfaces/models.hpp"

namespace trevik::symbols {

// SCIP descriptor kinds; the text value of each member is its name.
enum class DescriptorKind { NAMESPACE, TYPE, TERM, METHOD, PARAMETER, TYPE_PARAMETER, META };

// Text value of a member ("NAMESPACE", ..., "TYPE_PARAMETER", "META").
std::string_view to_string(DescriptorKind kind);
// The member whose text value is `value`; any other text raises
// common::ValueError ("'X' is not a valid DescriptorKind").
DescriptorKind descriptor_kind_from_string(std::string_view value);
// A member equals its own text value.
inline bool operator==(DescriptorKind kind, std::string_view value) { return to_string(kind) == value; }

// A parsed SCIP symbol string.
struct ParsedSymbol {
  std::string package{};  // third field, as written
  std::string name{};     // leaf descriptor name, unescaped
  DescriptorKind kind = DescriptorKind::NAMESPACE;
  std::vector<std::string> parents{};  // enclosing descriptor names, outermost first

  // Package, parents and name joined with "." (no escaping).
  std::string dotted_path() const;
  bool operator==(const ParsedSymbol&) const = default;
};

// The parsed symbol, or none for a local symbol and anything malformed.
// Never raises.
std::optional<ParsedSymbol> parse_symbol(std::string_view symbol) noexcept;

// The name of `symbol` within the module that declares it: the names of its
// descriptors after the last namespace descriptor, joined with "."
// (Future.set_result for `asyncio.futures`/Future#set_result().). None for a
// symbol that does not parse and for one that names a namespace itself.
// Never raises.
std::optional<std::string> name_in_module(std::string_view symbol) noexcept;

// A resolvable symbol.
struct Candidate {
  std::string symbol{};
  std::string dotted_path{};
  DescriptorKind kind = DescriptorKind::NAMESPACE;
  std::string source = "scip";  // "scip" or "tree-sitter"
  std::optional<models::Location> location{};
  bool operator==(const Candidate&) const = default;
};

inline constexpr std::size_t CANDIDATE_LIMIT = 10;

// Leaf name (exact, case-sensitive) to a non-empty list of candidates.
// Leaf names iterate in the order of their first appearance; each bucket
// keeps its insertion order.
class NameMap {
 public:
  using Bucket = std::pair<std::string, std::vector<Candidate>>;

  void add(const std::string& leaf, Candidate candidate);
  // The bucket of `leaf`, or null.
  const std::vector<Candidate>* find(std::string_view leaf) const;

  std::vector<Bucket>::const_iterator begin() const { return buckets_.begin(); }
  std::vector<Bucket>::const_iterator end() const { return buckets_.end(); }
  std::size_t size() const { return buckets_.size(); }
  bool empty() const { return buckets_.empty(); }
  bool operator==(const NameMap& other) const { return buckets_ == other.buckets_; }

  // Where (bucket, place in it) the candidates lie that a query can match
  // outside the bucket of its last segment, in the order they were added:
  // those whose leaf is empty or holds a dot, or whose dotted path neither
  // is the leaf nor ends with "." + leaf. Every other candidate's path ends
  // in its leaf as its last segment.
  const std::vector<std::pair<std::size_t, std::size_t>>& irregular() const { return irregular_; }

 private:
  std::vector<Bucket> buckets_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::size_t, std::size_t>> irregular_;
};

struct MatchOptions {
  // When false the candidates' dotted paths are lower-cased before the
  // comparison; the query is never lower-cased.
  bool case_sensitive = true;
};

// Candidates whose dotted path equals `query` or ends with "." + `query`:
// the bucket of the query's last segment when it has a hit, else a scan of
// every bucket in map order. A dotted query that matches nothing so is
// matched once more against the bucket's paths with each TypeScript or
// JavaScript source file among the qualifiers named without its extension,
// as the module it is imported as (util.aborted for
// src/`util.ts`/aborted().).
std::vector<Candidate> dotted_suffix_matches(const NameMap& map, std::string_view query,
                                             MatchOptions options = {});

// The cached name map of the connection's database (shared, read-only; it
// stays valid after eviction). Database errors pass through.
std::shared_ptr<const NameMap> name_map(common::Database& conn);

TREVIK_DEFINE_ERROR(SymbolNotFoundError, common::Error);

// More than one symbol matches a query.
class AmbiguousSymbolError : public common::Error {
 public:
  AmbiguousSymbolError(std::string query, std::vector<Candidate> candidates, std::size_t total);
  const std::string& query() const noexcept { return query_; }
  const std::vector<Candidate>& candidates() const noexcept { return candidates_; }
  std::size_t total() const noexcept { return total_; }

 private:
  std::string query_;
  std::vector<Candidate> candidates_;
  std::size_t total_;
};

// Whether a matched symbol is one the caller prefers (for instance one
// defined in the repository rather than in a dependency).
using Preference = std::function<bool(const Candidate&)>;

// The one SCIP symbol that `query` (a full symbol string, a dotted or a bare
// name) denotes. When `preferred` is given and holds for some of several
// matches, only those count: one of them is the answer, several are the
// ambiguity (with their number as the total). Raises SymbolNotFoundError or
// AmbiguousSymbolError; database errors pass through.
std::string resolve(common::Database& conn, std::string_view query, const Preference& preferred = {});

namespace detail {

inline constexpr std::size_t NAME_MAP_CACHE_MAX_SIZE = 64;
// Characters of an unescaped name.
inline constexpr std::string_view IDENTIFIER_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-$";
// Descriptor suffix characters and their kinds.
inline constexpr std::pair<char, DescriptorKind> SUFFIX_KINDS[] = {
    {'/', DescriptorKind::NAMESPACE},
    {'#', DescriptorKind::TYPE},
    {'.', DescriptorKind::TERM},
    {':', DescriptorKind::META},
};
// Kinds that bare-name resolution may return.
inline constexpr DescriptorKind RESOLVABLE_KINDS[] = {DescriptorKind::NAMESPACE, DescriptorKind::TYPE,
                                                      DescriptorKind::TERM, DescriptorKind::METHOD,
                                                      DescriptorKind::META};

bool is_identifier_char(char c);
// One name (identifier or backtick-escaped) at `start`, with the position
// after it; none when no valid name starts there.
std::optional<std::pair<std::string, std::size_t>> read_name(std::string_view text, std::size_t start);
// The descriptors of a symbol's tail in order; none when malformed or empty.
std::optional<std::vector<std::pair<std::string, DescriptorKind>>> parse_descriptors(std::string_view tail);

bool is_resolvable(DescriptorKind kind);
std::shared_ptr<const NameMap> build_name_map(common::Database& conn);
// The cached lookup behind name_map and resolve: one process-wide
// common::LockedLru of name maps by database file, safe from any thread.
std::shared_ptr<const NameMap> name_map(common::Database& conn);
std::vector<Candidate> matches(const NameMap& map, std::string_view query, MatchOptions options = {});
std::string not_found_message(common::Database& conn, std::string_view query);

// The cache's keys, least recently used first, and a reset (for tests).
std::vector<std::string> cached_name_map_paths();
void clear_name_map_cache();

}  // namespace detail
}  // namespace trevik::symbols

template <>
struct std::hash<trevik::symbols::ParsedSymbol> {
  std::size_t operator()(const trevik::symbols::ParsedSymbol& p) const noexcept;
};
template <>
struct std::hash<trevik::symbols::Candidate> {
  std::size_t operator()(const trevik::symbols::Candidate& c) const noexcept;
};
