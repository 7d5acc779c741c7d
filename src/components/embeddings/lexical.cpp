#include "components/embeddings/lexical.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "components/embeddings/sub_tokens_internal.hpp"

namespace trevik::embeddings {

// The learnt statistics: the chunk count, their mean length in terms, the
// bound of every chunk vector's length, and the document frequencies of the
// terms held by two chunks or more, sorted by term hash.
struct LexicalModel::Stats {
  std::uint64_t chunks = 0;
  double mean_length = 0;
  double norm_bound = 0;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> frequencies;

  std::uint32_t frequency(std::uint64_t key) const {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? frequencies[static_cast<std::size_t>(it - keys.begin())] : 1;
  }
  double idf(std::uint64_t key) const {
    const double n = static_cast<double>(chunks);
    const double df = std::min<double>(frequency(key), n);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }
};

namespace {

using detail::FeatureHash;
using detail::SubToken;

// Term kinds, each hashed with its own leading byte.
constexpr unsigned char KIND_TERM = 's';
constexpr unsigned char KIND_IDENTIFIER = 'w';

// A long list is spread over threads, each taking at least this many texts.
constexpr std::size_t TEXTS_PER_THREAD = 256;

// The coordinates that terms hash into; the last one pads chunk vectors.
constexpr std::size_t HASHED_DIMENSIONS = LEXICAL_DIMENSIONS - 1;
// BM25's term-frequency saturation and length normalisation.
constexpr double K1 = 1.2;
constexpr double B = 0.75;
// Head room of the learnt bound over the longest chunk vector, for chunks
// encoded later with the same state.
constexpr double NORM_MARGIN = 1.25;

// State bytes: magic, chunk count, mean length, norm bound, entry count, the
// keys, the frequencies (native byte order, written and read on one machine).
constexpr char STATE_MAGIC[8] = {'T', 'R', 'V', 'K', 'L', 'E', 'X', '1'};

// Words that say nothing about what code does: English function words and
// the keywords of common programming languages.
constexpr std::string_view STOP_WORDS[] = {
    "about", "above", "after", "again", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be",
    "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "could", "did",
    "do", "does", "doing", "down", "each", "few", "for", "from", "had", "has", "have", "having", "here", "how",
    "if", "in", "into", "is", "it", "its", "itself", "just", "me", "more", "most", "my", "no", "nor", "not",
    "of", "off", "on", "once", "only", "or", "other", "our", "out", "own", "same", "she", "should", "so",
    "some", "such", "than", "that", "the", "their", "them", "then", "there", "these", "they", "this", "those",
    "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what", "when", "where",
    "which", "while", "who", "whom", "why", "will", "with", "would", "you", "your",
    // keywords
    "def", "func", "function", "fn", "return", "self", "cls", "var", "let", "const", "elif", "else", "import",
    "package", "public", "private", "protected", "static", "void", "final", "nil", "null", "none"};

bool is_stop_word(std::string_view word) {
  static const std::unordered_set<std::string_view> words(std::begin(STOP_WORDS), std::end(STOP_WORDS));
  return words.contains(word);
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

bool has_vowel(std::string_view s) { return std::any_of(s.begin(), s.end(), is_vowel); }

bool kept(std::string_view lower) {
  if (lower.size() < 2) return false;
  if (std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return !is_stop_word(lower);
}

void lower_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Calls emit(kind, term) for every term of `text` in order.
template <class Emit>
void for_each_term(std::string_view text, Emit&& emit) {
  thread_local std::vector<SubToken> tokens;
  thread_local std::string lower;
  thread_local std::string identifier;
  tokens.clear();
  detail::split_sub_tokens(text, LEXICAL_MAX_SUB_TOKENS, &tokens);
  std::size_t first = 0;  // first sub-token of the current identifier
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (t > 0 && tokens[t - 1].identifier != tokens[t].identifier) first = t;
    lower_into(tokens[t].text, lower);
    if (kept(lower)) emit(KIND_TERM, lexical_stem(lower));
    const bool last = t + 1 == tokens.size() || tokens[t + 1].identifier != tokens[t].identifier;
    if (last && t > first) {
      identifier.clear();
      for (std::size_t u = first; u <= t; ++u) identifier.append(tokens[u].text);
      lower_into(identifier, lower);
      emit(KIND_IDENTIFIER, lower);
    }
  }
}

std::uint64_t term_key(unsigned char kind, std::string_view term) {
  FeatureHash hash(kind);
  hash.lowered(term);
  return hash.finish();
}

// The distinct term keys of a text, sorted, each with its count.
void term_counts(std::string_view prefix, std::string_view text,
                 std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
  thread_local std::vector<std::uint64_t> keys;
  keys.clear();
  out.clear();
  auto add = [&](unsigned char kind, std::string_view term) { keys.push_back(term_key(kind, term)); };
  if (!prefix.empty()) for_each_term(prefix, add);
  for_each_term(text, add);
  std::sort(keys.begin(), keys.end());
  for (std::uint64_t key : keys) {
    if (!out.empty() && out.back().first == key) {
      ++out.back().second;
    } else {
      out.emplace_back(key, 1);
    }
  }
}

void append_raw(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

}  // namespace

std::string lexical_stem(std::string_view word) {
  std::string w(word);
  auto ends = [&](std::string_view suffix) { return common::ends_with(w, suffix); };
  auto cut = [&](std::size_t n) { w.erase(w.size() - n); };
  if (w.size() <= 3) return w;
  // Plurals and third persons.
  if (ends("ies") || ends("ied")) {
    if (w.size() > 4) {
      cut(3);
      w.push_back('y');
    }
  } else if (ends("sses") || ends("ches") || ends("shes") || ends("xes") || ends("zes")) {
    cut(2);
  } else if (ends("s") && !ends("ss") && !ends("us") && !ends("is")) {
    cut(1);
  }
  // -ing and -ed, then the agent's -er: "buffered", "buffering", "buffer" and
  // "buff" meet.
  for (std::string_view suffix : {std::string_view("ing"), std::string_view("ed")}) {
    if (ends(suffix) && w.size() >= suffix.size() + 3 && has_vowel(std::string_view(w).substr(0, w.size() - suffix.size()))) {
      cut(suffix.size());
      const std::size_t n = w.size();
      if (n >= 2 && w[n - 1] == w[n - 2] && !is_vowel(w[n - 1]) && w[n - 1] != 'l' && w[n - 1] != 's' &&
          w[n - 1] != 'z') {
        cut(1);  // "running", "stopped"
      }
      break;
    }
  }
  if (ends("er") && w.size() >= 5) cut(2);
  if (ends("e") && w.size() >= 4) cut(1);
  return w;
}

std::vector<std::string> lexical_terms(std::string_view text) {
  std::vector<std::string> out;
  for_each_term(text, [&](unsigned char, std::string_view term) { out.emplace_back(term); });
  return out;
}

LexicalModel::LexicalModel(std::string query_prefix, std::string doc_prefix)
    : LexicalModel(std::move(query_prefix), std::move(doc_prefix), nullptr) {}

LexicalModel::LexicalModel(std::string query_prefix, std::string doc_prefix, std::shared_ptr<const Stats> stats)
    : query_prefix_(std::move(query_prefix)), doc_prefix_(std::move(doc_prefix)), stats_(std::move(stats)) {}

std::pair<std::string, std::string> LexicalModel::identity() const {
  return {DEFAULT_MODEL_NAME, DEFAULT_MODEL_REVISION};
}

std::pair<std::string, std::string> LexicalModel::prefixes() const { return {query_prefix_, doc_prefix_}; }

namespace {

// The weight of each distinct term of a text: BM25's for a chunk under learnt
// statistics, (1 + ln count) without them, the term count for a query.
void term_weights(const LexicalModel::Stats* stats, bool query, std::string_view prefix, std::string_view text,
                  std::vector<std::pair<std::uint64_t, double>>& out) {
  thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
  term_counts(prefix, text, counts);
  double length = 0;
  for (const auto& entry : counts) length += entry.second;
  out.clear();
  for (const auto& [key, count] : counts) {
    const double tf = count;
    double weight = 0;
    if (query) {
      weight = tf;
    } else if (stats == nullptr) {
      weight = 1.0 + std::log(tf);
    } else {
      const double norm = 1.0 - B + B * length / std::max(stats->mean_length, 1.0);
      weight = stats->idf(key) * tf * (K1 + 1.0) / (tf + K1 * norm);
    }
    out.emplace_back(key, weight);
  }
}

double squared_length(const std::vector<std::pair<std::uint64_t, double>>& weights) {
  double sum = 0;
  for (const auto& entry : weights) sum += entry.second * entry.second;
  return sum;
}

}  // namespace

// Chunks under learnt statistics: the hashed BM25 weights, padded in the last
// coordinate to the length norm_bound, so that the store's cosine ranks
// chunks by their BM25 score against the query's terms. Otherwise, and for
// queries, the unit vector of the hashed weights.
Vector LexicalModel::embed(std::string_view prefix, std::string_view text, bool query) const {
  thread_local std::vector<std::pair<std::uint64_t, double>> weights;
  term_weights(stats_.get(), query, prefix, text, weights);
  Vector out(LEXICAL_DIMENSIONS, 0.0f);
  if (weights.empty()) return out;
  std::vector<double> acc(LEXICAL_DIMENSIONS, 0.0);
  for (const auto& [key, weight] : weights) {
    const std::size_t dim = (key >> 32) % HASHED_DIMENSIONS;
    acc[dim] += (key & 1) != 0 ? -weight : weight;
  }
  double norm = 0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  if (norm == 0) return out;
  double scale = 1.0 / norm;
  if (!query && stats_ && stats_->norm_bound > 0) {
    scale = std::min(1.0, stats_->norm_bound / norm) / stats_->norm_bound;
    acc[HASHED_DIMENSIONS] = std::sqrt(std::max(0.0, 1.0 - norm * scale * norm * scale));
  }
  for (std::size_t i = 0; i < HASHED_DIMENSIONS; ++i) out[i] = static_cast<float>(acc[i] * scale);
  out[HASHED_DIMENSIONS] = static_cast<float>(acc[HASHED_DIMENSIONS]);
  return out;
}

std::vector<Vector> LexicalModel::embed_texts(const std::vector<std::string>& texts) const {
  std::vector<Vector> out(texts.size());
  common::run_slices(texts.size(), common::worker_count(texts.size(), TEXTS_PER_THREAD),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) out[i] = embed(doc_prefix_, texts[i], false);
                     });
  return out;
}

Vector LexicalModel::embed_query(std::string_view text) const { return embed(query_prefix_, text, true); }

std::size_t LexicalModel::count_oversized(const std::vector<std::string>& texts) const {
  const std::size_t prefix_tokens = detail::split_sub_tokens(doc_prefix_, 0, nullptr);
  std::size_t oversized = 0;
  for (const std::string& text : texts) {
    if (prefix_tokens + detail::split_sub_tokens(text, 0, nullptr) > LEXICAL_MAX_SUB_TOKENS) ++oversized;
  }
  return oversized;
}

std::optional<std::string> LexicalModel::prefix_warning() const {
  if (query_prefix_.empty() && doc_prefix_.empty()) return std::nullopt;
  return DEFAULT_MODEL_NAME + " is a lexical embedder: its prefixes " + common::repr(query_prefix_) + "/" +
         common::repr(doc_prefix_) + " only add their own words to every vector";
}

ModelPtr LexicalModel::fit(const std::vector<std::string>& texts) const {
  // Document frequencies and lengths.
  const std::size_t parts = common::worker_count(texts.size(), TEXTS_PER_THREAD);
  std::vector<std::unordered_map<std::uint64_t, std::uint32_t>> partial(std::max<std::size_t>(parts, 1));
  std::vector<double> lengths(std::max<std::size_t>(parts, 1), 0.0);
  common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
    auto& frequencies = partial[part];
    for (std::size_t i = begin; i < end; ++i) {
      term_counts(doc_prefix_, texts[i], counts);
      for (const auto& entry : counts) {
        ++frequencies[entry.first];
        lengths[part] += entry.second;
      }
    }
  });
  for (std::size_t p = 1; p < partial.size(); ++p) {
    for (const auto& [key, df] : partial[p]) partial[0][key] += df;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  for (const auto& entry : partial[0]) {
    if (entry.second >= 2) entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  auto stats = std::make_shared<Stats>();
  stats->chunks = texts.size();
  double total_length = 0;
  for (double length : lengths) total_length += length;
  stats->mean_length = texts.empty() ? 0.0 : total_length / static_cast<double>(texts.size());
  stats->keys.reserve(entries.size());
  stats->frequencies.reserve(entries.size());
  for (const auto& [key, df] : entries) {
    stats->keys.push_back(key);
    stats->frequencies.push_back(df);
  }

  // The bound of every chunk vector's length.
  std::vector<double> longest(std::max<std::size_t>(parts, 1), 0.0);
  common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    std::vector<std::pair<std::uint64_t, double>> weights;
    for (std::size_t i = begin; i < end; ++i) {
      term_weights(stats.get(), false, doc_prefix_, texts[i], weights);
      longest[part] = std::max(longest[part], squared_length(weights));
    }
  });
  stats->norm_bound = NORM_MARGIN * std::sqrt(*std::max_element(longest.begin(), longest.end()));
  return std::shared_ptr<const LexicalModel>(new LexicalModel(query_prefix_, doc_prefix_, std::move(stats)));
}

std::optional<std::vector<double>> LexicalModel::score_texts(std::string_view query,
                                                             const std::vector<std::string>& texts) const {
  if (!stats_) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> query_terms;
  term_counts(query_prefix_, query, query_terms);
  std::vector<double> scores(texts.size(), 0.0);
  if (query_terms.empty()) return scores;
  common::run_slices(texts.size(), common::worker_count(texts.size(), TEXTS_PER_THREAD),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       std::vector<std::pair<std::uint64_t, double>> weights;
                       for (std::size_t i = begin; i < end; ++i) {
                         term_weights(stats_.get(), false, doc_prefix_, texts[i], weights);
                         // Both lists are sorted by term key.
                         auto w = weights.begin();
                         for (const auto& [key, count] : query_terms) {
                           while (w != weights.end() && w->first < key) ++w;
                           if (w != weights.end() && w->first == key) scores[i] += count * w->second;
                         }
                       }
                     });
  return scores;
}

std::string LexicalModel::state() const {
  if (!stats_) return {};
  std::string out;
  const std::uint64_t count = stats_->keys.size();
  out.reserve(sizeof STATE_MAGIC + 32 + count * 12);
  append_raw(out, STATE_MAGIC, sizeof STATE_MAGIC);
  append_raw(out, &stats_->chunks, sizeof stats_->chunks);
  append_raw(out, &stats_->mean_length, sizeof stats_->mean_length);
  append_raw(out, &stats_->norm_bound, sizeof stats_->norm_bound);
  append_raw(out, &count, sizeof count);
  append_raw(out, stats_->keys.data(), count * sizeof(std::uint64_t));
  append_raw(out, stats_->frequencies.data(), count * sizeof(std::uint32_t));
  return out;
}

ModelPtr LexicalModel::with_state(std::string_view state) const {
  auto refuse = [](const std::string& why) -> EmbeddingError {
    return EmbeddingError("the stored state of " + DEFAULT_MODEL_NAME + " is unreadable: " + why);
  };
  constexpr std::size_t HEAD = sizeof STATE_MAGIC + 32;
  if (state.size() < HEAD || std::memcmp(state.data(), STATE_MAGIC, sizeof STATE_MAGIC) != 0) {
    throw refuse("it does not start with its mark");
  }
  auto stats = std::make_shared<Stats>();
  std::uint64_t count = 0;
  std::memcpy(&stats->chunks, state.data() + sizeof STATE_MAGIC, 8);
  std::memcpy(&stats->mean_length, state.data() + sizeof STATE_MAGIC + 8, 8);
  std::memcpy(&stats->norm_bound, state.data() + sizeof STATE_MAGIC + 16, 8);
  std::memcpy(&count, state.data() + sizeof STATE_MAGIC + 24, 8);
  if (count > (state.size() - HEAD) / 12 || HEAD + count * 12 != state.size()) {
    throw refuse("its length does not match its entry count");
  }
  stats->keys.resize(count);
  stats->frequencies.resize(count);
  std::memcpy(stats->keys.data(), state.data() + HEAD, count * 8);
  std::memcpy(stats->frequencies.data(), state.data() + HEAD + count * 8, count * 4);
  if (std::adjacent_find(stats->keys.begin(), stats->keys.end(), std::greater_equal<>()) != stats->keys.end()) {
    throw refuse("its terms are not in order");
  }
  if (!std::isfinite(stats->mean_length) || !std::isfinite(stats->norm_bound) || stats->mean_length < 0 ||
      stats->norm_bound < 0) {
    throw refuse("its lengths are not finite");
  }
  return std::shared_ptr<const LexicalModel>(new LexicalModel(query_prefix_, doc_prefix_, std::move(stats)));
}

}  // namespace trevik::embeddings
