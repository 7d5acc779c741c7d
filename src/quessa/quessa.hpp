// Symbol search: turns a natural-language query into a short ranked list of
// symbol-definition locations of one published snapshot. The query is split
// into lower-case word tokens, matched against the leaf names and dotted
// paths of the snapshot's SCIP symbols without regard to case, ranked by
// matches, kind and path, and the best-ranked symbols are looked up in the
// snapshot's definition ranges.
//
// Ownership: the connection belongs to the caller and is only read. Each
// snapshot file's lower-cased name map is cached process-wide (64 files,
// least recently used out); a map is never modified and stays valid for
// every caller holding it after its entry leaves the cache. In-memory and
// temporary databases are never cached.
// Threads: searches may run at once on any threads, each with its own
// connection; the cache takes a lock, ranking reads a map without one.
// Errors: a snapshot without SCIP symbols (no global_symbols table) yields an
// empty list. Otherwise nothing is caught: a database error (a closed
// connection, a definition row without lines) reaches the caller as
// common::SqliteError, and no partial list is returned. A query without
// tokens never fails and never touches the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "symbols/symbols.hpp"

namespace trevik::quessa {

inline constexpr int SYMBOL_TOP_K = 10;

// One symbol-definition location.
struct SymbolHit {
  std::string file_path{};      // relative to the repository root
  std::int64_t start_line = 0;  // one-based
  std::int64_t end_line = 0;    // one-based
  std::string dotted_path{};    // case preserved
  symbols::DescriptorKind kind = symbols::DescriptorKind::NAMESPACE;
  bool operator==(const SymbolHit&) const = default;
};

// The distinct tokens of `query` in order of first occurrence: maximal runs
// of ASCII letters, digits and "_.$+-", full stops stripped at both ends,
// ASCII lower-cased, at least 3 characters and not a stop word.
std::vector<std::string> extract_tokens(std::string_view query);

// At most `limit` definition hits in ranking order (none when `limit` < 1);
// only the 200 best-ranked candidates are looked up.
std::vector<SymbolHit> search_symbols(common::Database& conn, std::string_view query,
                                      int limit = SYMBOL_TOP_K);

// The name map of one snapshot with its keys lower-cased (Unicode): leaf
// names that lower-case alike share one bucket, their candidates joined in
// name-map order. Entries point into the name map, which the lower map keeps
// alive; each carries its candidate's dotted path lower-cased once here.
class LowerMap {
 public:
  struct Entry {
    const symbols::Candidate* candidate;
    std::string lower_dotted_path;
  };
  using Bucket = std::vector<Entry>;

  explicit LowerMap(std::shared_ptr<const symbols::NameMap> names);

  // The bucket of a lower-cased leaf name, or null.
  const Bucket* find(std::string_view key) const;
  // Candidates whose lower-cased dotted path equals `query` or ends with "."
  // + `query` (a lower-case query): the bucket of the query's last segment
  // when it has a hit, else every bucket in map order.
  std::vector<const symbols::Candidate*> dotted_suffix_matches(std::string_view query) const;

  std::vector<std::pair<std::string, Bucket>>::const_iterator begin() const { return buckets_.begin(); }
  std::vector<std::pair<std::string, Bucket>>::const_iterator end() const { return buckets_.end(); }
  std::size_t size() const { return buckets_.size(); }

 private:
  std::shared_ptr<const symbols::NameMap> names_;
  std::vector<std::pair<std::string, Bucket>> buckets_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A new lower map of the connection's snapshot, built from its (cached) name
// map; search_symbols keeps one per snapshot file in its cache, so this is
// the cost of a first search after the cache dropped the file.
std::shared_ptr<const LowerMap> build_lower_map(common::Database& conn);

namespace detail {

inline constexpr std::size_t MIN_TOKEN_LEN = 3;
inline constexpr std::string_view STOPWORDS[] = {"the",   "and",  "for", "with", "that",  "this", "what",
                                                 "where", "when", "why", "who",  "which", "from", "into",
                                                 "are",   "was",  "can", "not",  "all",   "any",  "its",
                                                 "has",   "have", "how", "does", "you",   "your"};
inline constexpr std::size_t CANDIDATE_SCAN_CAP = 200;
inline constexpr std::size_t LOWER_MAP_CACHE_MAX_SIZE = 64;
inline constexpr std::string_view DEFINITION_SQL =
    "SELECT d.relative_path, r.start_line, r.end_line FROM defn_enclosing_ranges r "
    "JOIN global_symbols s ON s.id = r.symbol_id JOIN documents d ON d.id = r.document_id "
    "WHERE s.symbol = ? ORDER BY r.id LIMIT 1";

// TYPE 0, METHOD 1, TERM 2, NAMESPACE 3, META 4, any other kind 99.
int kind_priority(symbols::DescriptorKind kind);

// The cached lower map of the connection's database file.
std::shared_ptr<const LowerMap> lower_map(common::Database& conn);
// Every candidate that scored, best first, without a cap.
std::vector<const symbols::Candidate*> ranked_candidates(const LowerMap& map,
                                                         const std::vector<std::string>& tokens);

// The cache's keys, least recently used first, and a reset (for tests).
std::vector<std::string> cached_lower_map_paths();
void clear_lower_map_cache();

}  // namespace detail
}  // namespace trevik::quessa
