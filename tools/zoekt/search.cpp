#include "zoekt/search.hpp"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <string_view>
#include <thread>
#include <utility>

#include "common/parallel.hpp"
#include "common/thread_annotations.hpp"
#include "zoekt/rank.hpp"

namespace trevik::zoekt {

namespace {

using Kind = QueryNode::Kind;
// A byte range [first, second) of a file's content or name.
using Range = std::pair<std::size_t, std::size_t>;

QueryNode constant(bool value) {
  QueryNode node;
  node.kind = Kind::Const;
  node.value = value;
  return node;
}

// The query for one shard: repository and branch conditions become the
// constants they are for this shard's repository, and constants are folded.
QueryNode resolve(const QueryNode& node, const ShardMeta& meta) {
  switch (node.kind) {
    case Kind::Repo: return constant(re2::RE2::PartialMatch(meta.repo_name, *node.regex));
    case Kind::Branch: return constant(re2::RE2::PartialMatch(meta.branch, *node.regex));
    case Kind::Not: {
      QueryNode child = resolve(node.children.front(), meta);
      if (child.kind == Kind::Const) return constant(!child.value);
      QueryNode out;
      out.kind = Kind::Not;
      out.children.push_back(std::move(child));
      return out;
    }
    case Kind::And:
    case Kind::Or: {
      // The value that decides an And (false) or an Or (true) on its own.
      bool absorbing = node.kind == Kind::Or;
      QueryNode out;
      out.kind = node.kind;
      for (const auto& child : node.children) {
        QueryNode resolved = resolve(child, meta);
        if (resolved.kind == Kind::Const) {
          if (resolved.value == absorbing) return constant(absorbing);
          continue;
        }
        out.children.push_back(std::move(resolved));
      }
      if (out.children.empty()) return constant(!absorbing);
      if (out.children.size() == 1) return std::move(out.children.front());
      return out;
    }
    default: return node;
  }
}

bool has_content(const QueryNode& node) {
  if (node.kind == Kind::Content) return true;
  return std::any_of(node.children.begin(), node.children.end(), has_content);
}

// Every non-empty, non-overlapping match of `regex` in `text`, in order,
// in `out` (what it held is dropped, its memory kept).
void find_all(const re2::RE2& regex, std::string_view text, std::vector<Range>& out) {
  out.clear();
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && regex.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    if (end == start) {
      pos = start + 1;
      continue;
    }
    out.emplace_back(start, end);
    pos = end;
  }
}

std::vector<Range> find_all(const re2::RE2& regex, std::string_view text) {
  std::vector<Range> out;
  find_all(regex, text, out);
  return out;
}

// One byte of a plain-string search: a byte `b` of the text is `value`
// when (b | or_bits) == value, so that with or_bits 0x20 a lower-case ASCII
// letter stands for itself and its upper case, and nothing else.
struct BytePattern {
  unsigned char value = 0;
  unsigned char or_bits = 0;
  bool matches(unsigned char b) const { return (b | or_bits) == value; }
};

BytePattern byte_pattern(char c, bool fold) {
  const auto value = static_cast<unsigned char>(c);
  return {value, static_cast<unsigned char>(fold && value >= 'a' && value <= 'z' ? 0x20 : 0)};
}

// A plain-string search in one text: the places where the needle's first
// and last bytes both are, found many at a time, are offered to consider(),
// in increasing order, which compares them whole.
class LiteralSearch {
 public:
  // The occurrences go to `found`, which must be empty.
  LiteralSearch(std::string_view needle, std::string_view text, bool fold, std::vector<Range>& found)
      : needle_(needle),
        bytes_(reinterpret_cast<const unsigned char*>(text.data())),
        fold_(fold),
        first_(byte_pattern(needle.front(), fold)),
        last_(byte_pattern(needle.back(), fold)),
        found_(found) {}

  const unsigned char* bytes() const { return bytes_; }
  std::size_t size() const { return needle_.size(); }
  BytePattern first() const { return first_; }
  BytePattern last() const { return last_; }

  void consider(std::size_t at) {
    if (at < next_ || !inner_matches(at)) return;
    found_.emplace_back(at, at + needle_.size());
    next_ = at + needle_.size();
  }
  // Every place up to `last_start`, from `from`, one at a time.
  void scan_rest(std::size_t from, std::size_t last_start) {
    for (std::size_t at = from; at <= last_start; ++at) {
      if (first_.matches(bytes_[at]) && last_.matches(bytes_[at + needle_.size() - 1])) consider(at);
    }
  }
 private:
  // The bytes between the first and the last.
  bool inner_matches(std::size_t at) const {
    const std::size_t size = needle_.size();
    if (!fold_) return std::memcmp(bytes_ + at + 1, needle_.data() + 1, size > 2 ? size - 2 : 0) == 0;
    for (std::size_t k = 1; k + 1 < size; ++k) {
      if (!byte_pattern(needle_[k], true).matches(bytes_[at + k])) return false;
    }
    return true;
  }

  std::string_view needle_;
  const unsigned char* bytes_;
  bool fold_;
  BytePattern first_, last_;
  std::size_t next_ = 0;  // where the next occurrence may start
  std::vector<Range>& found_;
};

#if defined(__SSE2__)
// Places [from, last_start] sixteen at a time, while sixteen remain; returns
// the first place not looked at.
std::size_t scan_sse2(LiteralSearch& search, std::size_t from, std::size_t last_start) {
  const unsigned char* bytes = search.bytes();
  const std::size_t tail = search.size() - 1;
  const __m128i first_value = _mm_set1_epi8(static_cast<char>(search.first().value));
  const __m128i first_or = _mm_set1_epi8(static_cast<char>(search.first().or_bits));
  const __m128i last_value = _mm_set1_epi8(static_cast<char>(search.last().value));
  const __m128i last_or = _mm_set1_epi8(static_cast<char>(search.last().or_bits));
  std::size_t pos = from;
  for (; pos + 16 <= last_start + 1; pos += 16) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos + tail));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, first_or), first_value),
                                       _mm_cmpeq_epi8(_mm_or_si128(tails, last_or), last_value));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1)
      search.consider(pos + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
  return pos;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define TREVIK_ZOEKT_AVX2 1
// The same, thirty-two places at a time, on a processor with AVX2.
__attribute__((target("avx2"))) std::size_t scan_avx2(LiteralSearch& search, std::size_t from,
                                                      std::size_t last_start) {
  const unsigned char* bytes = search.bytes();
  const std::size_t tail = search.size() - 1;
  const __m256i first_value = _mm256_set1_epi8(static_cast<char>(search.first().value));
  const __m256i first_or = _mm256_set1_epi8(static_cast<char>(search.first().or_bits));
  const __m256i last_value = _mm256_set1_epi8(static_cast<char>(search.last().value));
  const __m256i last_or = _mm256_set1_epi8(static_cast<char>(search.last().or_bits));
  std::size_t pos = from;
  for (; pos + 32 <= last_start + 1; pos += 32) {
    const __m256i heads = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + pos));
    const __m256i tails = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + pos + tail));
    const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(heads, first_or), first_value),
                                          _mm256_cmpeq_epi8(_mm256_or_si256(tails, last_or), last_value));
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(both)); mask != 0; mask &= mask - 1)
      search.consider(pos + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
  return pos;
}
#endif

// Every non-overlapping occurrence of `needle` (not empty) in `text`, in
// `out` (what it held is dropped, its memory kept); with `fold`, `needle` is
// lower-case ASCII and ASCII letters of `text` match in either case.
void find_literal(std::string_view needle, std::string_view text, bool fold, std::vector<Range>& out) {
  out.clear();
  if (needle.empty() || needle.size() > text.size()) return;
  LiteralSearch search(needle, text, fold, out);
  const std::size_t last_start = text.size() - needle.size();
  std::size_t pos = 0;
#if defined(TREVIK_ZOEKT_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) pos = scan_avx2(search, pos, last_start);
#endif
#if defined(__SSE2__)
  pos = scan_sse2(search, pos, last_start);
#endif
  search.scan_rest(pos, last_start);
}

#if defined(TREVIK_ZOEKT_AVX2)
// How many times `byte` occurs in text[i, end), thirty-two bytes at a time
// while as many remain, on a processor with AVX2; `i` moves past them.
__attribute__((target("avx2"))) std::size_t count_byte_avx2(std::string_view text, std::size_t& i,
                                                            std::size_t end, char byte) {
  std::size_t count = 0;
  const __m256i pattern = _mm256_set1_epi8(byte);
  while (i + 32 <= end) {
    // Thirty-two counts of one byte each, summed before any can overflow.
    __m256i counts = _mm256_setzero_si256();
    const std::size_t blocks = std::min<std::size_t>((end - i) / 32, 255);
    for (std::size_t k = 0; k < blocks; ++k, i += 32) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(block, pattern));
    }
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());  // four sums of eight
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                      _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return count;
}
#endif

// How many times `byte` occurs in text[begin, end).
std::size_t count_byte(std::string_view text, std::size_t begin, std::size_t end, char byte) {
  std::size_t count = 0;
  std::size_t i = begin;
#if defined(TREVIK_ZOEKT_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) count += count_byte_avx2(text, i, end, byte);
#endif
#if defined(__SSE2__)
  const __m128i pattern = _mm_set1_epi8(byte);
  while (i + 16 <= end) {
    // Sixteen counts of one byte each, summed before any can overflow.
    __m128i counts = _mm_setzero_si128();
    const std::size_t blocks = std::min<std::size_t>((end - i) / 16, 255);
    for (std::size_t k = 0; k < blocks; ++k, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, pattern));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());  // two sums of eight
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < end; ++i) count += text[i] == byte;
  return count;
}

// The matches of each content pattern of one file, kept by the caller from
// file to file so that their lists' memory is reused.
struct PatternMatches {
  std::vector<std::pair<const QueryNode*, std::vector<Range>>> lists;
  std::size_t used = 0;  // lists[0, used) are the current file's
};

// One file while the query is evaluated on it: its content is read at most
// once, into a buffer the caller keeps from file to file, and each content
// pattern is run over it at most once, into lists the caller keeps too.
class Document {
 public:
  Document(Shard& shard, const Shard::Entry& entry, ContentBuffer& buffer, PatternMatches& matches)
      : shard_(shard), entry_(entry), buffer_(buffer), matches_(matches) {
    matches_.used = 0;
  }

  const Shard::Entry& entry() const { return entry_; }

  std::string_view content() {
    if (!loaded_) {
      content_ = shard_.read_content(entry_.id, buffer_);
      loaded_ = true;
    }
    return content_;
  }

  // The matches of a content pattern; the reference is valid until the next call.
  const std::vector<Range>& matches(const QueryNode& node) {
    auto& lists = matches_.lists;
    // A query has few patterns: a list is quicker to search than to hash.
    for (std::size_t i = 0; i < matches_.used; ++i) {
      if (lists[i].first == &node) return lists[i].second;
    }
    if (matches_.used == lists.size()) lists.emplace_back();
    auto& [pattern, ranges] = lists[matches_.used++];
    pattern = &node;
    if (node.literal) {
      find_literal(*node.literal, content(), !node.regex->options().case_sensitive(), ranges);
    } else {
      find_all(*node.regex, content(), ranges);
    }
    return ranges;
  }

  bool eval(const QueryNode& node) {
    switch (node.kind) {
      case Kind::Const: return node.value;
      case Kind::Not: return !eval(node.children.front());
      case Kind::And:
      case Kind::Or: {
        bool want = node.kind == Kind::Or;
        // Conditions on the name and language first: they need no content.
        for (bool costly : {false, true}) {
          for (const auto& child : node.children) {
            if (has_content(child) == costly && eval(child) == want) return want;
          }
        }
        return !want;
      }
      case Kind::Content: return !matches(node).empty();
      case Kind::FileName: return re2::RE2::PartialMatch(entry_.path, *node.regex);
      case Kind::Lang: return language_matches(node.text, entry_.language);
      case Kind::Repo:
      case Kind::Branch: break;  // resolved per shard before any file is evaluated
    }
    return true;
  }

 private:
  Shard& shard_;
  const Shard::Entry& entry_;
  ContentBuffer& buffer_;
  std::string_view content_;
  bool loaded_ = false;
  PatternMatches& matches_;
};

// Candidate file ids (ascending), or none when every file is a candidate.
using IdSet = std::optional<std::vector<std::int64_t>>;

IdSet content_candidates(const QueryNode& node, Shard& shard) {
  const Prefilter& prefilter = *node.prefilter;
  if (prefilter.unfiltered) return std::nullopt;
  // (file, atom) for every atom a file may hold; sorted, each file's atoms
  // come together and in order.
  std::vector<std::pair<std::int64_t, int>> atoms_by_file;
  for (std::size_t i = 0; i < prefilter.atoms.size(); ++i) {
    const std::string& atom = prefilter.atoms[i];
    // The trigram table folds case its own way beyond ASCII; such an atom
    // cannot narrow safely.
    if (std::any_of(atom.begin(), atom.end(), [](char c) { return (c & 0x80) != 0; })) {
      return std::nullopt;
    }
    // Files holding NUL are never indexed: no file has such an atom.
    if (atom.find('\0') != std::string::npos) continue;
    for (std::int64_t id : shard.files_with_trigrams(atom))
      atoms_by_file.emplace_back(id, static_cast<int>(i));
  }
  std::sort(atoms_by_file.begin(), atoms_by_file.end());
  std::vector<std::int64_t> ids;
  std::vector<int> atoms, potential;
  // Files holding the same atoms get the same answer, which is asked once
  // per set of atoms: a term of one atom asks it once, not once per file.
  std::map<std::vector<int>, bool> possible;
  for (std::size_t k = 0; k < atoms_by_file.size();) {
    const std::int64_t id = atoms_by_file[k].first;
    atoms.clear();
    for (; k < atoms_by_file.size() && atoms_by_file[k].first == id; ++k)
      atoms.push_back(atoms_by_file[k].second);
    auto known = possible.find(atoms);
    if (known == possible.end()) {
      potential.clear();
      prefilter.filter->AllPotentials(atoms, &potential);
      known = possible.emplace(atoms, !potential.empty()).first;
    }
    if (known->second) ids.push_back(id);
  }
  return ids;
}

IdSet candidates(const QueryNode& node, Shard& shard) {
  switch (node.kind) {
    case Kind::Content: return content_candidates(node, shard);
    case Kind::Const: return node.value ? IdSet() : IdSet(std::vector<std::int64_t>{});
    case Kind::And: {
      IdSet out;
      for (const auto& child : node.children) {
        IdSet ids = candidates(child, shard);
        if (!ids) continue;
        if (!out) {
          out = std::move(ids);
          continue;
        }
        std::vector<std::int64_t> both;
        std::set_intersection(out->begin(), out->end(), ids->begin(), ids->end(), std::back_inserter(both));
        out = std::move(both);
      }
      return out;
    }
    case Kind::Or: {
      std::vector<std::int64_t> out;
      for (const auto& child : node.children) {
        IdSet ids = candidates(child, shard);
        if (!ids) return std::nullopt;
        std::vector<std::int64_t> either;
        std::set_union(out.begin(), out.end(), ids->begin(), ids->end(), std::back_inserter(either));
        out = std::move(either);
      }
      return out;
    }
    default: return std::nullopt;
  }
}

// The content and file-name patterns that are not negated: their matches
// are the ones reported.
void positive_patterns(const QueryNode& node, bool negated, std::vector<const QueryNode*>& content,
                       std::vector<const QueryNode*>& names) {
  if (node.kind == Kind::Not) {
    positive_patterns(node.children.front(), !negated, content, names);
    return;
  }
  if (!negated && node.kind == Kind::Content) content.push_back(&node);
  if (!negated && node.kind == Kind::FileName) names.push_back(&node);
  for (const auto& child : node.children) positive_patterns(child, negated, content, names);
}

// The files of a shard that the query, resolved for it, may match: the
// trigram candidates, or every file.
std::vector<const Shard::Entry*> candidate_entries(const QueryNode& resolved, Shard& shard) {
  std::vector<const Shard::Entry*> out;
  if (resolved.kind == Kind::Const && !resolved.value) return out;
  IdSet ids = candidates(resolved, shard);
  const auto& entries = shard.entries();
  if (!ids) {
    for (const auto& entry : entries) out.push_back(&entry);
    return out;
  }
  for (std::int64_t id : *ids) {
    // Ids are dense from 1 in the order of the entries.
    if (id < 1 || id > static_cast<std::int64_t>(entries.size())) continue;
    out.push_back(&entries[static_cast<std::size_t>(id - 1)]);
  }
  return out;
}

// Most bytes one search holds of the files it shows, as the bytes of their
// lines or as their rendered text, to show them without reading the
// contents again.
constexpr std::size_t HELD_BYTES = 64u << 20;

// Below this many files per thread, more threads cost more than they save.
constexpr std::size_t FILES_PER_WORKER = 256;
// Shards a thread looks up at least: a search of many shards looks up their
// candidates on several threads from its start, where a query's trigrams
// cost some microseconds in each shard (tens for a long word), whether or
// not any file holds them.
constexpr std::size_t SHARDS_PER_WORKER = 8;
// Files a thread takes at once: files differ much in size, so the threads
// take small runs as they finish the last rather than a fixed share each;
// and the runs shrink, down to one file, as the files left become fewer
// than FILES_LEFT_PER_TAKE runs, so that a thread that stops for a while (on
// a machine with more threads to run than processors) does not hold back
// many files from the others at the end of a search.
constexpr std::size_t FILES_PER_TAKE = 32;
constexpr std::size_t FILES_LEFT_PER_TAKE = 2 * common::MAX_WORKERS;

// A match of one reported pattern: `term` numbers the positive content
// patterns of the query (name matches all have term 0).
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t term = 0;
};

// Sorted, non-overlapping union of match lists: where two matches overlap,
// the one that starts first (the longer one on a tie) is kept.
std::vector<Match> merge_matches(std::vector<Match> matches) {
  // The matches of one pattern already are (and most answers have one).
  bool merged = true;
  for (std::size_t i = 1; i < matches.size() && merged; ++i) merged = matches[i - 1].end <= matches[i].start;
  if (merged) return matches;
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Match> out;
  for (const auto& match : matches) {
    if (!out.empty() && match.start < out.back().end) continue;
    out.push_back(match);
  }
  return out;
}

// A line holding matches, with its score.
struct ScoredLine {
  std::size_t start = 0;  // the line's bytes [start, end) in the content, line feed excluded
  std::size_t end = 0;
  std::int64_t number = 0;
  std::uint32_t first = 0;  // its matches: Hit::matches[first, first + count)
  std::uint32_t count = 0;
  double score = 0;
};

// A file's score: its three best line scores, compared in order.
using FileScore = std::array<double, 3>;

struct Hit {
  std::shared_ptr<Shard> shard;
  const Shard::Entry* entry;
  std::vector<Match> matches;     // content matches in order, or name matches when name_only
  std::vector<ScoredLine> lines;  // best first, then by rarity and line number (score_lines)
  FileScore score{};
  bool test = false;  // a file of test code (common::is_test_path)
  bool name_only = false;
  // The bytes of lines[0, kept_lines), one after another, copied while the
  // content was at hand, so that showing them needs no second read.
  std::string kept;
  std::size_t kept_lines = 0;
  // The file as shown, rendered while the content was at hand; empty when it was not.
  RenderedText rendered;
  // Its shard's place in the search's shards, which orders files of one
  // repository and path in different shards.
  std::size_t shard_index = 0;

  // Lines it can show: its content lines, or the one line of its name.
  std::size_t line_count() const { return name_only ? 1 : lines.size(); }
};

// What the rank of a file compares, held together rather than reached
// through the hit, its shard and its entry at each comparison.
struct RankKey {
  FileScore score{};
  bool test = false;
  // Its repository's place among the names of the search's repositories,
  // in name order: compared as the names are, without comparing their bytes.
  std::uint32_t repo = 0;
  std::string_view path;
  std::size_t shard_index = 0;
  std::int64_t id = 0;
  Hit* hit = nullptr;
};

RankKey rank_key(Hit& hit, std::uint32_t repo) {
  return {hit.score, hit.test, repo, hit.entry->path, hit.shard_index, hit.entry->id, &hit};
}

// The place of each shard's repository among the distinct repository names
// of `shards`, in name order.
std::vector<std::uint32_t> repository_places(const ShardSet& shards) {
  std::vector<std::string_view> names;
  for (const auto& shard : shards) names.push_back(shard->meta().repo_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::uint32_t> places;
  for (const auto& shard : shards) {
    places.push_back(static_cast<std::uint32_t>(
        std::lower_bound(names.begin(), names.end(), std::string_view(shard->meta().repo_name)) - names.begin()));
  }
  return places;
}

// A file ranks by its best line, then a file of the code before one of its
// tests, then by its second and third lines, then by repository and path.
bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.score[0] != b.score[0]) return a.score[0] > b.score[0];
  if (a.test != b.test) return b.test;
  if (a.score != b.score) return a.score > b.score;
  if (a.repo != b.repo) return a.repo < b.repo;
  if (a.path != b.path) return a.path < b.path;
  return a.shard_index != b.shard_index ? a.shard_index < b.shard_index : a.id < b.id;
}

// Sorted runs merged into one, pairwise, a round at a time.
std::vector<RankKey> merge_pairwise(std::vector<std::vector<RankKey>> runs) {
  if (runs.empty()) return {};
  while (runs.size() > 1) {
    std::vector<std::vector<RankKey>> merged;
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
      std::vector<RankKey>& out = merged.emplace_back(runs[i].size() + runs[i + 1].size());
      std::merge(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(), out.begin(),
                 ranks_before);
    }
    if (runs.size() % 2 == 1) merged.push_back(std::move(runs.back()));
    runs = std::move(merged);
  }
  return std::move(runs.front());
}

// Below this many keys a part, more threads merging cost more than they save.
constexpr std::size_t KEYS_PER_MERGER = 1024;
// Keys sampled from each run for each part, to choose where the parts end.
constexpr std::size_t SAMPLES_PER_PART = 4;

// Sorted runs merged into one. Many keys are cut into parts of about equal
// size by keys sampled from every run, each part merged from the runs'
// keys that fall in it on a thread of its own: the merge runs alone after
// the search, and a comparison that reaches the paths reads memory far apart
// (some 90 ns a key for the 3,772 files of an uncapped "f:\.go$ err").
std::vector<RankKey> merge_runs(std::vector<std::vector<RankKey>> runs) {
  std::size_t total = 0;
  for (const auto& run : runs) total += run.size();
  const std::size_t parts = common::worker_count(total, KEYS_PER_MERGER);
  if (parts < 2) return merge_pairwise(std::move(runs));
  std::vector<RankKey> samples;
  const std::size_t per_run = parts * SAMPLES_PER_PART;
  for (const auto& run : runs) {
    for (std::size_t i = 1; i <= per_run && !run.empty(); ++i) samples.push_back(run[i * run.size() / (per_run + 1)]);
  }
  std::sort(samples.begin(), samples.end(), ranks_before);
  // Part p holds, of each run r, the keys [bounds[p][r], bounds[p + 1][r]):
  // those before the p-th splitter and not before the one ahead of it.
  std::vector<std::vector<std::size_t>> bounds(parts + 1, std::vector<std::size_t>(runs.size(), 0));
  for (std::size_t r = 0; r < runs.size(); ++r) bounds[parts][r] = runs[r].size();
  for (std::size_t p = 1; p < parts; ++p) {
    const RankKey& splitter = samples[p * samples.size() / parts];
    for (std::size_t r = 0; r < runs.size(); ++r) {
      bounds[p][r] = static_cast<std::size_t>(
          std::lower_bound(runs[r].begin(), runs[r].end(), splitter, ranks_before) - runs[r].begin());
    }
  }
  std::vector<std::size_t> starts(parts + 1, 0);
  for (std::size_t p = 0; p < parts; ++p) {
    starts[p + 1] = starts[p];
    for (std::size_t r = 0; r < runs.size(); ++r) starts[p + 1] += bounds[p + 1][r] - bounds[p][r];
  }
  std::vector<RankKey> out(total);
  common::run_slices(parts, parts, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t p = begin; p < end; ++p) {
      std::vector<std::vector<RankKey>> pieces;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        pieces.emplace_back(runs[r].begin() + static_cast<std::ptrdiff_t>(bounds[p][r]),
                            runs[r].begin() + static_cast<std::ptrdiff_t>(bounds[p + 1][r]));
      }
      const std::vector<RankKey> merged = merge_pairwise(std::move(pieces));
      std::copy(merged.begin(), merged.end(), out.begin() + static_cast<std::ptrdiff_t>(starts[p]));
    }
  });
  return out;
}

// The start of the line holding text[pos]: the last line feed before `pos`
// is looked for in windows that double from LINE_WINDOW bytes back, so that
// the look costs about the line's length, not the text's before it (a
// checked build's memrchr reads its whole range).
constexpr std::size_t LINE_WINDOW = 256;

std::size_t line_start_of(std::string_view text, std::size_t pos) {
  for (std::size_t window = LINE_WINDOW; pos > 0; window *= 2) {
    const std::size_t from = pos > window ? pos - window : 0;
    const void* newline = ::memrchr(text.data() + from, '\n', pos - from);
    if (newline != nullptr)
      return static_cast<std::size_t>(static_cast<const char*>(newline) - text.data()) + 1;
    pos = from;
  }
  return 0;
}

std::size_t line_end_of(std::string_view text, std::size_t pos) {
  std::size_t newline = text.find('\n', pos);
  return newline == std::string_view::npos ? text.size() : newline;
}

// The lines of `text` holding `matches` (in order), each scored by the
// distinct terms it holds and the best match of each (see rank.hpp); best
// first. Among lines of equal score, those holding terms that fewer of the
// file's lines hold come first (a line naming the query's identifier before
// one holding only its "def"), then line order.
std::vector<ScoredLine> score_lines(std::string_view text, const std::vector<Match>& matches,
                                    std::size_t terms, std::string_view language) {
  const LanguageRules rules(language);
  std::vector<ScoredLine> lines;
  lines.reserve(matches.size());  // at most a line per match
  std::vector<double> best(std::max<std::size_t>(terms, 1), -1);
  std::vector<std::uint32_t> touched;
  // With several terms: the terms of each line, one line after another, and
  // how many lines hold each term. With one, every line holds it.
  const bool several_terms = best.size() > 1;
  std::vector<std::uint32_t> line_terms;
  std::vector<std::size_t> terms_end;
  std::vector<std::size_t> lines_holding(best.size(), 0);
  auto close_line = [&] {
    if (lines.empty()) return;
    // Summed in term order, so that lines holding the same terms, in any
    // order, get the same score and rarity to the last bit.
    std::sort(touched.begin(), touched.end());
    double score = 0;
    for (std::uint32_t term : touched) {
      score += TERM_SCORE + best[term];
      best[term] = -1;
      if (several_terms) {
        line_terms.push_back(term);
        ++lines_holding[term];
      }
    }
    if (several_terms) terms_end.push_back(line_terms.size());
    touched.clear();
    lines.back().score = score;
  };
  std::int64_t number = 1;
  std::size_t counted_to = 0;  // newlines before this offset are counted
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Match& match = matches[i];
    if (lines.empty() || match.start > lines.back().end) {
      close_line();
      const std::size_t start = line_start_of(text, match.start);
      number += static_cast<std::int64_t>(count_byte(text, counted_to, start, '\n'));
      counted_to = start;
      lines.push_back({start, line_end_of(text, match.start), number, static_cast<std::uint32_t>(i), 0, 0});
    }
    ScoredLine& line = lines.back();
    ++line.count;
    const std::string_view bytes = text.substr(line.start, line.end - line.start);
    // A match running over the line's end counts up to that end.
    const std::size_t stop = std::min(match.end, line.end);
    const double score = stop > match.start ? match_score(bytes, match.start - line.start, stop - line.start,
                                                          rules, text.substr(line.end))
                                            : INSIDE_SCORE;
    const std::uint32_t term =
        std::min<std::uint32_t>(match.term, static_cast<std::uint32_t>(best.size() - 1));
    if (best[term] < 0) touched.push_back(term);
    best[term] = std::max(best[term], score);
  }
  close_line();
  const auto by_score = [](const ScoredLine& a, const ScoredLine& b) { return a.score > b.score; };
  if (!several_terms) {
    // Most often every line scores the same: nothing to sort.
    if (!std::is_sorted(lines.begin(), lines.end(), by_score)) std::stable_sort(lines.begin(), lines.end(), by_score);
    return lines;
  }
  std::vector<double> rarity(lines.size(), 0);
  for (std::size_t k = 0, from = 0; k < lines.size(); from = terms_end[k++]) {
    for (std::size_t t = from; t < terms_end[k]; ++t) {
      rarity[k] += 1.0 / static_cast<double>(lines_holding[line_terms[t]]);
    }
  }
  std::vector<std::size_t> order(lines.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lines[a].score != lines[b].score) return by_score(lines[a], lines[b]);
    return rarity[a] > rarity[b];
  });
  std::vector<ScoredLine> sorted;
  sorted.reserve(lines.size());
  for (std::size_t k : order) sorted.push_back(lines[k]);
  return sorted;
}

FileScore file_score(const Hit& hit) {
  if (hit.name_only) return {TERM_SCORE, 0, 0};
  FileScore score{};
  for (std::size_t i = 0; i < score.size() && i < hit.lines.size(); ++i) score[i] = hit.lines[i].score;
  return score;
}

// The score of a hit's k-th line (k < line_count()).
double line_score(const Hit& hit, std::size_t k) { return hit.name_only ? TERM_SCORE : hit.lines[k].score; }

// How many lines each of hits[0, shown) shows (the files in rank order),
// within `budget` lines in all (negative: no limit). The lines are taken
// best first over all files: by score; among lines of one score, a file's
// first such line before any file's second, and so on; then by the file's
// rank. A file shows the first lines of its own order, and the files that
// show none come after every file that shows one.
std::vector<std::size_t> share_lines(const std::vector<Hit*>& hits, std::size_t shown, std::int64_t budget) {
  std::vector<std::size_t> out(shown);
  if (budget < 0) {
    for (std::size_t i = 0; i < shown; ++i) out[i] = hits[i]->line_count();
    return out;
  }
  // The next line a file offers: its score, how many lines of that score
  // the file showed before it, the file.
  struct Next {
    double score;
    std::size_t round;
    std::size_t file;
  };
  // A heap's top is its greatest: the line taken next.
  auto later = [](const Next& a, const Next& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.round != b.round) return a.round > b.round;
    return a.file > b.file;
  };
  std::vector<Next> heap;
  for (std::size_t i = 0; i < shown; ++i) {
    if (hits[i]->line_count() > 0) heap.push_back({line_score(*hits[i], 0), 0, i});
  }
  std::make_heap(heap.begin(), heap.end(), later);
  for (std::int64_t left = budget; left > 0 && !heap.empty(); --left) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Next& taken = heap.back();
    const Hit& hit = *hits[taken.file];
    const std::size_t k = ++out[taken.file];
    if (k == hit.line_count()) {
      heap.pop_back();
      continue;
    }
    const double score = line_score(hit, k);
    taken.round = score == taken.score ? taken.round + 1 : 0;
    taken.score = score;
    std::push_heap(heap.begin(), heap.end(), later);
  }
  return out;
}

// `count` lines before the line starting at `start`, each with its line feed.
std::string_view context_before(std::string_view text, std::size_t start, std::int64_t count) {
  std::size_t from = start;
  for (std::int64_t i = 0; i < count && from > 0; ++i) from = line_start_of(text, from - 1);
  return text.substr(from, start - from);
}

// `count` lines after the line ending at `end` (its line feed excluded).
std::string_view context_after(std::string_view text, std::size_t end, std::int64_t count) {
  if (end >= text.size()) return {};
  std::size_t from = end + 1;
  std::size_t to = from;
  for (std::int64_t i = 0; i < count && to < text.size(); ++i) {
    to = line_end_of(text, to);
    if (to < text.size()) ++to;  // keep the line feed
  }
  return text.substr(from, to - from);
}

// `hit` as shown with its best `lines` lines, whose bytes come from
// `content` (the file's whole content) when it is given, else from the
// lines the hit kept (`context` is then 0). Its lines and fragments are
// made in `scratch`, whose memory is reused.
FileView view_hit(const Hit& hit, std::size_t lines, const std::string_view* content, std::int64_t context,
                  RankedSearch::Scratch& scratch) {
  const ShardMeta& meta = hit.shard->meta();
  FileView file;
  file.file_name = hit.entry->path;
  file.repository = meta.repo_name;
  file.language = hit.entry->language;
  file.branch = meta.branch;
  file.version = meta.commit;
  file.match_count = static_cast<std::int64_t>(hit.matches.size());
  file.score = hit.score[0];
  std::vector<LineView>& shown = scratch.lines;
  std::vector<Fragment>& fragments = scratch.fragments;
  shown.clear();
  fragments.clear();
  if (hit.name_only) {
    const std::string_view path = hit.entry->path;
    for (const auto& match : hit.matches) {
      fragments.push_back({static_cast<std::int64_t>(match.start), static_cast<std::int64_t>(match.start),
                           static_cast<std::int64_t>(match.end - match.start)});
    }
    LineView& line = shown.emplace_back();
    line.line = path;
    line.line_end = static_cast<std::int64_t>(path.size());
    line.file_name = true;
    line.score = static_cast<std::int64_t>(TERM_SCORE);
    line.fragments = fragments;
    file.lines = shown;
    return file;
  }
  // Every line's fragments first, so that the lines' spans into them stay put.
  for (std::size_t k = 0; k < lines; ++k) {
    const ScoredLine& scored = hit.lines[k];
    for (std::uint32_t i = scored.first; i < scored.first + scored.count; ++i) {
      const Match& match = hit.matches[i];
      // A match running over the line's end is shown up to that end.
      const std::size_t stop = std::min(match.end, scored.end);
      fragments.push_back({static_cast<std::int64_t>(match.start - scored.start),
                           static_cast<std::int64_t>(match.start), static_cast<std::int64_t>(stop - match.start)});
    }
  }
  const std::string_view kept = hit.kept;
  std::size_t at = 0;        // in hit.kept
  std::size_t fragment = 0;  // in fragments
  for (std::size_t k = 0; k < lines; ++k) {
    const ScoredLine& scored = hit.lines[k];
    const std::size_t size = scored.end - scored.start;
    LineView& line = shown.emplace_back();
    line.line = content != nullptr ? content->substr(scored.start, size) : kept.substr(at, size);
    at += size;
    line.line_number = scored.number;
    line.line_start = static_cast<std::int64_t>(scored.start);
    line.line_end = static_cast<std::int64_t>(scored.end);
    line.score = static_cast<std::int64_t>(scored.score);
    line.fragments = std::span<const Fragment>(fragments).subspan(fragment, scored.count);
    fragment += scored.count;
    if (context > 0) {
      line.before = context_before(*content, scored.start, context);
      line.after = context_after(*content, scored.end, context);
    }
  }
  file.lines = shown;
  return file;
}

// One candidate file of a search: whether it is still to be searched, and
// what it gave. The thread a file is given to searches it; once no file is
// left to give, an idle thread may search again a file that another thread
// has been given and not finished (CandidateRuns::unfinished): on a machine
// with more threads to run than processors, the thread that has it may be
// held back for tens of milliseconds while the others have nothing left to
// do. The first thread to finish the file stores what it gave; a later one
// drops its own.
struct Slot {
  static constexpr std::uint8_t OPEN = 0;     // not finished
  static constexpr std::uint8_t CLAIMED = 1;  // its hit being stored
  static constexpr std::uint8_t DONE = 2;
  std::atomic<std::uint8_t> state{OPEN};
  std::atomic<std::uint8_t> tries{0};  // threads that took it up
  bool matched = false;
  Hit hit;  // when matched
};

// Threads that take up a file given to another thread, at most, besides it.
constexpr std::uint8_t MAX_TRIES = 3;

// Threads for one search: the calling thread, which runs already, and more
// as the work found so far calls for them (grow), so that a search of few
// files starts no thread and, on a busy machine, none waits for a new
// thread to be given a processor. The threads are joined when the crew
// goes, not when the calling thread's work ends, so that a thread the
// machine holds back does not hold back the answer (see Slot).
class Crew {
 public:
  // work(k) runs with k = 0 on the calling thread (run_here) and with
  // k = 1, 2, ... (below common::MAX_WORKERS) on the grown threads; it must
  // not throw.
  explicit Crew(std::function<void(std::size_t)> work) : work_(std::move(work)) {}
  ~Crew() { join(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs work(0); no thread is started after it returns.
  void run_here() {
    work_(0);
    common::MutexLock lock(mutex_);
    closed_ = true;
  }

  // Starts threads until there are `wanted` in all (at most the usable
  // processors and common::MAX_WORKERS), unless the calling thread's work has ended.
  void grow(std::size_t wanted) {
    common::MutexLock lock(mutex_);
    wanted = std::min(wanted, common::worker_count(wanted));
    while (!closed_ && threads_.size() + 1 < wanted) {
      try {
        threads_.emplace_back(work_, threads_.size() + 1);
      } catch (const std::system_error&) {
        break;  // the threads there are do the work
      }
    }
  }

  // Waits for every grown thread to end.
  void join() {
    std::vector<std::thread> threads;
    {
      common::MutexLock lock(mutex_);
      closed_ = true;
      threads = std::move(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  const std::function<void(std::size_t)> work_;
  common::Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Hands the candidate files of several shards out to the searching threads
// in runs. Each shard's candidates are looked up by a thread that asks for
// a run while shards are left to look up; the others look up the next
// shards or, once none is left, take files of those looked up, so that the
// lookups of many small shards and the search share one set of threads.
// Counts the files finished (each once, by the thread that stored it), and
// holds the first error of the search.
class CandidateRuns {
 public:
  using Lookup = std::function<std::vector<const Shard::Entry*>(std::size_t shard)>;
  // Told, after each lookup, how many candidates the shards looked up hold.
  using Known = std::function<void(std::size_t candidates)>;

  CandidateRuns(std::size_t shards, Lookup lookup, Known known)
      : lookup_(std::move(lookup)), known_then_(std::move(known)), shards_(shards) {}

  // The next run of candidates, of shard `shard`, and their slots; false
  // when every file is given out. Rethrows a failed lookup (later ones find
  // the shard empty).
  bool next(std::size_t& shard, std::span<const Shard::Entry* const>& run, Slot*& slots) {
    common::UniqueLock lock(mutex_);
    while (true) {
      // Shards are looked up before any file is taken, so that the files
      // known soon call for the threads they need.
      if (next_lookup_ < shards_.size()) {
        const std::size_t s = next_lookup_++;
        Candidates& c = shards_[s];
        c.state = State::LookingUp;
        ++looking_up_;
        lock.unlock();
        std::vector<const Shard::Entry*> files;
        std::unique_ptr<Slot[]> made;
        std::exception_ptr error;
        try {
          files = lookup_(s);
          made = std::make_unique<Slot[]>(files.size());
        } catch (...) {
          error = std::current_exception();
          files.clear();
        }
        lock.lock();
        c.files = std::move(files);
        c.slots = std::move(made);
        c.state = State::Ready;
        known_.store(known_.load(std::memory_order_relaxed) + c.files.size(), std::memory_order_release);
        // Waiting threads wake for files to take, or to find none left.
        if (--looking_up_ == 0 || !c.files.empty()) looked_up_.notify_all();
        if (complete()) finished_all_.notify_all();
        if (error) std::rethrow_exception(error);
        const std::size_t known = known_.load(std::memory_order_relaxed);
        lock.unlock();
        known_then_(known);
        lock.lock();
        continue;
      }
      bool looking_up = false;
      for (std::size_t s = first_open_; s < shards_.size(); ++s) {
        Candidates& c = shards_[s];
        if (c.state == State::Ready && c.taken < c.files.size()) {
          const std::size_t begin = c.taken;
          const std::size_t left = known_.load(std::memory_order_relaxed) - taken_;
          c.taken = std::min(c.files.size(),
                             begin + std::clamp<std::size_t>(left / FILES_LEFT_PER_TAKE, 1, FILES_PER_TAKE));
          taken_ += c.taken - begin;
          shard = s;
          run = std::span<const Shard::Entry* const>(c.files).subspan(begin, c.taken - begin);
          slots = c.slots.get() + begin;
          return true;
        }
        looking_up = looking_up || c.state == State::LookingUp;
        if (s == first_open_ && c.state == State::Ready) ++first_open_;  // every file taken
      }
      if (first_open_ == shards_.size()) return false;
      // Every shard with files left is being looked up by another thread.
      if (looking_up) looked_up_.wait(lock.native());
    }
  }

  // A file given out (next() returned false) and not finished, which fewer
  // than MAX_TRIES threads took up; the caller takes it up (counted). False
  // when there is none.
  bool unfinished(std::size_t& shard, const Shard::Entry*& entry, Slot*& slot) {
    common::MutexLock lock(mutex_);
    for (std::size_t s = first_unfinished_; s < shards_.size(); ++s) {
      Candidates& c = shards_[s];
      if (c.state != State::Ready) continue;
      for (std::size_t i = c.unfinished; i < c.taken; ++i) {
        Slot& candidate = c.slots[i];
        if (candidate.state.load(std::memory_order_acquire) != Slot::OPEN) {
          if (i == c.unfinished) ++c.unfinished;
          continue;
        }
        if (candidate.tries.load(std::memory_order_relaxed) >= MAX_TRIES) continue;
        candidate.tries.fetch_add(1, std::memory_order_relaxed);
        shard = s;
        entry = c.files[i];
        slot = &candidate;
        return true;
      }
      if (s == first_unfinished_ && c.unfinished == c.files.size()) ++first_unfinished_;
    }
    return false;
  }

  // Counts a file finished (once for each file), and wakes wait() after the last.
  void finished() {
    const std::size_t finished = finished_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (finished != known_.load(std::memory_order_acquire)) return;
    common::MutexLock lock(mutex_);
    if (complete()) finished_all_.notify_all();
  }

  // Records the search's error (the first one stands) and wakes wait().
  void fail(std::exception_ptr error) {
    common::MutexLock lock(mutex_);
    if (!error_) error_ = error;
    failed_.store(true, std::memory_order_relaxed);
    finished_all_.notify_all();
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Waits until every candidate of every shard is finished; rethrows the
  // search's error.
  void wait() {
    common::UniqueLock lock(mutex_);
    while (!complete() && !error_) finished_all_.wait(lock.native());
    if (error_) std::rethrow_exception(error_);
  }

  // The candidates of every shard looked up.
  std::size_t count() {
    common::MutexLock lock(mutex_);
    return known_.load(std::memory_order_relaxed);
  }

 private:
  enum class State { Waiting, LookingUp, Ready };
  struct Candidates {
    State state = State::Waiting;
    std::vector<const Shard::Entry*> files;
    std::unique_ptr<Slot[]> slots;  // one per file
    std::size_t taken = 0;
    std::size_t unfinished = 0;  // the files before it are finished
  };

  bool complete() const REQUIRES(mutex_) {
    return next_lookup_ == shards_.size() && looking_up_ == 0 &&
           finished_.load(std::memory_order_acquire) == known_.load(std::memory_order_relaxed);
  }

  const Lookup lookup_;
  const Known known_then_;
  common::Mutex mutex_;
  std::condition_variable looked_up_;
  std::condition_variable finished_all_;
  std::vector<Candidates> shards_ GUARDED_BY(mutex_);
  std::size_t next_lookup_ GUARDED_BY(mutex_) = 0;  // the shards before it are looked up or being so
  std::size_t first_open_ GUARDED_BY(mutex_) = 0;   // the shards before it have every file taken
  std::size_t first_unfinished_ GUARDED_BY(mutex_) = 0;  // the shards before it have every file finished
  std::size_t looking_up_ GUARDED_BY(mutex_) = 0;   // shards being looked up
  std::size_t taken_ GUARDED_BY(mutex_) = 0;        // of the candidates known, those taken
  // Candidates of the shards looked up (changed under mutex_), and of them
  // those finished.
  std::atomic<std::size_t> known_{0};
  std::atomic<std::size_t> finished_{0};
  std::exception_ptr error_ GUARDED_BY(mutex_);
  std::atomic<bool> failed_{false};
};

// One search: the query resolved for each shard, the threads that search
// the candidate files, and the files found, which stay in its slots. Its
// threads end by the time it goes.
class SearchRun {
 public:
  SearchRun(const QueryNode& query, const ShardSet& shards, const SearchOptions& options,
            const FileRenderer& render)
      : shards_(shards),
        repository_place_(repository_places(shards)),
        resolved_(shards.size()),
        render_(render),
        // When every file is shown whole, each is rendered while its content
        // is at hand; else the lines a file can show are copied then (not
        // with context lines, which need the whole content again). Both
        // within a budget for the whole search; a file over it is read again
        // to be shown.
        render_ahead_(render && options.max_doc_display <= 0 && options.max_match_display <= 0 &&
                      options.num_context_lines <= 0),
        keep_lines_(options.num_context_lines <= 0),
        most_lines_(options.max_match_display > 0 ? static_cast<std::size_t>(options.max_match_display)
                                                  : std::numeric_limits<std::size_t>::max()),
        scratch_(common::MAX_WORKERS),
        keys_(common::MAX_WORKERS),
        ranked_(common::MAX_WORKERS),
        // The candidate files of every shard are shared among the threads
        // as one list, so that the files of a repository's many small
        // shards are searched as those of one; each thread has
        // FILES_PER_WORKER of the files known at least.
        candidates_(
            shards.size(), [this](std::size_t s) { return candidate_entries(resolved_[s].query, *shards_[s]); },
            [this](std::size_t known) { crew_.grow(known / FILES_PER_WORKER); }),
        crew_([this](std::size_t k) { work(k); }) {
    for (std::size_t s = 0; s < shards.size(); ++s) {
      Resolved& r = resolved_[s];
      r.query = resolve(query, shards[s]->meta());
      positive_patterns(r.query, false, r.content, r.names);
    }
  }

  // Searches every candidate file and returns the keys of the matching
  // files, ranked; rethrows the first error.
  std::vector<RankKey> run() {
    crew_.grow(shards_.size() / SHARDS_PER_WORKER);
    crew_.run_here();
    candidates_.wait();
    // Each thread ranks its own files as it ends; those of a thread that
    // has not ended are ranked here.
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (!rank_own(k)) {
        while (ranked_[k].load(std::memory_order_acquire) != RANKED) std::this_thread::yield();
      }
    }
    // Each run is moved out, leaving an empty vector: a thread that starts
    // only now still finds its own.
    std::vector<std::vector<RankKey>> runs(keys_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) runs[k] = std::move(keys_[k]);
    return merge_runs(std::move(runs));
  }

  std::size_t considered() { return candidates_.count(); }

 private:
  struct Resolved {
    QueryNode query;
    std::vector<const QueryNode*> content, names;
  };
  // What each thread reuses from file to file.
  struct Scratch {
    ContentBuffer content;
    PatternMatches matches;
    RankedSearch::Scratch view;
  };
  static constexpr std::uint8_t UNRANKED = 0, RANKING = 1, RANKED = 2;

  void work(std::size_t k) {
    Scratch& own = scratch_[k];
    std::vector<RankKey>& keys = keys_[k];
    try {
      std::size_t s = 0;
      std::span<const Shard::Entry* const> run;
      Slot* slots = nullptr;
      while (!candidates_.failed() && candidates_.next(s, run, slots)) {
        for (std::size_t i = 0; i < run.size(); ++i) {
          // A file that another thread took up is left to it.
          Slot& slot = slots[i];
          if (slot.state.load(std::memory_order_acquire) != Slot::OPEN ||
              slot.tries.fetch_add(1, std::memory_order_relaxed) != 0)
            continue;
          search_file(s, *run[i], slot, own, keys);
        }
      }
      const Shard::Entry* entry = nullptr;
      Slot* slot = nullptr;
      while (!candidates_.failed() && candidates_.unfinished(s, entry, slot)) search_file(s, *entry, *slot, own, keys);
    } catch (...) {
      candidates_.fail(std::current_exception());
    }
    rank_own(k);
  }

  // Ranks keys_[k] unless another thread does or did; true when this call did.
  bool rank_own(std::size_t k) {
    std::uint8_t unranked = UNRANKED;
    if (!ranked_[k].compare_exchange_strong(unranked, RANKING, std::memory_order_acquire)) return false;
    // Ranked by key, the hits staying where they are: a hit is large to move.
    std::sort(keys_[k].begin(), keys_[k].end(), ranks_before);
    ranked_[k].store(RANKED, std::memory_order_release);
    return true;
  }

  // Searches one file; stores what it gave in `slot` (and its key in `keys`
  // when it matched) unless another thread finished it first.
  void search_file(std::size_t s, const Shard::Entry& entry, Slot& slot, Scratch& own,
                   std::vector<RankKey>& keys) {
    const Resolved& r = resolved_[s];
    const std::shared_ptr<Shard>& shard = shards_[s];
    Document doc(*shard, entry, own.content, own.matches);
    const bool matched = doc.eval(r.query);
    Hit hit;
    std::size_t held = 0;
    if (matched) {
      hit = Hit{shard, &entry, {}, {}, {}, false, false};
      hit.shard_index = s;
      std::vector<Match> all;
      std::size_t total = 0;
      for (const QueryNode* node : r.content) total += doc.matches(*node).size();
      all.reserve(total);
      for (std::size_t term = 0; term < r.content.size(); ++term) {
        for (const auto& [start, stop] : doc.matches(*r.content[term])) {
          all.push_back({start, stop, static_cast<std::uint32_t>(term)});
        }
      }
      hit.matches = merge_matches(std::move(all));
      if (!hit.matches.empty()) {
        hit.lines = score_lines(doc.content(), hit.matches, r.content.size(), entry.language);
      } else if (!r.names.empty()) {
        // A file that matched by its name alone ("f:x or y" without a y)
        // shows the name's matches.
        std::vector<Match> named;
        for (const QueryNode* node : r.names) {
          for (const auto& [start, stop] : find_all(*node->regex, entry.path)) named.push_back({start, stop, 0});
        }
        hit.matches = merge_matches(std::move(named));
        hit.name_only = true;
      }
      hit.score = file_score(hit);
      hit.test = shard->test_code(entry);
      // Only a file with content matches has read its content.
      const std::string_view content = hit.lines.empty() ? std::string_view() : doc.content();
      bool rendered = false;
      if (render_ahead_) held += render_hit(hit, content, own, rendered);
      if (!rendered && keep_lines_ && !hit.lines.empty()) held += keep(hit, content);
    }
    std::uint8_t open = Slot::OPEN;
    if (!slot.state.compare_exchange_strong(open, Slot::CLAIMED, std::memory_order_acquire)) {
      held_bytes_.fetch_sub(held);
      return;
    }
    if (matched) {
      slot.hit = std::move(hit);
      slot.matched = true;
      keys.push_back(rank_key(slot.hit, repository_place_[s]));
    }
    slot.state.store(Slot::DONE, std::memory_order_release);
    candidates_.finished();
  }

  // Renders `hit`, whose content is `content`, into hit.rendered when its
  // text fits in the budget (`rendered` tells); returns the bytes counted
  // against the budget.
  std::size_t render_hit(Hit& hit, std::string_view content, Scratch& own, bool& rendered) {
    RenderedText text;
    render_(view_hit(hit, hit.line_count(), &content, 0, own.view), text);
    const std::size_t size = text.size();
    if (held_bytes_.fetch_add(size) + size > HELD_BYTES) return size;
    hit.rendered = std::move(text);
    rendered = true;
    return size;
  }

  // Copies the bytes of the lines `hit` can show when they fit in the
  // budget; returns the bytes counted against it.
  std::size_t keep(Hit& hit, std::string_view text) {
    const std::size_t count = std::min(hit.lines.size(), most_lines_);
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < count; ++k) bytes += hit.lines[k].end - hit.lines[k].start;
    if (held_bytes_.fetch_add(bytes) + bytes > HELD_BYTES) return bytes;
    hit.kept.reserve(bytes);
    for (std::size_t k = 0; k < count; ++k)
      hit.kept.append(text.substr(hit.lines[k].start, hit.lines[k].end - hit.lines[k].start));
    hit.kept_lines = count;
    return bytes;
  }

  const ShardSet shards_;
  const std::vector<std::uint32_t> repository_place_;  // of each shard's repository (repository_places)
  std::vector<Resolved> resolved_;
  const FileRenderer render_;
  const bool render_ahead_;
  const bool keep_lines_;
  const std::size_t most_lines_;
  std::atomic<std::size_t> held_bytes_{0};
  std::vector<Scratch> scratch_;
  std::vector<std::vector<RankKey>> keys_;             // each thread's matching files
  std::vector<std::atomic<std::uint8_t>> ranked_;       // whether keys_[k] is sorted
  CandidateRuns candidates_;
  Crew crew_;  // last: its threads end before the rest goes
};

}  // namespace

struct RankedSearch::State {
  std::unique_ptr<SearchRun> run;  // holds every matching file
  std::vector<Hit*> hits;          // the files shown, in rank order
  std::vector<std::size_t> lines;  // lines each shows
  std::int64_t context = 0;
};

RankedSearch rank_search(const QueryNode& query, const ShardSet& shards, const SearchOptions& options,
                         const FileRenderer& render) {
  RankedSearch ranked;
  auto state = std::make_shared<RankedSearch::State>();
  state->context = options.num_context_lines;
  std::vector<Hit*>& hits = state->hits;
  state->run = std::make_unique<SearchRun>(query, shards, options, render);
  const std::vector<RankKey> keys = state->run->run();
  ranked.files_considered = static_cast<std::int64_t>(state->run->considered());
  ranked.file_count = static_cast<std::int64_t>(keys.size());
  hits.reserve(keys.size());
  for (const RankKey& key : keys) {
    hits.push_back(key.hit);
    ranked.match_count += static_cast<std::int64_t>(key.hit->matches.size());
  }

  std::size_t shown = hits.size();
  if (options.max_doc_display > 0) shown = std::min(shown, static_cast<std::size_t>(options.max_doc_display));
  state->lines = share_lines(hits, shown, options.max_match_display > 0 ? options.max_match_display : -1);
  // The lines ran out before the first file that shows none of its lines.
  for (std::size_t i = 0; i < shown; ++i) {
    if (hits[i]->line_count() > 0 && state->lines[i] == 0) {
      shown = i;
      break;
    }
  }
  // The files not shown give back their memory now.
  for (std::size_t i = shown; i < hits.size(); ++i) *hits[i] = Hit();
  hits.resize(shown);
  state->lines.resize(shown);
  ranked.state_ = std::move(state);
  return ranked;
}

std::size_t RankedSearch::size() const { return state_ ? state_->hits.size() : 0; }

FileMatch RankedSearch::file(std::size_t i) const {
  Scratch scratch;
  return file_match(file(i, scratch));
}

FileView RankedSearch::file(std::size_t i, Scratch& scratch) const {
  const Hit& hit = *state_->hits.at(i);
  const std::size_t lines = state_->lines[i];
  if (!hit.name_only && lines > 0 && (state_->context > 0 || lines > hit.kept_lines)) {
    hit.shard->read_content(hit.entry->id, scratch.content);
    const std::string_view content = scratch.content;
    return view_hit(hit, lines, &content, state_->context, scratch);
  }
  return view_hit(hit, lines, nullptr, 0, scratch);
}

std::string_view RankedSearch::text(std::size_t i) const { return state_->hits.at(i)->rendered.view(); }

FileMatch file_match(const FileView& view) {
  FileMatch file;
  file.file_name = view.file_name;
  file.repository = view.repository;
  file.language = view.language;
  file.branch = view.branch;
  file.version = view.version;
  file.match_count = view.match_count;
  file.score = view.score;
  for (const LineView& line : view.lines) {
    file.line_matches.push_back({std::string(line.line), line.line_number, line.line_start, line.line_end,
                                 line.file_name, line.score,
                                 std::vector<Fragment>(line.fragments.begin(), line.fragments.end()),
                                 std::string(line.before), std::string(line.after)});
  }
  return file;
}

SearchResult search(const QueryNode& query, const ShardSet& shards, const SearchOptions& options) {
  const RankedSearch ranked = rank_search(query, shards, options);
  SearchResult result;
  result.match_count = ranked.match_count;
  result.file_count = ranked.file_count;
  result.files_considered = ranked.files_considered;
  for (std::size_t i = 0; i < ranked.size(); ++i) result.files.push_back(ranked.file(i));
  return result;
}

std::vector<RepoEntry> list_repos(const QueryNode& query, const ShardSet& shards) {
  std::map<std::string, RepoEntry> by_name;
  ContentBuffer buffer;
  PatternMatches matches;
  for (const auto& shard : shards) {
    QueryNode resolved = resolve(query, shard->meta());
    bool listed = resolved.kind == Kind::Const && resolved.value;
    if (!listed) {
      for (const Shard::Entry* entry : candidate_entries(resolved, *shard)) {
        if (Document(*shard, *entry, buffer, matches).eval(resolved)) {
          listed = true;
          break;
        }
      }
    }
    if (!listed) continue;
    const ShardMeta& meta = shard->meta();
    RepoEntry& entry = by_name[meta.repo_name];
    entry.name = meta.repo_name;
    entry.branch = meta.branch;
    entry.commit = meta.commit;
    entry.documents += static_cast<std::int64_t>(shard->entries().size());
    entry.content_bytes += shard->content_bytes();
    entry.shards += 1;
  }
  std::vector<RepoEntry> out;
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

}  // namespace trevik::zoekt
