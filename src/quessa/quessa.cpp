/*
 * Finds symbol definitions for a free-text query. Tokens of the query score candidates in a
 * lower-cased name map, and the ranked candidates are then looked up one by one in the database
 * until enough hits are found. Ranking passes around bare pointers into that map, so whoever ranks
 * must hold its shared pointer until the last candidate has been read. The process-wide map cache,
 * keyed by database path, is the state that searches share.
 */
#include "quessa/quessa.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "common/lru.hpp"
#include "common/text.hpp"

namespace trevik::quessa {
namespace detail {
namespace {

using symbols::Candidate;

// Dots stay inside a token, so foo.bar is one dotted token, while foo::bar falls apart into foo
// and bar. Bytes outside ASCII end a token.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '+' || c == '-';
}

bool is_stopword(std::string_view token) {
  return std::find(std::begin(STOPWORDS), std::end(STOPWORDS), token) != std::end(STOPWORDS);
}

// The query must start at a segment border: foo.bar matches a.foo.bar because the character at 9 -
// 7 - 1 = 1 is a dot, but not xfoo.bar, where index 0 holds x. The strict size test keeps that
// index from wrapping below zero.
bool path_matches(std::string_view path, std::string_view query) {
  return path == query ||
         (path.size() > query.size() && path.ends_with(query) && path[path.size() - query.size() - 1] == '.');
}

common::LockedLru<std::string, std::shared_ptr<const LowerMap>>& lower_map_cache() {
  static common::LockedLru<std::string, std::shared_ptr<const LowerMap>> cache(LOWER_MAP_CACHE_MAX_SIZE);
  return cache;
}

// Candidates are told apart by value, as equal records from two buckets
// would be; within one snapshot the symbol string alone differs.
struct ByValueHash {
  std::size_t operator()(const Candidate* c) const noexcept { return std::hash<std::string>{}(c->symbol); }
};
struct ByValueEqual {
  bool operator()(const Candidate* a, const Candidate* b) const noexcept { return *a == *b; }
};

struct Scored {
  const Candidate* candidate;
  int score;
};

}  // namespace

// Breaks ties between equal scores, lower first; 99 sends the kinds not listed behind the others.
int kind_priority(symbols::DescriptorKind kind) {
  using symbols::DescriptorKind;
  switch (kind) {
    case DescriptorKind::TYPE: return 0;
    case DescriptorKind::METHOD: return 1;
    case DescriptorKind::TERM: return 2;
    case DescriptorKind::NAMESPACE: return 3;
    case DescriptorKind::META: return 4;
    default: return 99;
  }
}

std::shared_ptr<const LowerMap> lower_map(common::Database& conn) {
  const std::string path = common::main_database_path(conn);
  // Distinct in-memory databases would share the empty path: never cached.
  if (path.empty()) return build_lower_map(conn);
  return lower_map_cache().get_or_build(path, [&] { return build_lower_map(conn); });
}

// Each plain token gives 1 point to the candidates whose leaf name equals it, each dotted token 1
// point to those whose path ends with it, and each joined pair 2 points. For the tokens http and
// client, a symbol HttpClient scores 2 through the pair httpclient, and one named Client scores 1.
std::vector<const Candidate*> ranked_candidates(const LowerMap& map, const std::vector<std::string>& tokens) {
  std::vector<Scored> table;
  std::unordered_map<const Candidate*, std::size_t, ByValueHash, ByValueEqual> position;
  auto add = [&](const Candidate* candidate, int weight) {
    // `table.size()` is the row a new candidate is about to take, so the index must be recorded
    // before the push. A known candidate keeps its row and only gains score.
    auto [it, inserted] = position.try_emplace(candidate, table.size());
    if (inserted) table.push_back(Scored{candidate, 0});
    table[it->second].score += weight;
  };
  auto add_bucket = [&](const std::string& key, int weight) {
    if (const LowerMap::Bucket* bucket = map.find(key)) {
      for (const LowerMap::Entry& entry : *bucket) add(entry.candidate, weight);
    }
  };

  for (const std::string& token : tokens) {
    if (token.find('.') != std::string::npos) {
      for (const Candidate* candidate : map.dotted_suffix_matches(token)) add(candidate, 1);
    } else {
      add_bucket(token, 1);
    }
  }
  // Neighbours are taken after stop words are gone, so "open the file" also tries openfile.
  // Writing the bound as i + 1 avoids an unsigned wrap when there are no tokens.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].find('.') != std::string::npos || tokens[i + 1].find('.') != std::string::npos) continue;
    add_bucket(tokens[i] + tokens[i + 1], 2);
  }

  struct Keyed {
    int score;
    int priority;
    std::size_t length;
    const Candidate* candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(table.size());
  for (const Scored& s : table) {
    // The length is computed once here, not on each comparison of the sort.
    keyed.push_back(Keyed{s.score, kind_priority(s.candidate->kind),
                          common::count_code_points(s.candidate->dotted_path), s.candidate});
  }
  // Score outweighs the rest: a namespace with 3 points precedes a type with 2. Shorter paths win
  // among equals, then byte order of the path; candidates that tie on everything keep the order in
  // which they first scored.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.length != b.length) return a.length < b.length;
    return a.candidate->dotted_path < b.candidate->dotted_path;
  });
  std::vector<const Candidate*> ranked;
  ranked.reserve(keyed.size());
  for (const Keyed& k : keyed) ranked.push_back(k.candidate);
  return ranked;
}

std::vector<std::string> cached_lower_map_paths() { return lower_map_cache().keys(); }
void clear_lower_map_cache() { lower_map_cache().clear(); }

}  // namespace detail

LowerMap::LowerMap(std::shared_ptr<const symbols::NameMap> names) : names_(std::move(names)) {
  for (const auto& [leaf, candidates] : *names_) {
    std::string key = common::lower(leaf);
    // The index holds positions, not pointers, because `buckets_` may reallocate while it grows.
    // `try_emplace` copies the key, which leaves it intact for the move below.
    auto [it, inserted] = index_.try_emplace(key, buckets_.size());
    if (inserted) buckets_.emplace_back(std::move(key), Bucket{});
    Bucket& bucket = buckets_[it->second].second;
    for (const symbols::Candidate& candidate : candidates) {
      bucket.push_back(Entry{&candidate, common::lower(candidate.dotted_path)});
    }
  }
}

const LowerMap::Bucket* LowerMap::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &buckets_[it->second].second;
}

std::vector<const symbols::Candidate*> LowerMap::dotted_suffix_matches(std::string_view query) const {
  std::vector<const symbols::Candidate*> found;
  const std::size_t dot = query.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? query : query.substr(dot + 1);
  // For asyncio.future the bucket future is tried first, which avoids a full scan in the common
  // case.
  if (const Bucket* bucket = find(last)) {
    for (const Entry& entry : *bucket) {
      if (detail::path_matches(entry.lower_dotted_path, query)) found.push_back(entry.candidate);
    }
    if (!found.empty()) return found;
  }
  // Reached when that bucket is missing or holds no match, so it can only add candidates filed
  // under another leaf name. It visits every entry of the map, which makes an unmatched dotted
  // word the costly kind of token.
  for (const auto& [key, bucket] : buckets_) {
    for (const Entry& entry : bucket) {
      if (detail::path_matches(entry.lower_dotted_path, query)) found.push_back(entry.candidate);
    }
  }
  return found;
}

std::shared_ptr<const LowerMap> build_lower_map(common::Database& conn) {
  return std::make_shared<const LowerMap>(symbols::name_map(conn));
}

std::vector<std::string> extract_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!detail::is_token_char(query[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < query.size() && detail::is_token_char(query[end])) ++end;
    std::string_view run = query.substr(i, end - i);
    // Moves past the whole run before it is trimmed, so the `continue` below cannot meet the same
    // run again.
    i = end;
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    std::string token(run);
    for (char& c : token) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Length is judged after trimming: "What does Foo.Bar. do" yields only foo.bar, as "what" and
    // "does" are stop words and "do" is too short.
    if (token.size() < detail::MIN_TOKEN_LEN || detail::is_stopword(token)) continue;
    if (seen.insert(token).second) tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<SymbolHit> search_symbols(common::Database& conn, std::string_view query, int limit) {
  const std::vector<std::string> tokens = extract_tokens(query);
  std::vector<SymbolHit> hits;
  if (tokens.empty() || limit < 1) return hits;
  // Keeps the map alive for the whole function, even if another search pushes it out of the cache;
  // `ranked` points into it.
  const std::shared_ptr<const LowerMap> map = detail::lower_map(conn);
  std::vector<const symbols::Candidate*> ranked = detail::ranked_candidates(*map, tokens);
  if (ranked.size() > detail::CANDIDATE_SCAN_CAP) ranked.resize(detail::CANDIDATE_SCAN_CAP);
  if (ranked.empty()) return hits;  // also a snapshot without SCIP tables

  common::Statement definition = conn.prepare(detail::DEFINITION_SQL);
  for (const symbols::Candidate* candidate : ranked) {
    // SQLite refuses to bind a statement that has stepped to a row and was not reset, so this must
    // come before the bind.
    definition.reset();
    definition.bind(1, candidate->symbol);
    // A symbol without a definition range is passed over and does not use up a place within
    // `limit`.
    if (!definition.step()) continue;
    if (definition.is_null(1) || definition.is_null(2)) {
      throw common::SqliteError(
          "definition range of " + common::repr(candidate->symbol) + " has no start or end line",
          SQLITE_MISMATCH);
    }
    hits.push_back(SymbolHit{.file_path = definition.column_text(0),
                             .start_line = definition.column_int(1) + 1,
                             .end_line = definition.column_int(2) + 1,
                             .dotted_path = candidate->dotted_path,
                             .kind = candidate->kind});
    if (hits.size() >= static_cast<std::size_t>(limit)) break;
  }
  return hits;
}

}  // namespace trevik::quessa
