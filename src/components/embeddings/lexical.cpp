#include "components/embeddings/lexical.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>
#include <numeric>
#include <cmath>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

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
  double idf(std::uint64_t key) const { return idf_of_frequency(frequency(key)); }
  double idf_of_frequency(std::uint32_t frequency) const {
    const double n = static_cast<double>(chunks);
    const double df = std::min<double>(frequency, n);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }
};

namespace {

using detail::FeatureHash;
using detail::SubToken;

// Term kinds, each hashed with its own leading byte.
constexpr unsigned char KIND_TERM = 's';
constexpr unsigned char KIND_IDENTIFIER = 'w';
// Not a kind of key: marks a keyword's term (its key is KIND_TERM's), which
// since revision 20 does not count in a text's length.
constexpr unsigned char KIND_KEYWORD = 'k';
// A name a chunk declares, or a query asks to be declared (revision 2).
constexpr unsigned char KIND_DECLARED = 'd';
// A kept sub-token as written, lower-cased but not stemmed (revision 11):
// only its document frequency is learnt, for score_texts(), and it adds
// nothing to a vector or a length.
constexpr unsigned char KIND_SURFACE = 'u';
// Not a kind of key: marks an English stop word of a text (since revision
// 23), which counts half a term in a chunk's length and is no term.
constexpr unsigned char KIND_STOP = 'x';
// Marks the count of a chunk's declared name among its term counts (since
// revision 5), whose weight is not normalised by the chunk's length.
constexpr std::uint32_t DECLARED_MARK = std::uint32_t{1} << 31;

// A long list is spread over threads, each taking at least this many texts.
constexpr std::size_t TEXTS_PER_THREAD = 256;
// score_texts() answers a query, which waits for it: its pool of a few
// hundred texts is spread over threads taking at least this many each.
constexpr std::size_t SCORED_TEXTS_PER_THREAD = 32;
// Ranges of term keys whose document frequencies each thread counts.
constexpr std::size_t KEY_RANGES_PER_THREAD = 16;

// The coordinates that terms hash into; the last one pads chunk vectors.
constexpr std::size_t HASHED_DIMENSIONS = LEXICAL_DIMENSIONS - 1;
// BM25's term-frequency saturation and length normalisation.
constexpr double K1 = 1.2;
constexpr double B = 0.75;
// The term-frequency saturation of score_texts() since revision 15, which
// the vectors keep at K1: code repeats the word it is about (the variable
// it fills, the type it walks) where prose would not, so that each further
// use of a question's word in a chunk says more than in a document of
// prose.
constexpr double RESCORE_K1 = 1.6;
// The rank offset and the weight of the words as written in score_texts()
// fusion of two rankings (revision 11).
constexpr double SURFACE_FUSION_K = 10.0;
constexpr double SURFACE_WEIGHT = 0.5;
// The weight of the score over the words as written that score_texts()
// adds to the score over the stemmed terms since revision 16.
constexpr double SURFACE_SCORE_WEIGHT = 0.5;
// How far score_texts() moves the score of a chunk of several definitions
// towards that of its best definition alone (revision 13).
constexpr double DEFINITION_SHARE = 0.5;
// Head room of the learnt bound over the longest chunk vector, for chunks
// encoded later with the same state.
constexpr double NORM_MARGIN = 1.25;

// State bytes: magic, chunk count, mean length, norm bound, entry count, the
// keys, the frequencies (native byte order, written and read on one machine).
constexpr char STATE_MAGIC[8] = {'T', 'R', 'V', 'K', 'L', 'E', 'X', '1'};

// Words that say nothing about what code does: English function words, and
// (below) the keywords of common programming languages.
constexpr std::string_view STOP_WORDS[] = {
    "about", "above", "after", "again", "all", "also", "am", "an", "and", "any", "are", "as", "at", "be",
    "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "could", "did",
    "do", "does", "doing", "down", "each", "few", "for", "from", "had", "has", "have", "having", "here",
    "how", "if", "in", "into", "is", "it", "its", "itself", "just", "me", "more", "most", "my", "no", "nor",
    "not", "of", "off", "on", "once", "only", "or", "other", "our", "out", "own", "same", "she", "should",
    "so", "some", "such", "than", "that", "the", "their", "them", "then", "there", "these", "they", "this",
    "those", "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what", "when",
    "where", "whether", "which", "while", "who", "whom", "why", "will", "with", "would", "you", "your"};

// Keywords that declare a function, stop words (but "function" a term since
// revision 3): the declared names of a chunk (for_each_declared()) read them.
constexpr std::string_view DECLARING_KEYWORDS[] = {"def", "func", "function", "fn"};

// The other keywords of common programming languages, stop words before
// revision 20. Since revision 20 each is a term that does not count in a
// text's length: the document frequency learnt from the repository weighs
// it, near nothing where code writes it everywhere ("self", "return" in
// Python), while a question's "package", "import", "private" or "null" meets
// the code and the comments that name them; and a chunk is not held longer
// for its syntax than for its words.
constexpr std::string_view CODE_KEYWORDS[] = {"return", "self",    "cls",    "var",       "let",    "const",
                                              "elif",   "else",    "import", "package",   "public", "private",
                                              "protected", "static", "void", "final", "nil", "null", "none"};

// Words of the list above that revision 3 keeps as terms: words of quantity
// and restriction say what a question asks for ("only the most recently
// used", "every file of a list"), and "function" is a word of prose about
// code as often as a keyword. Their document frequency weighs them.
constexpr std::string_view MEANINGFUL_WORDS[] = {"all",  "any",  "both",  "each", "few",  "function", "more",
                                                 "most", "only", "other", "own",  "same", "some",     "too"};

// Words of the list above that revision 4 keeps as terms besides: "than"
// carries a comparison ("newer than", "longer than the limit").
constexpr std::string_view COMPARISON_WORDS[] = {"than"};

// Words of the list above that revision 13 keeps as terms besides: "once"
// says how often, as "only" and "each" say how many ("compute each key only
// once", "run the handlers once").
constexpr std::string_view FREQUENCY_WORDS[] = {"once"};

// Words of the list above that revisions before 16 read as terms: "whether"
// says "if" in a question ("check whether the index falls on a boundary")
// and in a comment ("whether the buffer is full") alike, and "if" is a stop
// word; as a term it was rare in code, so it weighed as much as the words
// of what was asked and drew the comments that check whether something
// else holds.
constexpr std::string_view CONDITION_WORDS[] = {"whether"};

// Short forms that code writes for words that prose spells out, each with
// the word it stands for: since revision 13 the stem of the short form is
// the stem of the word, so "len(buf)" meets "the length of the buffer" and a
// parameter "str" meets "a string", in a chunk and in a query alike.
constexpr std::pair<std::string_view, std::string_view> ABBREVIATIONS[] = {
    {"addr", "address"},   {"alloc", "allocate"},  {"arg", "argument"},     {"attr", "attribute"},
    {"buf", "buffer"},     {"cfg", "config"},      {"ctx", "context"},      {"decl", "declaration"},
    {"dir", "directory"},  {"dst", "destination"}, {"elem", "element"},     {"env", "environment"},
    {"err", "error"},      {"expr", "expression"}, {"idx", "index"},        {"info", "information"},
    {"init", "initialize"}, {"iter", "iterator"},  {"len", "length"},       {"msg", "message"},
    {"num", "number"},     {"obj", "object"},      {"param", "parameter"},  {"pos", "position"},
    {"prev", "previous"},  {"ptr", "pointer"},     {"ref", "reference"},    {"req", "request"},
    {"resp", "response"},  {"seq", "sequence"},    {"src", "source"},       {"stmt", "statement"},
    {"str", "string"},     {"tmp", "temporary"},   {"val", "value"}};
// Short forms that revision 14 adds to the list above: "os.environ" and
// "certs" meet "the environment" and "certificates".
constexpr std::pair<std::string_view, std::string_view> MORE_ABBREVIATIONS[] = {{"cert", "certificate"},
                                                                                {"environ", "environment"}};
// Short forms that revision 19 adds besides: "char" meets "character" and
// "fmt" meets "format", as in is_char_boundary and fmt::Formatter, "mant" a
// float's mantissa, "sym", "tok", "lit" and "ident" a parser's symbols,
// tokens, literals and identifiers.
constexpr std::pair<std::string_view, std::string_view> REVISION_19_ABBREVIATIONS[] = {
    {"char", "character"}, {"fmt", "format"}, {"conn", "connection"}, {"hdr", "header"}, {"sep", "separator"},
    {"cmp", "compare"}, {"lang", "language"}, {"calc", "calculate"}, {"sym", "symbol"}, {"tok", "token"},
    {"lit", "literal"}, {"ident", "identifier"}, {"mant", "mantissa"}};

// A sketch of a word (its length, first and last byte): an index of 1024
// bits.
std::size_t sketch(std::string_view word) {
  return (word.size() * 131 + static_cast<unsigned char>(word.front()) * 31 +
          static_cast<unsigned char>(word.back())) %
         1024;
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// A short list of words asked about for every word of a text: most words are
// turned away by their length or their first byte before any comparison.
class WordList {
 public:
  template <std::size_t N>
  constexpr explicit WordList(const std::string_view (&words)[N]) : words_(words), size_(N) {
    for (const std::string_view word : words) {
      lengths_ |= std::uint64_t{1} << word.size();
      const auto first = static_cast<unsigned char>(word.front());
      firsts_[first >> 6] |= std::uint64_t{1} << (first & 63);
    }
  }

  bool contains(std::string_view word) const {
    if (word.empty() || word.size() >= 64 || ((lengths_ >> word.size()) & 1) == 0) return false;
    const auto first = static_cast<unsigned char>(word.front());
    if (((firsts_[first >> 6] >> (first & 63)) & 1) == 0) return false;
    return std::find(words_, words_ + size_, word) != words_ + size_;
  }

 private:
  const std::string_view* words_;
  std::size_t size_;
  std::uint64_t lengths_ = 0;     // bit n: a word of n bytes (every one is shorter than 64)
  std::uint64_t firsts_[4] = {};  // bit b: a word that starts with byte b
};

bool is_stop_word(std::string_view word, int revision) {
  // The stop words by sketch: a word is compared with the few of its own
  // sketch only, and what a revision keeps as a term is marked on each.
  struct StopWord {
    std::string_view word;
    bool keyword;     // a term since revision 20
    bool meaningful;  // kept since revision 3
    bool comparison;  // kept since revision 4
    bool frequency;   // kept since revision 13
    bool condition;   // kept before revision 16
  };
  static const std::array<std::vector<StopWord>, 1024> by_sketch = [] {
    std::array<std::vector<StopWord>, 1024> out;
    auto add = [&](std::span<const std::string_view> words, bool keyword) {
      for (std::string_view stop : words)
        out[sketch(stop)].push_back({stop, keyword, is_one_of(stop, MEANINGFUL_WORDS),
                                     is_one_of(stop, COMPARISON_WORDS), is_one_of(stop, FREQUENCY_WORDS),
                                     is_one_of(stop, CONDITION_WORDS)});
    };
    add(STOP_WORDS, false);
    add(DECLARING_KEYWORDS, false);
    add(CODE_KEYWORDS, true);
    return out;
  }();
  if (word.empty()) return false;
  for (const StopWord& stop : by_sketch[sketch(word)]) {
    if (stop.word != word) continue;
    if (revision >= 20 && stop.keyword) return false;
    if (revision >= 3 && stop.meaningful) return false;
    if (revision >= 13 && stop.frequency) return false;
    if (revision < 16 && stop.condition) return false;
    return revision < 4 || !stop.comparison;
  }
  return false;
}

// Whether a lower-case word is one of the English words that `revision`
// reads as stop words (not a keyword that declares a function).
bool is_english_stop_word(std::string_view word, int revision) {
  return is_stop_word(word, revision) && !is_one_of(word, DECLARING_KEYWORDS);
}

constexpr WordList KEYWORDS(CODE_KEYWORDS);

// Whether a lower-case word is a keyword that `revision` reads as a term
// outside the text's length (since revision 20).
bool is_keyword_term(std::string_view word, int revision) { return revision >= 20 && KEYWORDS.contains(word); }

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

bool has_vowel(std::string_view s) { return std::any_of(s.begin(), s.end(), is_vowel); }

// The number of vowel-consonant sequences of a lower-case stem (Porter's
// measure m): "point" and "new" have 1, "contain" 2.
int measure(std::string_view stem) {
  int m = 0;
  bool after_vowel = false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const bool vowel = is_vowel(stem[i]) && !(stem[i] == 'y' && (i == 0 || is_vowel(stem[i - 1])));
    if (!vowel && after_vowel) ++m;
    after_vowel = vowel;
  }
  return m;
}

bool kept(std::string_view lower, int revision) {
  if (lower.size() < 2) return false;
  if (std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return !is_stop_word(lower, revision);
}

void lower_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

std::uint64_t term_key(unsigned char kind, std::string_view term) {
  FeatureHash hash(kind);
  hash.lowered(term);
  return hash.finish();
}

// A sub-token's length and bytes in two words, which tell sub-tokens of at
// most 16 bytes apart exactly: the words are its first and last eight bytes
// (of 8 to 16), its first and last four (of 4 to 7), overlapping where it is
// shorter than both, or its bytes in the first word (of fewer than 4).
struct SubTokenShape {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t size = 0;
  bool operator==(const SubTokenShape&) const = default;
};

// The longest sub-token whose shape alone tells it apart.
constexpr std::size_t SHAPED_BYTES = 16;

SubTokenShape shape_of(std::string_view sub_token) {
  SubTokenShape shape{.first = 0, .last = 0, .size = sub_token.size()};
  const std::size_t n = sub_token.size();
  if (n >= 8) {
    std::memcpy(&shape.first, sub_token.data(), 8);
    std::memcpy(&shape.last, sub_token.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, sub_token.data(), 4);
    std::memcpy(&last, sub_token.data() + n - 4, 4);
    shape.first = first;
    shape.last = last;
  } else if (n >= 2) {
    // Its first two bytes and its last two, which overlap in one of three.
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::memcpy(&first, sub_token.data(), 2);
    std::memcpy(&last, sub_token.data() + n - 2, 2);
    shape.first = first | (std::uint64_t{last} << (8 * (n - 2)));
  } else if (n == 1) {
    shape.first = static_cast<unsigned char>(sub_token[0]);
  }
  return shape;
}

// What a sub-token gives as a term under one revision: its stem, when the
// sub-token is kept.
struct SubTokenTerm {
  SubTokenShape shape;
  std::string sub_token;  // as written
  int revision = 0;       // 0: an empty slot
  bool kept = false;
  bool keyword = false;  // a kept keyword, outside the text's length
  bool stop = false;     // an English stop word, half a term of a chunk's length since revision 23
  std::string stem;
  std::uint64_t key = 0;          // term_key(KIND_TERM, stem), when kept
  std::uint64_t surface_key = 0;  // term_key(KIND_SURFACE, the lower-cased sub-token), when kept
};

// A thread's table of recent sub-tokens' terms, and room to lower-case one.
struct RecentTerms {
  static constexpr std::size_t SLOTS = 2048;
  std::vector<SubTokenTerm> slots = std::vector<SubTokenTerm>(SLOTS);
  std::string lower;
};

// Where a sub-token sits in a table of recent ones: a mix of its shape,
// cheaper than hashing it byte by byte. Only the table's hit rate depends on
// it.
std::size_t recent_slot(const SubTokenShape& shape) {
  std::uint64_t x = (shape.first ^ (shape.last * 0x9E3779B97F4A7C15ULL) ^ shape.size) * 0xbf58476d1ce4e5b9ULL;
  return static_cast<std::size_t>((x ^ (x >> 31)) % RecentTerms::SLOTS);
}

// The term of a sub-token the table does not hold, in its slot.
[[gnu::noinline]] const SubTokenTerm& remember_term(std::string_view sub_token, const SubTokenShape& shape,
                                                    int revision, RecentTerms& recent, SubTokenTerm& slot) {
  slot.shape = shape;
  slot.sub_token.assign(sub_token);
  slot.revision = revision;
  lower_into(sub_token, recent.lower);
  slot.kept = kept(recent.lower, revision);
  slot.stop = revision >= 23 && !slot.kept && recent.lower.size() >= 2 && is_english_stop_word(recent.lower, revision);
  slot.keyword = slot.kept && is_keyword_term(recent.lower, revision);
  if (slot.kept) {
    slot.stem = lexical_stem(recent.lower, revision);
    slot.key = term_key(KIND_TERM, slot.stem);
    slot.surface_key = term_key(KIND_SURFACE, recent.lower);
  }
  return slot;
}

// The term of a sub-token, remembered by the thread in its table of recent
// sub-tokens: code repeats its words, and a repeated one is looked up
// instead of lower-cased, checked and stemmed again.
inline const SubTokenTerm& sub_token_term(std::string_view sub_token, int revision, RecentTerms& recent) {
  const SubTokenShape shape = shape_of(sub_token);
  SubTokenTerm& slot = recent.slots[recent_slot(shape)];
  if (slot.revision == revision && slot.shape == shape &&
      (shape.size <= SHAPED_BYTES || slot.sub_token == sub_token)) {
    return slot;
  }
  return remember_term(sub_token, shape, revision, recent, slot);
}

// Calls emit(kind, term) for every term of `text` in order, as `revision`
// reads them; with KEYS, emit(kind, key) with each term's term_key() in its
// place, the key of a sub-token's term taken from the table of recent ones
// and that of an identifier hashed from its sub-tokens as they stand (the
// hash lower-cases each byte), without writing either term out. With
// SURFACE (and KEYS) each kept sub-token's surface key follows its term's,
// as emit(KIND_SURFACE, key). A keyword's term comes as KIND_KEYWORD, and
// with KEYS an English stop word as emit(KIND_STOP, 0) (since revision 23).
template <bool KEYS = false, bool SURFACE = false, class Emit>
void for_each_term(std::string_view text, int revision, Emit&& emit) {
  thread_local std::vector<SubToken> tokens;
  thread_local std::string lower;
  thread_local std::string identifier;
  thread_local RecentTerms recent_terms;
  RecentTerms& recent = recent_terms;  // the thread's, looked up once per text
  tokens.clear();
  detail::split_sub_tokens(text, LEXICAL_MAX_SUB_TOKENS, &tokens, revision >= 10);
  std::size_t first = 0;  // first sub-token of the current identifier
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    if (t > 0 && tokens[t - 1].identifier != tokens[t].identifier) first = t;
    const SubTokenTerm& term = sub_token_term(tokens[t].text, revision, recent);
    if constexpr (KEYS) {
      if (term.stop) emit(KIND_STOP, std::uint64_t{0});
    }
    if (term.kept) {
      if constexpr (KEYS) {
        emit(term.keyword ? KIND_KEYWORD : KIND_TERM, term.key);
        if constexpr (SURFACE) emit(KIND_SURFACE, term.surface_key);
      } else {
        emit(term.keyword ? KIND_KEYWORD : KIND_TERM, std::string_view(term.stem));
      }
    }
    const bool last = t + 1 == tokens.size() || tokens[t + 1].identifier != tokens[t].identifier;
    if (last && t > first) {
      if constexpr (KEYS) {
        FeatureHash hash(KIND_IDENTIFIER);
        for (std::size_t u = first; u <= t; ++u) hash.lowered(tokens[u].text);
        emit(KIND_IDENTIFIER, hash.finish());
      } else {
        identifier.clear();
        for (std::size_t u = first; u <= t; ++u) identifier.append(tokens[u].text);
        lower_into(identifier, lower);
        emit(KIND_IDENTIFIER, std::string_view(lower));
      }
    }
  }
}

// Words after which the next identifier is declared.
constexpr std::string_view DECLARING_WORDS[] = {
    "def",  "class",  "func",   "fn",     "fun",      "struct",   "interface", "enum",   "trait",
    "type", "record", "object", "module", "protocol", "function", "union",     "typedef"};
constexpr WordList DECLARING(DECLARING_WORDS);
// The declaring words that declare a type, and what marks the type names
// they declare (since revision 24).
constexpr std::string_view TYPE_DECLARING_WORDS[] = {"class", "struct", "interface", "enum",  "trait", "type",
                                                     "record", "object", "protocol", "union", "typedef"};
constexpr WordList TYPE_DECLARING(TYPE_DECLARING_WORDS);
constexpr std::string_view TYPE_NAME_MARK = "type ";
// Words that start a statement: never the type before a declared name.
constexpr std::string_view NOT_TYPE_WORDS[] = {
    "return", "else", "new", "throw", "await",  "yield",  "case",   "if",     "while", "for",    "switch",
    "do",     "not",  "and", "or",    "in",     "is",     "print",  "assert", "raise", "import", "from",
    "with",   "elif", "go",  "defer", "delete", "sizeof", "typeof", "lambda", "await", "echo"};
constexpr WordList NOT_TYPES(NOT_TYPE_WORDS);

// A letter, digit, "_" or byte of a multi-byte character: any byte a
// sub-token may hold.
bool is_word_char(char c) {
  return detail::class_of(static_cast<unsigned char>(c)) != detail::CharClass::Other;
}

// A character of a declared name: since revision 9 also "$", which
// JavaScript and TypeScript names hold ("class $ZodType", "function
// $constructor"), where revision 8 declared no name that starts with one.
bool is_name_char(char c, int revision) { return is_word_char(c) || (revision >= 9 && c == '$'); }

bool is_type_char(char c) {
  return is_word_char(c) || c == ' ' || c == '\t' || c == '<' || c == '>' || c == '[' || c == ']' ||
         c == ',' || c == '.' || c == '?' || c == '*' || c == '&' || c == '@';
}

// The name a preprocessor line defines ("#define MAX_THRESH 4", "# define
// chunksize(p) ..."), or none. Where blanks stand between "#" and "define",
// as in a comment of a language whose comments start with "#", the name must
// take arguments or be written in capitals.
std::optional<std::string_view> defined_macro(std::string_view line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  std::size_t p = 1;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  const bool spaced = p > 1;
  if (line.substr(p, 6) != "define") return std::nullopt;
  p += 6;
  const std::size_t blanks = p;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  if (p == blanks) return std::nullopt;
  std::size_t end = p;
  while (end < line.size() && is_word_char(line[end])) ++end;
  const std::string_view name = line.substr(p, end - p);
  if (name.empty()) return std::nullopt;
  const bool capitals = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (spaced && !capitals && (end >= line.size() || line[end] != '(')) return std::nullopt;
  return name;
}

// Whether a line holds only type and modifier words, the first not a word
// that starts a statement: the line of a return type ("static void *",
// "const char *", "int") above a name at column 0.
bool only_a_type(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || !is_word_char(line[i])) return false;
  if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(i), line.end(), is_type_char)) return false;
  const char last = line.back();
  if (last == ',' || last == '.') return false;
  std::size_t first_end = i;
  while (first_end < line.size() && is_word_char(line[first_end])) ++first_end;
  return !NOT_TYPES.contains(line.substr(i, first_end - i));
}

// Whether a ":" of a C++ prefix is one of a "::" pair.
bool in_scope_operator(std::string_view text, std::size_t i) {
  return (i > 0 && text[i - 1] == ':') || (i + 1 < text.size() && text[i + 1] == ':');
}

// The length of the qualifier that ends `prefix` ("Foo::", "ns::Foo<T>::"),
// with `last` set to its last name; 0 when the prefix ends otherwise.
std::size_t trailing_qualifier(std::string_view prefix, std::string_view& last) {
  std::size_t start = prefix.size();
  while (start >= 2 && prefix[start - 1] == ':' && prefix[start - 2] == ':') {
    std::size_t end = start - 2;
    if (end > 0 && prefix[end - 1] == '>') {  // template arguments: "Foo<T>::"
      int depth = 0;
      std::size_t at = end;
      while (at > 0) {
        --at;
        if (prefix[at] == '>') ++depth;
        if (prefix[at] == '<' && --depth == 0) break;
      }
      if (depth != 0) break;
      end = at;
    }
    std::size_t begin = end;
    while (begin > 0 && is_word_char(prefix[begin - 1])) --begin;
    if (begin == end) break;
    if (start == prefix.size()) last = prefix.substr(begin, end - begin);
    start = begin;
  }
  return prefix.size() - start;
}

// Calls declared(name, word) for every name a line of `text` declares,
// `word` being the declaring word before it or empty: the
// identifier after a declaring word ("def name", "class Name", "func (r *T)
// Name", "type Name struct"), or the identifier before "(" on a line that
// starts with type and modifier words only and does not end with ";"
// ("static final int tableSizeFor(int cap) {"). Since revision 7 also the
// identifier that starts a line at column 0 before "(", on a line that does
// not end with ";", below a line of type and modifier words only: a C
// definition with its return type on the line above ("static int\nsystrim
// (size_t pad)"); "struct", "union" or "enum" declares the name after it
// only where common::tagged_type_use() finds no use of the type, so that
// "f (struct obstack *h)" declares f, not obstack; and a preprocessor line
// declares the macro it defines (defined_macro()).
// Strings and comments as the lexical model reads them, whatever the
// language: an apostrophe opens nothing, since English prose holds them.
constexpr common::LineSyntax SPOKEN_OF{.c_comments = true, .hash_comments = true, .apostrophe_quotes = false};

template <class Declared>
void for_each_declared(std::string_view text, int revision, Declared&& declared) {
  std::size_t line_start = 0;
  std::string_view previous;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    const std::string_view above = previous;
    previous = line;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (revision >= 7 && i < line.size() && line[i] == '#') {
      if (const std::optional<std::string_view> macro = defined_macro(line.substr(i))) declared(*macro, "");
      continue;
    }
    if (i >= line.size() || !is_word_char(line[i])) continue;
    bool found = false;
    // A declaring word and the name after it.
    for (std::size_t at = i; at < line.size() && !found;) {
      if (!is_word_char(line[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < line.size() && is_word_char(line[end])) ++end;
      const std::string_view word = line.substr(at, end - at);
      const std::size_t word_at = at;
      at = end;
      if (!DECLARING.contains(word)) continue;
      // Since revision 10 a declaring word in a string or a trailing comment
      // declares nothing: errorf("bad interface encoding") speaks of a name.
      if (revision >= 10 && common::quoted_or_commented(line, word_at, SPOKEN_OF)) continue;
      std::size_t p = end;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      if (word == "func" && p < line.size() && line[p] == '(') {  // a Go method's receiver
        const std::size_t close = line.find(')', p);
        if (close == std::string_view::npos) break;
        p = close + 1;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      }
      std::size_t name_end = p;
      while (name_end < line.size() && is_name_char(line[name_end], revision)) ++name_end;
      // Since revision 8 a macro between "class" or "struct" and the name
      // ("class GTEST_API_ UnitTest {") is not the name.
      if (revision >= 8 && (word == "class" || word == "struct") && name_end > p &&
          common::macro_shaped(line.substr(p, name_end - p))) {
        std::size_t next = name_end;
        while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
        std::size_t next_end = next;
        while (next_end < line.size() && is_word_char(line[next_end])) ++next_end;
        if (next_end > next && common::opens_class_body(line.substr(next_end))) {
          p = next;
          name_end = next_end;
        }
      }
      const bool tag = word == "struct" || word == "union" || word == "enum";
      if (name_end > p && !(revision >= 7 && tag && common::tagged_type_use(line.substr(name_end)))) {
        declared(line.substr(p, name_end - p), word);
        found = true;
      }
    }
    if (found || line.back() == ';') continue;
    // "modifiers Type name(" in the C family.
    const std::size_t open = line.find('(', i);
    if (open == std::string_view::npos) continue;
    std::size_t name_end = open;
    while (name_end > i && (line[name_end - 1] == ' ' || line[name_end - 1] == '\t')) --name_end;
    std::size_t name_begin = name_end;
    while (name_begin > i && is_word_char(line[name_begin - 1])) --name_begin;
    if (name_begin == name_end) continue;
    if (name_begin == i) {
      // A name at column 0 below its return type.
      const std::string_view name = line.substr(i, name_end - i);
      if (revision >= 7 && i == 0 && only_a_type(above) && !NOT_TYPES.contains(name) &&
          !DECLARING.contains(name)) {
        declared(name, "");
      }
      continue;
    }
    const std::string_view prefix = line.substr(i, name_begin - i);
    const std::string_view name = line.substr(name_begin, name_end - name_begin);
    if (revision >= 8) {
      // C++ scopes: "std::string Foo::bar(" declares bar, "Foo::Foo(" a
      // constructor; a qualified name alone ("std::sort(") is a call.
      bool typed = true;
      for (std::size_t k = 0; k < prefix.size() && typed; ++k) {
        typed = is_type_char(prefix[k]) || (prefix[k] == ':' && in_scope_operator(prefix, k));
      }
      if (!typed) continue;
      std::string_view scope;
      const std::size_t qualifier = trailing_qualifier(prefix, scope);
      if (qualifier == prefix.size() && scope != name) continue;
    } else if (!std::all_of(prefix.begin(), prefix.end(), is_type_char)) {
      continue;
    }
    std::size_t first_end = i;
    while (first_end < line.size() && is_word_char(line[first_end])) ++first_end;
    if (NOT_TYPES.contains(line.substr(i, first_end - i)) || NOT_TYPES.contains(name)) continue;
    declared(name, "");
  }
}

// Whether a word reads as an identifier rather than an English word: an
// inner "_", a lower-case letter before an upper-case one, or letters and
// digits mixed.
bool identifier_shaped(std::string_view word) {
  bool letter = false, digit = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '_' && i > 0 && i + 1 < word.size()) return true;
    if (c >= 'A' && c <= 'Z' && i > 0 && word[i - 1] >= 'a' && word[i - 1] <= 'z') return true;
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit |= c >= '0' && c <= '9';
  }
  return letter && digit;
}

// Calls identifier(run) for every run of identifier characters of `text`
// (is_name_char() under `revision`).
template <class Identifier>
void for_each_identifier(std::string_view text, int revision, Identifier&& identifier) {
  for (std::size_t at = 0; at < text.size();) {
    if (!is_name_char(text[at], revision)) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_name_char(text[end], revision)) ++end;
    identifier(text.substr(at, end - at));
    at = end;
  }
}

// How often each key occurs among those added, counted in a hash table that
// only the distinct keys fill: the keys that occur twice or more come out as
// a sort of every occurrence and a count of its runs would give them, without
// sorting every occurrence (most are of few keys, and a learning pass counts
// the keys of every chunk). The table is kept from count to count.
class KeyTally {
 public:
  void add(std::uint64_t key) {
    if (2 * (used_.size() + 1) > slots_.size()) resize(std::max<std::size_t>(64, 2 * slots_.size()));
    Slot& slot = slots_[find(key)];
    if (slot.count == 0) {
      slot.key = key;
      used_.push_back(static_cast<std::uint32_t>(&slot - slots_.data()));
    }
    ++slot.count;
  }

  // Appends to `out`, in key order, each key added twice or more since the
  // last call, with its count, and starts a new count.
  void take_shared(std::vector<std::pair<std::uint64_t, std::uint32_t>>& out) {
    const std::size_t first = out.size();
    for (const std::uint32_t at : used_) {
      Slot& slot = slots_[at];
      if (slot.count >= 2) out.emplace_back(slot.key, slot.count);
      slot = Slot{};
    }
    used_.clear();
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t count = 0;  // 0: empty
  };

  // The slot of `key`, or the empty one where it goes.
  std::size_t find(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (key * 0x9E3779B97F4A7C15ULL) >> shift_;; at = (at + 1) & mask) {
      if (slots_[at].count == 0 || slots_[at].key == key) return at;
    }
  }

  // A table of `capacity` slots (a power of two) holding the keys counted so
  // far.
  void resize(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (std::uint32_t& at : used_) {
      const std::size_t to = find(old[at].key);
      slots_[to] = old[at];
      at = static_cast<std::uint32_t>(to);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> used_;  // the filled slots, in the order filled
  unsigned shift_ = 0;
};

// Comment markers that may open a line of a doc comment, longest first:
// Rust's "///" and "//!", "//", a block comment's " * " and the "#" of
// Python, Ruby and shell comments.
constexpr std::string_view COMMENT_MARKERS[] = {"///", "//!", "//", "*", "#"};

// The text after the comment marker (and its blanks) of a line that starts,
// after its indentation, with one; none for another line.
std::optional<std::string_view> comment_text(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  for (std::string_view marker : COMMENT_MARKERS) {
    if (line.substr(i, marker.size()) != marker) continue;
    std::size_t at = i + marker.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return line.substr(at);
  }
  return std::nullopt;
}

// Whether `line` holds "copyright" in any case, or "SPDX-License-Identifier".
bool names_copyright(std::string_view line) {
  static constexpr std::string_view WORD = "copyright";
  if (line.find("SPDX-License-Identifier") != std::string_view::npos) return true;
  for (std::size_t i = 0; i + WORD.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < WORD.size() && (line[i + k] | 0x20) == WORD[k]) ++k;
    if (k == WORD.size()) return true;
  }
  return false;
}

// The text with the licence notice at the head of its code blanked (since
// revision 15): in the comment that the code (after a "# file: " header and
// blank lines) opens with, a "/* ... */" block or a run of "//" or "#" lines,
// the lines from the first that names the copyright ("Copyright (C) 1991
// Free Software Foundation", "SPDX-License-Identifier") to the comment's
// end. A description above that line stays. Every file of a code base
// carries the same notice, so its words tell chunks apart no better than
// stop words do, while it made the first chunk of each file some hundred
// terms longer than its code, so that a definition near the top of a file
// weighed its words less than one further down. Returns false, and leaves
// `out` alone, when the text opens with no such notice.
bool without_license_notice(std::string_view text, std::string& out) {
  std::size_t at = 0;
  if (text.starts_with("# file: ")) {
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string_view::npos) return false;
    at = blank + 2;
  }
  auto line_at = [&](std::size_t start) {
    const std::size_t end = text.find('\n', start);
    return text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
  };
  auto next_line = [&](std::size_t start) {
    const std::size_t end = text.find('\n', start);
    return end == std::string_view::npos ? text.size() : end + 1;
  };
  while (at < text.size() && line_at(at).find_first_not_of(" \t\r") == std::string_view::npos)
    at = next_line(at);
  if (at >= text.size()) return false;
  std::string_view first = line_at(at);
  first.remove_prefix(std::min(first.size(), first.find_first_not_of(" \t")));
  // The comment's style: a block, or a run of lines each opening with the
  // marker ("#" followed by a letter is a directive: #include, #define).
  const bool block = first.starts_with("/*");
  std::string_view marker;
  if (!block) {
    if (first.starts_with("//")) {
      marker = "//";
    } else if (first.starts_with("#") &&
               (first.size() == 1 || !std::isalpha(static_cast<unsigned char>(first[1])))) {
      marker = "#";
    } else {
      return false;
    }
  }
  // The lines of the comment: [at, end).
  std::size_t from = std::string_view::npos;
  std::size_t end = at;
  for (std::size_t line_start = at; line_start < text.size();) {
    std::string_view line = line_at(line_start);
    std::string_view trimmed = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (!block) {
      const bool directive =
          trimmed.size() > 1 && marker == "#" && std::isalpha(static_cast<unsigned char>(trimmed[1]));
      if (!trimmed.starts_with(marker) || directive) break;
    }
    if (from == std::string_view::npos && names_copyright(line)) from = line_start;
    line_start = next_line(line_start);
    end = line_start;
    if (block && line.find("*/") != std::string_view::npos) break;
  }
  if (from == std::string_view::npos) return false;
  out.clear();
  out.reserve(text.size());
  out.append(text.substr(0, from));
  for (std::size_t i = from; i < end; ++i) {
    if (text[i] == '\n') out.push_back('\n');
  }
  out.append(text.substr(end));
  return true;
}

// The text with the lines of each example in its doc comments blanked (since
// revision 12): comment lines from one that opens with a fence ("/// ```",
// " * ```rust", "# ```") to the next such fence, both fences included. A line
// that is not a comment ends an example whose closing fence is missing, so
// code below an unbalanced fence keeps its words. Returns false, and leaves
// `out` alone, when the text holds no example.
bool without_doc_examples(std::string_view text, std::string& out) {
  if (text.find("```") == std::string_view::npos) return false;
  out.clear();
  out.reserve(text.size());
  bool in_example = false;
  bool dropped = false;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::optional<std::string_view> comment = comment_text(line);
    const bool fence = comment && comment->starts_with("```");
    if (!comment) in_example = false;
    if (fence || in_example) {
      dropped = true;
    } else {
      out.append(line);
    }
    if (fence) in_example = !in_example;
    if (end < text.size()) out.push_back('\n');
    start = end + 1;
  }
  return dropped;
}

// Sorts term keys, hashes spread evenly over their range: a text's few
// hundred are put in place by their top seven bits in one pass, which leaves
// only keys of one such bucket to be ordered among themselves, where a
// comparison sort would move each of them some log n times.
void sort_keys(std::vector<std::uint64_t>& keys) {
  constexpr std::size_t BUCKETS = 128;
  if (keys.size() < 64) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  thread_local std::vector<std::uint64_t> placed;
  std::array<std::uint32_t, BUCKETS + 1> next{};
  for (const std::uint64_t key : keys) ++next[(key >> 57) + 1];
  for (std::size_t b = 1; b <= BUCKETS; ++b) next[b] += next[b - 1];
  placed.resize(keys.size());
  for (const std::uint64_t key : keys) placed[next[key >> 57]++] = key;
  // An insertion sort moves a key only past the greater keys of its bucket.
  for (std::size_t i = 1; i < placed.size(); ++i) {
    const std::uint64_t key = placed[i];
    std::size_t j = i;
    for (; j > 0 && placed[j - 1] > key; --j) placed[j] = placed[j - 1];
    placed[j] = key;
  }
  keys.swap(placed);
}

// The distinct term keys of a text, sorted, each with its count (a chunk's
// declared names marked with DECLARED_MARK since revision 5), and the text's
// length: its terms, and before revision 5 its separator-free identifier
// terms too. With `surface`, also the distinct surface keys of the text's
// sub-tokens (not the prefix's), sorted, each with its count, since
// revision 11 (none before, and none for a query that is only a name).
// Since revision 12 a chunk's doc-comment examples give it nothing
// (without_doc_examples()).
std::size_t term_counts(std::string_view prefix, std::string_view text, bool query, int revision,
                        std::vector<std::pair<std::uint64_t, std::uint32_t>>& out,
                        std::vector<std::pair<std::uint64_t, std::uint32_t>>* surface = nullptr) {
  thread_local std::vector<std::uint64_t> keys;
  thread_local std::vector<std::uint64_t> declared;
  thread_local std::vector<std::uint64_t> surface_keys;
  thread_local std::string lower;
  thread_local std::string without_examples;
  thread_local std::string without_notice;
  keys.clear();
  declared.clear();
  surface_keys.clear();
  out.clear();
  if (!query && revision >= 12 && without_doc_examples(text, without_examples)) text = without_examples;
  if (!query && revision >= 15 && without_license_notice(text, without_notice)) text = without_notice;
  std::size_t length = 0;
  std::size_t stop_words = 0;
  auto add = [&](unsigned char kind, std::uint64_t key) {
    if (kind == KIND_STOP) {
      if (!query) ++stop_words;
      return;
    }
    if (kind == KIND_SURFACE) {
      surface_keys.push_back(key);
      return;
    }
    keys.push_back(key);
    if (kind == KIND_TERM || revision < 5) ++length;
  };
  bool only_a_name = false;
  // Since revision 24 a type's name declared after a word that declares a
  // type ("class FileHandler", "type Tree struct") is also a name of its
  // own kind, which a query asks for after such a word: a constructor
  // declares its class's name too, but only the class is what "class
  // FileHandler" asks for.
  auto add_declared = [&](std::string_view name, bool as_type = false) {
    lower_into(name, lower);
    // Since revision 6 the leading "_" of a private name stays: "_rmtree"
    // is not the "rmtree" that a query for "def rmtree" asks for.
    const std::size_t leading = revision >= 6 ? lower.find_first_not_of('_') : 0;
    std::erase(lower, '_');
    if (!kept(lower, revision) || DECLARING.contains(lower)) return;
    if (leading != std::string::npos) lower.insert(0, leading, '_');
    if (as_type) lower.insert(0, TYPE_NAME_MARK);
    const std::uint64_t key = term_key(KIND_DECLARED, lower);
    if (!query) {
      keys.push_back(key);
      if (revision >= 5) declared.push_back(key);
      return;
    }
    // Since revision 5 a query that is only a name, or a declaring word and
    // a name, asks for it as often as the name gives terms (its parts and
    // its separator-free term): it looks for the definition, which then
    // outweighs a chunk that only uses the name, however short.
    std::size_t times = 1;
    if (revision >= 5 && only_a_name) {
      times = 0;
      for_each_term(name, revision, [&](unsigned char, std::string_view) { ++times; });
    }
    keys.insert(keys.end(), std::max<std::size_t>(times, 1), key);
  };
  if (!prefix.empty()) for_each_term<true>(prefix, revision, add);
  if (surface != nullptr && revision >= 11) {
    for_each_term<true, true>(text, revision, add);
  } else {
    for_each_term<true>(text, revision, add);
  }
  if (revision < 2) {
    // Revision 1 reads no declared names.
  } else if (query) {
    // The names a query asks to be declared: one after a declaring word
    // ("def rmtree"), one shaped as an identifier (snake_case, camelCase,
    // letters and digits), or the query's only word.
    std::size_t identifiers = 0;
    std::string_view first;
    for_each_identifier(text, revision, [&](std::string_view name) {
      if (identifiers++ == 0) first = name;
    });
    only_a_name = identifiers == 1 || (identifiers == 2 && DECLARING.contains(first));
    // A name alone asks for its definition, which its declared name finds:
    // its words as written have nothing to add.
    if (only_a_name) surface_keys.clear();
    std::string_view previous;
    for_each_identifier(text, revision, [&](std::string_view name) {
      if (identifiers == 1 || DECLARING.contains(previous) || identifier_shaped(name)) add_declared(name);
      if (revision >= 24 && TYPE_DECLARING.contains(previous)) add_declared(name, true);
      previous = name;
    });
  } else {
    for_each_declared(text, revision, [&](std::string_view name, std::string_view word) {
      add_declared(name);
      if (revision >= 24 && TYPE_DECLARING.contains(word)) add_declared(name, true);
    });
  }
  auto count_sorted = [](std::vector<std::uint64_t>& from,
                         std::vector<std::pair<std::uint64_t, std::uint32_t>>& to) {
    sort_keys(from);
    for (std::uint64_t key : from) {
      if (!to.empty() && to.back().first == key) {
        ++to.back().second;
      } else {
        to.emplace_back(key, 1);
      }
    }
  };
  count_sorted(keys, out);
  if (surface != nullptr) {
    surface->clear();
    count_sorted(surface_keys, *surface);
  }
  for (std::uint64_t key : declared) {
    const auto at = std::lower_bound(out.begin(), out.end(), key,
                                     [](const auto& entry, std::uint64_t k) { return entry.first < k; });
    at->second |= DECLARED_MARK;
  }
  // Since revision 23 a chunk's English stop words count half a term each.
  return length + (stop_words + 1) / 2;
}

// A chunk text's header ("# file: ..." up to its first blank line) and the
// definitions its code holds side by side (a chunk cut from several small
// definitions, or a window over several), for score_texts(): the code splits
// at each line that declares a name (for_each_declared()) at the least
// indentation of such lines, a boundary taking the comment and decorator
// lines directly above it; what stands before the first boundary goes with
// the first definition. No definitions for a chunk of fewer than two (one
// definition with its nested ones is one).
struct DefinitionParts {
  std::string_view header;
  std::vector<std::string_view> definitions;  // together the code, in order
};

DefinitionParts definition_parts(std::string_view text, int revision) {
  std::size_t code = 0;
  if (text.starts_with("# file: ")) {
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string_view::npos) return {.header = {}, .definitions = {}};
    code = blank + 2;
  }
  const std::string_view header = text.substr(0, code);
  const std::string_view body = text.substr(code);
  auto line_start = [&](std::size_t at) {
    const std::size_t newline = at == 0 ? std::string_view::npos : body.rfind('\n', at - 1);
    return newline == std::string_view::npos ? std::size_t{0} : newline + 1;
  };
  // The declaring lines, each once, with their indentation.
  std::vector<std::pair<std::size_t, std::size_t>> declaring;
  for_each_declared(body, revision, [&](std::string_view name, std::string_view) {
    const std::size_t line = line_start(static_cast<std::size_t>(name.data() - body.data()));
    if (!declaring.empty() && declaring.back().first == line) return;
    const std::size_t indent = body.find_first_not_of(" \t", line);
    declaring.emplace_back(line, (indent == std::string_view::npos ? body.size() : indent) - line);
  });
  DefinitionParts parts{.header = header, .definitions = {}};
  if (declaring.size() < 2) return parts;
  std::size_t least = declaring.front().second;
  for (const auto& entry : declaring) least = std::min(least, entry.second);
  std::vector<std::size_t> bounds;
  for (const auto& [line, indent] : declaring) {
    if (indent != least) continue;
    std::size_t from = line;
    // A C definition's return type on the line above belongs to it (its
    // name is declared below that line alone).
    if (revision >= 7 && indent == 0 && from > 0) {
      const std::size_t above = line_start(from - 1);
      if ((bounds.empty() || above > bounds.back()) && only_a_type(body.substr(above, from - 1 - above))) {
        from = above;
      }
    }
    // Comments and decorators directly above belong to the definition.
    while (from > 0) {
      const std::size_t above = line_start(from - 1);
      if (!bounds.empty() && above <= bounds.back()) break;
      const std::string_view above_line = body.substr(above, from - 1 - above);
      const std::size_t first = above_line.find_first_not_of(" \t");
      if (first == std::string_view::npos) break;
      const char c = above_line[first];
      if (c != '/' && c != '*' && c != '#' && c != '@') break;
      from = above;
    }
    if (bounds.empty() || from > bounds.back()) bounds.push_back(from);
  }
  if (bounds.size() < 2) return parts;
  bounds.front() = 0;
  bounds.push_back(body.size());
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    parts.definitions.push_back(body.substr(bounds[i], bounds[i + 1] - bounds[i]));
  }
  return parts;
}

// Adds the term counts of `from` to those of `to`, both sorted by key; a
// declared name's mark stays.
void add_counts(std::vector<std::pair<std::uint64_t, std::uint32_t>>& to,
                const std::vector<std::pair<std::uint64_t, std::uint32_t>>& from) {
  thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> sum;
  sum.clear();
  auto a = to.begin();
  auto b = from.begin();
  while (a != to.end() || b != from.end()) {
    if (b == from.end() || (a != to.end() && a->first < b->first)) {
      sum.push_back(*a++);
    } else if (a == to.end() || b->first < a->first) {
      sum.push_back(*b++);
    } else {
      const std::uint32_t count = ((a->second & ~DECLARED_MARK) + (b->second & ~DECLARED_MARK)) |
                                  ((a->second | b->second) & DECLARED_MARK);
      sum.emplace_back(a->first, count);
      ++a;
      ++b;
    }
  }
  to.swap(sum);
}

// A chunk text's term counts and length as term_counts() gives them, read
// ahead by a model of `revision` after `doc_prefix`, packed for the time it
// is held: the keys in order, then their counts four to a word, 16 bits
// each (the declared-name mark in the top bit); and the distinct surface
// keys in order, since revision 11.
struct LexicalReading : TextReading {
  int revision = 0;
  std::string doc_prefix;
  std::size_t length = 0;
  std::size_t terms = 0;
  std::vector<std::uint64_t> packed;
  std::vector<std::uint64_t> surface;
};

// Counts a reading packs: one bit less than its 16, the mark takes the top.
constexpr std::uint32_t PACKED_COUNT_LIMIT = 1u << 15;
constexpr std::uint64_t PACKED_MARK = 1u << 15;

// One text's distinct term keys in order and their counts (as term_counts()
// gives them), and its distinct surface keys in order, where a reading
// packed them or where they were read.
struct TermCounts {
  const std::uint64_t* keys = nullptr;
  const std::uint64_t* packed = nullptr;  // a reading's counts, four to a word; or null
  const std::uint32_t* counts = nullptr;  // else one to a word
  std::size_t size = 0;
  const std::uint64_t* surface = nullptr;
  std::size_t surface_size = 0;

  std::uint32_t count(std::size_t i) const {
    if (packed == nullptr) return counts[i];
    const std::uint64_t value = (packed[i / 4] >> (16 * (i % 4))) & 0xFFFF;
    return static_cast<std::uint32_t>(value & ~PACKED_MARK) |
           ((value & PACKED_MARK) != 0 ? DECLARED_MARK : 0);
  }
};

TermCounts counts_of(const LexicalReading& reading) {
  return {.keys = reading.packed.data(),
          .packed = reading.packed.data() + reading.terms,
          .counts = nullptr,
          .size = reading.terms,
          .surface = reading.surface.data(),
          .surface_size = reading.surface.size()};
}

void append_raw(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

}  // namespace

namespace {

// Whether a lower-case stem is of Porter's measure 1 and ends in a consonant,
// a vowel and a consonant other than "w", "x" or "y" (Porter's *o): "tim",
// "stat", "cod", "typ". A final "e" after such a stem tells a word apart
// ("time", "state", "code", "type" beside "tim", "stat", "cod").
bool short_closed_stem(std::string_view stem) {
  // "y" after a consonant is a vowel ("typ", "byt").
  auto vowel_at = [&](std::size_t i) {
    if (stem[i] == 'y') return i > 0 && !is_vowel(stem[i - 1]);
    return is_vowel(stem[i]);
  };
  const std::size_t n = stem.size();
  if (n < 3 || measure(stem) != 1) return false;
  const char last = stem[n - 1];
  return !vowel_at(n - 1) && vowel_at(n - 2) && !vowel_at(n - 3) && last != 'w' && last != 'x' && last != 'y';
}

// The stem of a lower-case word by its suffixes alone, as `revision`
// (before 13) cuts them: plurals and third persons, "-ness" (since revision
// 4), "-ing" and "-ed", with `agent_nouns` the "-er" of a stem of measure 2
// or more (of any stem before revision 3), and a final "e" (with
// `final_e_kept` not after a short closed stem, which "-ing" and "-ed" give
// it back: "timing", "timed" and "time" give "time").
std::string cut_suffixes(std::string_view word, int revision, bool agent_nouns, bool final_e_kept = false) {
  std::string w(word);
  // Compared byte by byte: the suffixes are a few bytes, shorter than a call.
  auto ends = [&](std::string_view suffix) {
    if (w.size() < suffix.size()) return false;
    const char* tail = w.data() + (w.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      if (tail[i] != suffix[i]) return false;
    }
    return true;
  };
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
  // Since revision 4 the noun's "-ness" goes from a word of eight letters or
  // more, and a stem's final "i" becomes "y": "uniqueness" meets "unique",
  // "emptiness" meets "empty"; "witness" and "harness" stay whole.
  if (revision >= 4 && ends("ness") && w.size() >= 8) {
    cut(4);
    if (ends("i")) w.back() = 'y';
  }
  // -ing and -ed, then the agent's -er: "buffered", "buffering" and "buffer"
  // meet; since revision 3 "-er" goes only from a stem of measure 2 or more,
  // so "header" is not "head" ("buff" still meets them in revision 2); and
  // not at all without `agent_nouns`.
  for (std::string_view suffix : {std::string_view("ing"), std::string_view("ed")}) {
    if (ends(suffix) && w.size() >= suffix.size() + 3 &&
        has_vowel(std::string_view(w).substr(0, w.size() - suffix.size()))) {
      cut(suffix.size());
      const std::size_t n = w.size();
      if (n >= 2 && w[n - 1] == w[n - 2] && !is_vowel(w[n - 1]) && w[n - 1] != 'l' && w[n - 1] != 's' &&
          w[n - 1] != 'z') {
        cut(1);  // "running", "stopped"
      } else if (final_e_kept && short_closed_stem(w)) {
        w.push_back('e');  // "timing", "coded" and "saved" meet "time", "code" and "save"
      }
      break;
    }
  }
  if (agent_nouns && ends("er") && w.size() >= 5 &&
      (revision < 3 || measure(std::string_view(w).substr(0, w.size() - 2)) > 1)) {
    cut(2);
  }
  if (ends("e") && w.size() >= 4 && !(final_e_kept && short_closed_stem(std::string_view(w).substr(0, w.size() - 1)))) {
    cut(1);
  }
  return w;
}

// The word with the noun's "-ation" read as the verb's "-ate" and
// "-ization" as "-ize" (Porter's step 2, where the stem before the suffix has
// a measure of 1 or more), plural or not: "collation" and "collations" give
// "collate", "normalization" gives "normalize"; "nation" and "station" stay
// whole.
std::string verb_of_noun(std::string_view word) {
  std::string_view w = word;
  if (w.ends_with("ations")) w.remove_suffix(1);
  if (w.ends_with("ization") && measure(w.substr(0, w.size() - 7)) > 0) {
    return std::string(w.substr(0, w.size() - 5)) + "e";
  }
  if (w.ends_with("ation") && measure(w.substr(0, w.size() - 5)) > 0) {
    return std::string(w.substr(0, w.size() - 3)) + "e";
  }
  return std::string(word);
}

// A word's stem before short forms are spelled out: revision 12's cut, since
// revision 17 after verb_of_noun(), since revision 21 without the "-er"
// of agent nouns: "consumer", "formatter" and "container" name a thing that
// code keeps apart from what "consume", "format" and "contain" do; and
// since revision 22 with the final "e" of a short closed stem ("time",
// "state", "mode" apart from "tim", "stat", "mod").
std::string plain_stem(std::string_view word, int revision) {
  if (revision < 17) return cut_suffixes(word, 12, true);
  std::string stem = cut_suffixes(verb_of_noun(word), 12, revision < 21, revision >= 22);
  if (revision >= 18 && stem.ends_with("ment") && measure(std::string_view(stem).substr(0, stem.size() - 4)) > 1) {
    stem.resize(stem.size() - 4);
    if (stem.size() >= 4 && stem.back() == 'e' &&
        !(revision >= 22 && short_closed_stem(std::string_view(stem).substr(0, stem.size() - 1)))) {
      stem.pop_back();
    }
  }
  return stem;
}

// The stem of the word that the stem of an abbreviation stands for, or none
// (see ABBREVIATIONS, since revision 14 MORE_ABBREVIATIONS and since revision
// 19 REVISION_19_ABBREVIATIONS). Both stems are cut as plain_stem() cuts
// them.
std::optional<std::string_view> spelled_out(std::string_view stem, int revision) {
  using Stems = std::vector<std::pair<std::string, std::string>>;
  auto table = [](bool more, int cut, bool latest = false) {
    Stems out;
    for (const auto& [short_form, word] : ABBREVIATIONS) {
      out.emplace_back(plain_stem(short_form, cut), plain_stem(word, cut));
    }
    for (const auto& [short_form, word] : MORE_ABBREVIATIONS) {
      if (more) out.emplace_back(plain_stem(short_form, cut), plain_stem(word, cut));
    }
    for (const auto& [short_form, word] : REVISION_19_ABBREVIATIONS) {
      if (latest) out.emplace_back(plain_stem(short_form, cut), plain_stem(word, cut));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  static const Stems first = table(false, 12);
  static const Stems more = table(true, 12);
  static const Stems nouns_as_verbs = table(true, 17);
  static const Stems without_ment = table(true, 18);
  static const Stems latest = table(true, 18, true);
  static const Stems with_agent_nouns = table(true, 21, true);
  static const Stems with_final_e = table(true, 22, true);
  const Stems& stems = revision >= 22   ? with_final_e
                       : revision >= 21 ? with_agent_nouns
                       : revision >= 19 ? latest
                       : revision >= 18 ? without_ment
                       : revision >= 17 ? nouns_as_verbs
                       : revision >= 14 ? more
                                        : first;
  const auto it = std::lower_bound(stems.begin(), stems.end(), stem,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == stems.end() || it->first != stem) return std::nullopt;
  return it->second;
}

}  // namespace

std::string lexical_stem(std::string_view word, int revision) {
  if (revision >= 13) {
    std::string stem = plain_stem(word, revision);
    if (const std::optional<std::string_view> full = spelled_out(stem, revision)) stem.assign(*full);
    return stem;
  }
  return cut_suffixes(word, revision, true);
}

std::vector<std::string> lexical_terms(std::string_view text, int revision) {
  std::vector<std::string> out;
  for_each_term(text, revision, [&](unsigned char, std::string_view term) { out.emplace_back(term); });
  return out;
}

LexicalModel::LexicalModel(std::string query_prefix, std::string doc_prefix, int revision)
    : LexicalModel(std::move(query_prefix), std::move(doc_prefix), revision, nullptr) {}

LexicalModel::LexicalModel(std::string query_prefix, std::string doc_prefix, int revision,
                           std::shared_ptr<const Stats> stats)
    : query_prefix_(std::move(query_prefix)),
      doc_prefix_(std::move(doc_prefix)),
      revision_(revision),
      stats_(std::move(stats)) {}

std::pair<std::string, std::string> LexicalModel::identity() const {
  return {DEFAULT_MODEL_NAME, std::to_string(revision_)};
}

std::pair<std::string, std::string> LexicalModel::prefixes() const { return {query_prefix_, doc_prefix_}; }

namespace {

// The weight of each distinct term of a text of `length` terms with these
// counts: BM25's for a chunk under learnt statistics, (1 + ln count) without
// them, the term count for a query. A marked declared name is weighed as if
// the chunk were of mean length: a chunk declares a name once however long
// its body, so a long definition keeps its name's weight against a one-line
// call of it.
// The weight of one term of such a count, idf() giving its inverse document
// frequency under `stats`.
template <class Idf>
double weight_of_count(const LexicalModel::Stats* stats, bool query, std::uint32_t count, double length,
                       Idf&& idf, double k1 = K1) {
  const double tf = count & ~DECLARED_MARK;
  if (query) return tf;
  if (stats == nullptr) return 1.0 + std::log(tf);
  const double norm =
      (count & DECLARED_MARK) != 0 ? 1.0 : 1.0 - B + B * length / std::max(stats->mean_length, 1.0);
  return idf() * tf * (k1 + 1.0) / (tf + k1 * norm);
}

void weights_of_counts(const LexicalModel::Stats* stats, bool query,
                       const std::vector<std::pair<std::uint64_t, std::uint32_t>>& counts, double length,
                       std::vector<std::pair<std::uint64_t, double>>& out) {
  out.clear();
  for (const auto& term : counts) {
    const std::uint64_t key = term.first;
    out.emplace_back(key,
                     weight_of_count(stats, query, term.second, length, [&] { return stats->idf(key); }));
  }
}

// The inverse document frequency of every term under statistics just learnt
// (every stored frequency two or more), answered from a hash table of the
// stored terms and the idf of each frequency, computed once: the values
// Stats::idf gives, for the many lookups of a learning pass.
class IdfTable {
 public:
  explicit IdfTable(const LexicalModel::Stats& stats) {
    std::size_t capacity = 16;
    while (capacity < 2 * stats.keys.size()) capacity *= 2;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    slots_.assign(capacity, Slot{});
    std::uint32_t highest = 1;
    for (std::size_t i = 0; i < stats.keys.size(); ++i) {
      std::size_t at = home(stats.keys[i]);
      while (slots_[at].frequency != 0) at = (at + 1) & (capacity - 1);
      slots_[at] = {stats.keys[i], stats.frequencies[i]};
      highest = std::max(highest, stats.frequencies[i]);
    }
    idf_by_frequency_.resize(std::size_t{highest} + 1);
    for (std::uint32_t f = 1; f <= highest; ++f) idf_by_frequency_[f] = stats.idf_of_frequency(f);
  }

  double idf(std::uint64_t key) const {
    for (std::size_t at = home(key);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.frequency == 0) return idf_by_frequency_[1];  // a term of one chunk
      if (slot.key == key) return idf_by_frequency_[slot.frequency];
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t frequency = 0;  // 0: empty
  };
  std::size_t home(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ULL) >> shift_; }

  unsigned shift_ = 0;
  std::vector<Slot> slots_;
  std::vector<double> idf_by_frequency_;
};

// The weight of each distinct term of a text (see weights_of_counts).
void term_weights(const LexicalModel::Stats* stats, bool query, int revision, std::string_view prefix,
                  std::string_view text, std::vector<std::pair<std::uint64_t, double>>& out) {
  thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
  const auto length = static_cast<double>(term_counts(prefix, text, query, revision, counts));
  weights_of_counts(stats, query, counts, length, out);
}

// Since revision 11 the texts a query is scored against are ranked twice:
// by their scores over the stemmed terms and by the same BM25 over the
// query's words as written (surface_scores); a text's score becomes
// 1 / (SURFACE_FUSION_K + its first rank) + SURFACE_WEIGHT / (K + its
// second rank), the second only where it holds one of the words as written;
// a query that is only a name, or a declaring word and a name, is scored by
// the stemmed terms alone, whose declared name finds the definition.
// Texts of one score share its rank, so a tie stays a tie. A text that
// shares no stemmed term with the query keeps its 0. The stems
// let "checked" and "checking" find "check", which questions in prose need;
// the words as written keep the one that holds "checked" above those that
// only hold the far more common "check".
void fuse_surface_ranks(std::vector<double>& scores, const std::vector<double>& surface_scores) {
  auto ranks_of = [&](const std::vector<double>& by) {
    std::vector<std::size_t> order(by.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return by[a] > by[b]; });
    std::vector<double> ranks(by.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
      const bool tied = r > 0 && by[order[r]] == by[order[r - 1]];
      ranks[order[r]] = tied ? ranks[order[r - 1]] : static_cast<double>(r + 1);
    }
    return ranks;
  };
  const std::vector<double> stem_ranks = ranks_of(scores);
  const std::vector<double> surface_ranks = ranks_of(surface_scores);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] <= 0) continue;
    scores[i] = 1.0 / (SURFACE_FUSION_K + stem_ranks[i]) +
                (surface_scores[i] > 0 ? SURFACE_WEIGHT / (SURFACE_FUSION_K + surface_ranks[i]) : 0.0);
  }
}

double squared_length(const std::vector<std::pair<std::uint64_t, double>>& weights) {
  double sum = 0;
  for (const auto& entry : weights) sum += entry.second * entry.second;
  return sum;
}

}  // namespace

namespace {

// The coordinates of a text with these term weights, in `acc` (every one of
// LEXICAL_DIMENSIONS), and the scale of the hashed ones; none for a text
// without terms or whose weights cancel out. Chunks under learnt
// statistics: the hashed BM25 weights, padded in the last coordinate to the
// length norm_bound, so that the store's cosine ranks chunks by their BM25
// score against the query's terms. Otherwise, and for queries, the unit
// vector of the hashed weights.
std::optional<double> hashed_coordinates(const LexicalModel::Stats* stats, bool query,
                                         const std::vector<std::pair<std::uint64_t, double>>& weights,
                                         std::vector<double>& acc) {
  if (weights.empty()) return std::nullopt;
  acc.assign(LEXICAL_DIMENSIONS, 0.0);
  for (const auto& [key, weight] : weights) {
    const std::size_t dim = (key >> 32) % HASHED_DIMENSIONS;
    acc[dim] += (key & 1) != 0 ? -weight : weight;
  }
  double norm = 0;
  for (double v : acc) norm += v * v;
  norm = std::sqrt(norm);
  if (norm == 0) return std::nullopt;
  double scale = 1.0 / norm;
  if (!query && stats && stats->norm_bound > 0) {
    scale = std::min(1.0, stats->norm_bound / norm) / stats->norm_bound;
    acc[HASHED_DIMENSIONS] = std::sqrt(std::max(0.0, 1.0 - norm * scale * norm * scale));
  }
  return scale;
}

// The vector of a text with these term weights (see hashed_coordinates).
Vector hashed_vector(const LexicalModel::Stats* stats, bool query,
                     const std::vector<std::pair<std::uint64_t, double>>& weights) {
  Vector out(LEXICAL_DIMENSIONS, 0.0f);
  thread_local std::vector<double> acc;
  const std::optional<double> scale = hashed_coordinates(stats, query, weights, acc);
  if (!scale) return out;
  for (std::size_t i = 0; i < HASHED_DIMENSIONS; ++i) out[i] = static_cast<float>(acc[i] * *scale);
  out[HASHED_DIMENSIONS] = static_cast<float>(acc[HASHED_DIMENSIONS]);
  return out;
}

// A chunk's hashed coordinates before their scaling, appended to `dims` and
// `sums`: the coordinates its terms touch, in increasing order, with their
// sums; returns the sum of their squares. The coordinates no term touches
// are +0, so these give what hashed_coordinates() gives, bit for bit,
// without a pass over every one.
double hash_terms(const std::vector<std::pair<std::uint64_t, double>>& weights, std::vector<std::uint16_t>& dims,
                  std::vector<double>& sums) {
  static_assert(HASHED_DIMENSIONS <= 0x10000);
  thread_local std::vector<double> acc(HASHED_DIMENSIONS, 0.0);
  thread_local std::vector<char> marked(HASHED_DIMENSIONS, 0);
  thread_local std::vector<std::uint32_t> touched;
  touched.clear();
  for (const auto& [key, weight] : weights) {
    const auto dim = static_cast<std::uint32_t>((key >> 32) % HASHED_DIMENSIONS);
    if (marked[dim] == 0) {
      marked[dim] = 1;
      touched.push_back(dim);
    }
    acc[dim] += (key & 1) != 0 ? -weight : weight;
  }
  std::sort(touched.begin(), touched.end());
  double squared_norm = 0;
  for (std::uint32_t dim : touched) {
    dims.push_back(static_cast<std::uint16_t>(dim));
    sums.push_back(acc[dim]);
    squared_norm += acc[dim] * acc[dim];
    acc[dim] = 0.0;
    marked[dim] = 0;
  }
  return squared_norm;
}

// The sparse vector of a chunk under learnt statistics from its `count`
// hashed coordinates and the sum of their squares (see hash_terms()): the
// vector hashed_coordinates() scales, without a dense copy.
SparseVector hashed_sparse_vector(const LexicalModel::Stats& stats, const std::uint16_t* dims,
                                  const double* sums, std::size_t count, double squared_norm) {
  SparseVector out{.dims = LEXICAL_DIMENSIONS, .coordinates = {}, .values = {}};
  if (count == 0) return out;
  const double norm = std::sqrt(squared_norm);
  if (norm == 0) return out;
  double scale = 1.0 / norm;
  double padding = 0;
  if (stats.norm_bound > 0) {
    scale = std::min(1.0, stats.norm_bound / norm) / stats.norm_bound;
    padding = std::sqrt(std::max(0.0, 1.0 - norm * scale * norm * scale));
  }
  auto add = [&](std::size_t i, float value) {
    if (std::bit_cast<std::uint32_t>(value) == 0) return;
    out.coordinates.push_back(static_cast<std::uint32_t>(i));
    out.values.push_back(value);
  };
  out.coordinates.reserve(count + 1);
  out.values.reserve(count + 1);
  for (std::size_t k = 0; k < count; ++k) add(dims[k], static_cast<float>(sums[k] * scale));
  add(HASHED_DIMENSIONS, static_cast<float>(padding));
  return out;
}

}  // namespace

Vector LexicalModel::embed(std::string_view prefix, std::string_view text, bool query) const {
  thread_local std::vector<std::pair<std::uint64_t, double>> weights;
  term_weights(stats_.get(), query, revision_, prefix, text, weights);
  return hashed_vector(stats_.get(), query, weights);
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
  const std::size_t prefix_tokens = detail::split_sub_tokens(doc_prefix_, 0, nullptr, revision_ >= 10);
  const std::size_t parts = common::worker_count(texts.size(), TEXTS_PER_THREAD);
  std::vector<std::size_t> oversized(std::max<std::size_t>(parts, 1), 0);
  common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    for (std::size_t i = begin; i < end; ++i) {
      // Every sub-token holds a byte of its own: a text of no more bytes than
      // the limit leaves is never counted through.
      if (prefix_tokens + texts[i].size() <= LEXICAL_MAX_SUB_TOKENS) continue;
      if (prefix_tokens + detail::split_sub_tokens(texts[i], 0, nullptr, revision_ >= 10) >
          LEXICAL_MAX_SUB_TOKENS)
        ++oversized[part];
    }
  });
  return std::accumulate(oversized.begin(), oversized.end(), std::size_t{0});
}

std::optional<std::string> LexicalModel::prefix_warning() const {
  if (query_prefix_.empty() && doc_prefix_.empty()) return std::nullopt;
  return DEFAULT_MODEL_NAME + " is a lexical embedder: its prefixes " + common::repr(query_prefix_) + "/" +
         common::repr(doc_prefix_) + " only add their own words to every vector";
}

ModelPtr LexicalModel::fit(const std::vector<std::string>& texts) const { return learn(texts, nullptr, {}); }

TextReadingPtr LexicalModel::read_ahead(std::string_view text) const {
  thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
  thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> surface;
  auto reading = std::make_shared<LexicalReading>();
  reading->revision = revision_;
  reading->doc_prefix = doc_prefix_;
  reading->length = term_counts(doc_prefix_, text, false, revision_, counts, &surface);
  reading->surface.reserve(surface.size());
  for (const auto& entry : surface) reading->surface.push_back(entry.first);
  const std::size_t n = counts.size();
  reading->terms = n;
  reading->packed.assign(n + (n + 3) / 4, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t tf = counts[i].second & ~DECLARED_MARK;
    // Too many of one term to pack: the learning reads the text itself.
    if (tf >= PACKED_COUNT_LIMIT) return nullptr;
    reading->packed[i] = counts[i].first;
    const std::uint64_t value = tf | ((counts[i].second & DECLARED_MARK) != 0 ? PACKED_MARK : 0);
    reading->packed[n + i / 4] |= value << (16 * (i % 4));
  }
  return reading;
}

std::pair<ModelPtr, std::vector<SparseVector>> LexicalModel::fit_and_embed(
    const std::vector<std::string>& texts, std::vector<TextReadingPtr> readings) const {
  std::vector<SparseVector> vectors;
  ModelPtr learnt = learn(texts, &vectors, std::move(readings));
  return {std::move(learnt), std::move(vectors)};
}

ModelPtr LexicalModel::learn(const std::vector<std::string>& texts, std::vector<SparseVector>* vectors,
                             std::vector<TextReadingPtr> readings) const {
  // Each text's term counts (sorted by key) and length, read once for every
  // pass, or taken from a reading this model could have made (and kept, as
  // it is, until the text's weights are made); then the document
  // frequencies, the key space cut into ranges that threads count apart,
  // each from the keys of every text in it, so that the entries come out in
  // order and only a range's keys are held at once.
  using Frequencies = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  const std::size_t parts = common::worker_count(texts.size(), TEXTS_PER_THREAD);
  // The counts of the texts without a usable reading.
  struct Read {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint64_t> surface;
  };
  std::vector<Read> read(texts.size());
  std::vector<TermCounts> counts(texts.size());
  std::vector<std::size_t> lengths(texts.size(), 0);
  readings.resize(texts.size());
  common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t) {
    Frequencies scratch;
    Frequencies surface;
    for (std::size_t i = begin; i < end; ++i) {
      const auto* reading = dynamic_cast<const LexicalReading*>(readings[i].get());
      if (reading != nullptr && reading->revision == revision_ && reading->doc_prefix == doc_prefix_) {
        counts[i] = counts_of(*reading);
        lengths[i] = reading->length;
        continue;
      }
      readings[i].reset();
      lengths[i] = term_counts(doc_prefix_, texts[i], false, revision_, scratch, &surface);
      Read& own = read[i];
      own.keys.reserve(scratch.size());
      own.counts.reserve(scratch.size());
      for (const auto& [key, count] : scratch) {
        own.keys.push_back(key);
        own.counts.push_back(count);
      }
      own.surface.reserve(surface.size());
      for (const auto& entry : surface) own.surface.push_back(entry.first);
      counts[i] = {.keys = own.keys.data(),
                   .packed = nullptr,
                   .counts = own.counts.data(),
                   .size = scratch.size(),
                   .surface = own.surface.data(),
                   .surface_size = own.surface.size()};
    }
  });
  const std::size_t range_count = parts * KEY_RANGES_PER_THREAD;
  std::vector<Frequencies> ranges(range_count);
  common::run_slices(range_count, parts, [&](std::size_t begin, std::size_t end, std::size_t) {
    const std::uint64_t step = std::numeric_limits<std::uint64_t>::max() / range_count;
    // Each text is read once for all of the slice's ranges, which are
    // consecutive: its keys from the first range's start on, each counted in
    // its range's table, until one past the last range. Reading every text
    // again for each range took a cache miss per text and range.
    const bool to_last = end == range_count;
    const std::uint64_t low = step * begin;
    const std::uint64_t high = step * end;
    std::vector<KeyTally> tallies(end - begin);
    // A list's keys are in order: the range moves on as they pass its end.
    auto take = [&](const std::uint64_t* list, std::size_t size) {
      std::size_t r = begin;
      for (std::size_t at = static_cast<std::size_t>(std::lower_bound(list, list + size, low) - list);
           at < size; ++at) {
        const std::uint64_t key = list[at];
        if (!to_last && key >= high) break;
        while (r + 1 < end && key >= step * (r + 1)) ++r;
        tallies[r - begin].add(key);
      }
    };
    for (const TermCounts& text : counts) {
      take(text.keys, text.size);
      take(text.surface, text.surface_size);
    }
    for (std::size_t r = begin; r < end; ++r) tallies[r - begin].take_shared(ranges[r]);
  });
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
  for (const Frequencies& range : ranges) entries.insert(entries.end(), range.begin(), range.end());
  std::vector<Frequencies>().swap(ranges);
  auto stats = std::make_shared<Stats>();
  stats->chunks = texts.size();
  double total_length = 0;
  for (std::size_t length : lengths) total_length += static_cast<double>(length);
  stats->mean_length = texts.empty() ? 0.0 : total_length / static_cast<double>(texts.size());
  stats->keys.reserve(entries.size());
  stats->frequencies.reserve(entries.size());
  for (const auto& [key, df] : entries) {
    stats->keys.push_back(key);
    stats->frequencies.push_back(df);
  }

  // The bound of every chunk vector's length, from each text's weights, and
  // when vectors are asked for, each text's hashed coordinates, which do not
  // depend on the bound: kept, ten bytes a coordinate, in one block per
  // thread until the bound is known, and then scaled into the text's
  // vector. Weighing every text again once the bound was known took a
  // second lookup of each term's frequency.
  using Weights = std::vector<std::pair<std::uint64_t, double>>;
  const IdfTable idf(*stats);
  auto weigh = [&](std::size_t i, Weights& out) {
    const TermCounts& text = counts[i];
    out.clear();
    out.reserve(text.size);
    const auto length = static_cast<double>(lengths[i]);
    for (std::size_t j = 0; j < text.size; ++j) {
      const std::uint64_t key = text.keys[j];
      out.emplace_back(key,
                       weight_of_count(stats.get(), false, text.count(j), length, [&] { return idf.idf(key); }));
    }
  };
  // What a text was read into goes once it is weighed.
  auto release = [&](std::size_t i) {
    counts[i] = {};
    readings[i].reset();
    read[i] = Read();
  };
  // One thread's texts' hashed coordinates in text order: those of its
  // text k end at ends[k], where those of text k + 1 start.
  struct HashedBlock {
    std::vector<std::uint16_t> dims;
    std::vector<double> sums;
    std::vector<std::size_t> ends;
    std::vector<double> squared_norms;
  };
  const std::size_t blocks = std::max<std::size_t>(parts, 1);
  std::vector<HashedBlock> hashed(vectors ? blocks : 0);
  std::vector<double> longest(blocks, 0.0);
  common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
    Weights out;
    for (std::size_t i = begin; i < end; ++i) {
      weigh(i, out);
      release(i);
      longest[part] = std::max(longest[part], squared_length(out));
      if (!vectors) continue;
      HashedBlock& block = hashed[part];
      block.squared_norms.push_back(hash_terms(out, block.dims, block.sums));
      block.ends.push_back(block.dims.size());
    }
  });
  stats->norm_bound = NORM_MARGIN * std::sqrt(*std::max_element(longest.begin(), longest.end()));
  if (vectors) {
    vectors->assign(texts.size(), SparseVector());
    // The same slices as above: slice `part` reads the block it wrote.
    common::run_slices(texts.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t part) {
      HashedBlock& block = hashed[part];
      std::size_t from = 0;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t k = i - begin;
        (*vectors)[i] = hashed_sparse_vector(*stats, block.dims.data() + from, block.sums.data() + from,
                                             block.ends[k] - from, block.squared_norms[k]);
        from = block.ends[k];
      }
      block = HashedBlock();
    });
  }
  return std::shared_ptr<const LexicalModel>(
      new LexicalModel(query_prefix_, doc_prefix_, revision_, std::move(stats)));
}

std::optional<std::vector<double>> LexicalModel::score_texts(std::string_view query,
                                                             const std::vector<std::string>& texts) const {
  if (!stats_) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> query_terms;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> query_surface;
  term_counts(query_prefix_, query, true, revision_, query_terms, &query_surface);
  std::vector<double> scores(texts.size(), 0.0);
  if (query_terms.empty()) return scores;
  const bool by_surface = revision_ >= 11 && !query_surface.empty();
  const double k1 = revision_ >= 15 ? RESCORE_K1 : K1;
  std::vector<double> surface_scores(texts.size(), 0.0);
  common::run_slices(
      texts.size(), common::worker_count(texts.size(), SCORED_TEXTS_PER_THREAD),
      [&](std::size_t begin, std::size_t end, std::size_t) {
        using Counts = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
        struct Reading {
          Counts terms;
          Counts surface;
          std::size_t length = 0;
          void read(std::string_view prefix, std::string_view text, int revision, bool with_surface) {
            length = term_counts(prefix, text, false, revision, terms, with_surface ? &surface : nullptr);
          }
          void add(const Reading& other) {
            add_counts(terms, other.terms);
            add_counts(surface, other.surface);
            length += other.length;
          }
        };
        // A reading's score over the stemmed terms and over the words as
        // written; only the terms it shares with the query are weighed.
        auto score_of = [&](const Reading& reading) {
          std::pair<double, double> score{0.0, 0.0};
          const auto length = static_cast<double>(reading.length);
          // Both lists are sorted by term key.
          auto t = reading.terms.begin();
          for (const auto& [key, count] : query_terms) {
            while (t != reading.terms.end() && t->first < key) ++t;
            if (t != reading.terms.end() && t->first == key) {
              score.first += count * weight_of_count(
                                         stats_.get(), false, t->second, length,
                                         [&, k = key] { return stats_->idf(k); }, k1);
            }
          }
          if (!by_surface) return score;
          // Each distinct surface word of the query once, weighed as a term
          // of the chunk's length.
          auto f = reading.surface.begin();
          for (const auto& entry : query_surface) {
            const std::uint64_t key = entry.first;
            while (f != reading.surface.end() && f->first < key) ++f;
            if (f != reading.surface.end() && f->first == key)
              score.second += weight_of_count(
                  stats_.get(), false, f->second, length, [&] { return stats_->idf(key); }, k1);
          }
          return score;
        };
        Reading whole, header, definition, part;
        std::vector<std::pair<double, double>> part_scores;
        for (std::size_t i = begin; i < end; ++i) {
          const DefinitionParts parts =
              revision_ >= 13 ? definition_parts(texts[i], revision_) : DefinitionParts{};
          if (parts.definitions.empty()) {
            whole.read(doc_prefix_, texts[i], revision_, by_surface);
            std::tie(scores[i], surface_scores[i]) = score_of(whole);
            continue;
          }
          // Since revision 13 a chunk of several definitions side by side
          // scores halfway between its own score and that of its best
          // definition, each read once: the chunk's reading is its
          // header's and its definitions' together.
          header.read(doc_prefix_, parts.header, revision_, by_surface);
          whole = header;
          part_scores.clear();
          for (const std::string_view code : parts.definitions) {
            definition.read("", code, revision_, by_surface);
            part = header;
            part.add(definition);
            part_scores.push_back(score_of(part));
            whole.add(definition);
          }
          auto [score, surface_score] = score_of(whole);
          if (score > 0) {
            double best = score, best_surface = surface_score;
            for (const auto& [part_score, part_surface] : part_scores) {
              best = std::max(best, part_score);
              best_surface = std::max(best_surface, part_surface);
            }
            score += DEFINITION_SHARE * (best - score);
            surface_score += DEFINITION_SHARE * (best_surface - surface_score);
          }
          scores[i] = score;
          surface_scores[i] = surface_score;
        }
      });
  // Whether the query asks for a declared name (a name after a declaring
  // word, or one shaped as an identifier), as term_counts() reads it.
  bool asks_for_a_name = false;
  std::string_view previous;
  for_each_identifier(query, revision_, [&](std::string_view name) {
    asks_for_a_name |= DECLARING.contains(previous) || identifier_shaped(name);
    previous = name;
  });
  if (by_surface && revision_ >= 16 && !asks_for_a_name) {
    // Since revision 16 the two scores of a question in words add up, a
    // word as written counting once as its stem and once as itself, so that
    // the margin by which a chunk leads on either ranking carries into the
    // answer. A query that asks for a name keeps the fused ranks, where the
    // definition's declared name leads its ranking against the uses that
    // hold the name's words as written.
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (scores[i] > 0) scores[i] += SURFACE_SCORE_WEIGHT * surface_scores[i];
    }
  } else if (by_surface) {
    fuse_surface_ranks(scores, surface_scores);
  }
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
  if (count > 0) {  // an empty vector's data() may be null, which memcpy must not get
    std::memcpy(stats->keys.data(), state.data() + HEAD, count * 8);
    std::memcpy(stats->frequencies.data(), state.data() + HEAD + count * 8, count * 4);
  }
  if (std::adjacent_find(stats->keys.begin(), stats->keys.end(), std::greater_equal<>()) !=
      stats->keys.end()) {
    throw refuse("its terms are not in order");
  }
  if (!std::isfinite(stats->mean_length) || !std::isfinite(stats->norm_bound) || stats->mean_length < 0 ||
      stats->norm_bound < 0) {
    throw refuse("its lengths are not finite");
  }
  return std::shared_ptr<const LexicalModel>(
      new LexicalModel(query_prefix_, doc_prefix_, revision_, std::move(stats)));
}

}  // namespace trevik::embeddings
