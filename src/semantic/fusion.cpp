#include "semantic/fusion.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "common/text.hpp"

namespace trevik::semantic {
namespace detail {

std::optional<ChunkKey> containing_chunk_key(const std::vector<VectorRow>& vector_rows,
                                             std::string_view file_path, std::int64_t line) {
  for (const VectorRow& row : vector_rows) {
    if (row.file_path == file_path && row.start_line <= line && line <= row.end_line) {
      return ChunkKey{row.file_path, row.start_line, row.end_line};
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// How sharply a text or symbol weight falls with the share of the query it
// explains. Measured on the search-quality benchmark, when a text line still
// credited the vector leg's chunks with a part of the question: at 3 a line or a chunk
// that holds half of a question's words overturns the vector leg's first
// ranks (the fused answer fell below the vector leg on two of four code
// bases), while from 6 on the text leg only lifts chunks whose lines say most
// of the question. At 6 a line holding a little over half of the words still
// lifts the chunk just below the answer past it, since neighbouring vector
// ranks differ by about 1/k^2; 8 needs about 60 % of the words for that and
// ranked better overall, 10 and up dropped answers the text leg had found. A
// keyword or identifier query, whose words one line holds, weighs 1 at any
// exponent.
constexpr double SHARE_EXPONENT = 8.0;

// Words that declare a definition in common languages.
constexpr std::string_view DECLARATION_KEYWORDS[] = {"def",   "class",  "func",      "function",
                                                     "fn",    "struct", "interface", "enum",
                                                     "trait", "impl",   "module",    "type"};

// The start and end line of the key of a file's group: no chunk has line 0.
constexpr std::int64_t FILE_GROUP_LINE = 0;

// The fields of a row that a hit takes.
struct HitRow {
  std::string file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> symbol_name;
  std::string content;
};

struct Entry {
  double score = 0.0;
  std::vector<std::string> sources;
  std::optional<HitRow> row;
};

class Entries {
 public:
  explicit Entries(int k) : k_(k) {}

  void credit(const detail::ChunkKey& key, std::size_t rank, double weight, const char* source,
              std::optional<HitRow> row) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.emplace_back();
    Entry& entry = entries_[it->second];
    entry.score += weight / static_cast<double>(k_ + static_cast<std::int64_t>(rank));
    if (std::find(entry.sources.begin(), entry.sources.end(), source) == entry.sources.end()) {
      entry.sources.emplace_back(source);
    }
    if (!entry.row) entry.row = std::move(row);
  }

  std::vector<Entry>& all() { return entries_; }

 private:
  int k_;
  std::map<detail::ChunkKey, std::size_t> index_;
  std::vector<Entry> entries_;  // in order of first credit
};

// The weight of a text or symbol credit that explains `held` of the query's
// `total` words.
double share_weight(std::size_t held, std::size_t total) {
  if (total == 0) return 1.0;
  const double share = static_cast<double>(held) / static_cast<double>(total);
  return std::pow(share, SHARE_EXPONENT);
}

// The lower-case parts of an identifier, split at "_", at other
// non-alphanumerics and where a lower-case letter or digit meets an upper-case one,
// and the whole identifier lower-cased without separators.
std::set<std::string> name_parts(std::string_view name) {
  std::set<std::string> parts;
  std::string part, whole;
  auto flush = [&] {
    if (!part.empty()) parts.insert(part);
    part.clear();
  };
  char prev = 0;
  for (char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) {
      flush();
    } else {
      if (upper && ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9'))) flush();
      const char lower = upper ? static_cast<char>(c + ('a' - 'A')) : c;
      part.push_back(lower);
      whole.push_back(lower);
    }
    prev = c;
  }
  flush();
  parts.insert(whole);
  return parts;
}

// How many of the query's words are among `parts`: a word held as written
// or without its "_" ("debian_version" is the part "debianversion").
std::size_t words_held(const std::set<std::string>& parts, const std::vector<std::string>& query_words) {
  std::size_t held = 0;
  for (const std::string& word : query_words) {
    std::string joined;
    for (char c : word) {
      if (c != '_') joined.push_back(c);
    }
    held += parts.contains(word) || parts.contains(joined);
  }
  return held;
}

// How many of the query's words a definition's name holds: a word that is
// the whole name or one of its parts.
std::size_t words_named(std::string_view name, const std::vector<std::string>& query_words) {
  return words_held(name_parts(name), query_words);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// How many of the query's words a line of text holds as words of its own.
// The line is cut as a query is (quessa::extract_tokens: runs of letters,
// digits and "_.$+-", without dots at either end); a word is held when it is
// such a run, lower-cased, or one of the run's identifier parts. A word
// inside a longer word is not held: "read" is in "readFile" and "read_all",
// not in "readline" or "thread".
std::size_t words_on_line(std::string_view line, const std::vector<std::string>& query_words) {
  auto token_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '+' ||
           c == '-';
  };
  std::set<std::string> parts;
  for (std::size_t pos = 0; pos < line.size();) {
    if (!token_char(line[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < line.size() && token_char(line[end])) ++end;
    std::string_view run = line.substr(pos, end - pos);
    pos = end;
    while (!run.empty() && run.front() == '.') run.remove_prefix(1);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    parts.merge(name_parts(run));
    // Each component of a dotted run is a word of the line as written:
    // "Minimatch.prototype._matchGlobstar" holds "_matchglobstar".
    for (std::size_t from = 0; from < run.size();) {
      const std::size_t dot = std::min(run.find('.', from), run.size());
      if (dot > from) parts.insert(lower_ascii(run.substr(from, dot - from)));
      from = dot + 1;
    }
    parts.insert(lower_ascii(run));
  }
  return words_held(parts, query_words);
}

// The last component of a dotted path: the definition's own name.
std::string leaf_name(std::string_view dotted_path) {
  const auto dot = dotted_path.rfind('.');
  return std::string(dot == std::string_view::npos ? dotted_path : dotted_path.substr(dot + 1));
}

// One ranked list's credits: each group once, at its rank among the list's
// groups.
class LegCredits {
 public:
  LegCredits(Entries& entries, const char* source) : entries_(entries), source_(source) {}

  void credit(const detail::ChunkKey& key, std::optional<HitRow> row, double weight = 1.0) {
    if (!seen_.insert(key).second) return;
    entries_.credit(key, seen_.size(), weight, source_, std::move(row));
  }

 private:
  Entries& entries_;
  const char* source_;
  std::set<detail::ChunkKey> seen_;
};

}  // namespace

std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<quessa::SymbolHit>& symbol_hits, int k,
                                             const ChunkLocator& locate,
                                             const std::vector<std::string>& query_words) {
  Entries entries(k);
  LegCredits vector_leg(entries, "vector");
  for (const VectorRow& row : vector_rows) {
    vector_leg.credit({row.file_path, row.start_line, row.end_line},
                      HitRow{row.file_path, row.start_line, row.end_line, row.symbol_name, row.content});
  }

  // The group of a text or symbol hit, with the row its entry shows when the
  // hit is the first to credit it: none exactly when the group is a chunk of
  // the vector list, whose entry already has its row.
  std::map<std::pair<std::string, std::int64_t>, std::optional<VectorRow>> located;
  auto group_of = [&](HitRow row) -> std::pair<detail::ChunkKey, std::optional<HitRow>> {
    if (auto key = detail::containing_chunk_key(vector_rows, row.file_path, row.start_line)) {
      return {*key, std::nullopt};
    }
    if (locate) {
      auto [it, added] = located.try_emplace({row.file_path, row.start_line});
      if (added) it->second = locate(row.file_path, row.start_line);
      if (const std::optional<VectorRow>& chunk = it->second) {
        std::optional<std::string> symbol = chunk->symbol_name;
        if (symbol->empty() && row.symbol_name) symbol = row.symbol_name;
        return {
            {chunk->file_path, chunk->start_line, chunk->end_line},
            HitRow{chunk->file_path, chunk->start_line, chunk->end_line, std::move(symbol), chunk->content}};
      }
    }
    detail::ChunkKey file_key{row.file_path, FILE_GROUP_LINE, FILE_GROUP_LINE};
    return {std::move(file_key), std::move(row)};
  };

  // Text groups in order of their first hit, each with the most query words
  // one of its lines holds; then the most words first.
  struct TextGroup {
    detail::ChunkKey key;
    std::optional<HitRow> row;
    std::size_t best_line = 0;
    bool in_vector_leg = false;
  };
  std::vector<TextGroup> text_groups;
  std::map<detail::ChunkKey, std::size_t> text_group_at;
  std::size_t leg_best_line = 0;
  for (const search::ZoektHit& hit : zoekt_hits) {
    auto [key, row] = group_of({hit.path, hit.line_number, hit.line_number, std::nullopt, hit.line_text});
    auto [it, added] = text_group_at.try_emplace(key, text_groups.size());
    if (added) {
      const bool in_vector_leg = !row;
      text_groups.push_back({key, std::move(row), 0, in_vector_leg});
    }
    const std::size_t held = words_on_line(hit.line_text, query_words);
    TextGroup& group = text_groups[it->second];
    group.best_line = std::max(group.best_line, held);
    leg_best_line = std::max(leg_best_line, held);
  }
  std::stable_sort(text_groups.begin(), text_groups.end(),
                   [](const TextGroup& a, const TextGroup& b) { return a.best_line > b.best_line; });
  LegCredits text_leg(entries, "zoekt");
  // Where some line holds two of the query's words or more, a group none of
  // whose lines holds two is no evidence: any line naming one common word of
  // a question would otherwise lift its chunk.
  const std::size_t least_line = leg_best_line >= 2 ? 2 : 0;
  for (TextGroup& group : text_groups) {
    if (group.best_line < least_line) break;  // the groups are in best-line order
    // The vector leg's score of its own chunk already counts every word the
    // chunk holds; a line that holds some of the query's words says nothing
    // more, and its credit would only reorder the vector leg's near-ties. A
    // line that holds all of them (a keyword or identifier query, a phrase)
    // is evidence of another kind and credits the chunk in full.
    if (group.in_vector_leg && group.best_line < query_words.size()) continue;
    text_leg.credit(group.key, std::move(group.row), share_weight(group.best_line, query_words.size()));
  }
  // A name never holds the keyword that declares it ("def rmtree").
  std::vector<std::string> name_words;
  for (const std::string& word : query_words) {
    if (std::find(std::begin(DECLARATION_KEYWORDS), std::end(DECLARATION_KEYWORDS), word) ==
        std::end(DECLARATION_KEYWORDS)) {
      name_words.push_back(word);
    }
  }
  LegCredits symbol_leg(entries, "symbol");
  for (const quessa::SymbolHit& hit : symbol_hits) {
    std::string leaf = leaf_name(hit.dotted_path);
    const double weight = share_weight(words_named(leaf, name_words), name_words.size());
    auto [key, row] = group_of({hit.file_path, hit.start_line, hit.end_line, std::move(leaf), ""});
    symbol_leg.credit(key, std::move(row), weight);
  }

  std::vector<FusedHit> hits;
  hits.reserve(entries.all().size());
  for (Entry& entry : entries.all()) {
    HitRow& row = *entry.row;  // every entry is created with its row
    hits.push_back(FusedHit{
        .repo = std::string(repo),
        .file_path = std::move(row.file_path),
        .start_line = row.start_line,
        .end_line = row.end_line,
        .symbol_name = std::move(row.symbol_name),
        .content = common::slice_code_points(row.content, 0, static_cast<long long>(CONTENT_TRUNCATE)),
        .score = entry.score,
        .sources = std::move(entry.sources),
    });
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace trevik::semantic
