// The built-in models (trevik-lexical, the default, and trevik-hash) and the
// model registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "components/embeddings/lexical.hpp"
#include "components/embeddings/trevik_hash.hpp"
#include "interfaces/embeddings.hpp"
#include "support/errors.hpp"

namespace trevik::embeddings {
namespace {

using test_support::raised_message;

double dot(const Vector& a, const Vector& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

std::string digest(const Vector& v) {
  return common::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

ModelPtr hash_model() { return make_model({TREVIK_HASH_NAME, TREVIK_HASH_REVISION, "", ""}); }

// A query and two chunks, with the sign of the first's score less the
// second's under an earlier revision of the lexical model and under the
// current one.
struct SignCase {
  const char* label;
  const char* query;
  const char* first;
  const char* second;
  int then;
  int now;
};

// The scores of `query` against `chunks` under the lexical model's
// `revision` (then) and under the current one (now), each learnt from the
// chunks; all 0 where a model gives none, which fails the test.
struct ThenAndNow {
  std::vector<double> then;
  std::vector<double> now;
};
ThenAndNow scores_then_and_now(const std::string& query, const std::vector<std::string>& chunks,
                               const char* revision) {
  const auto then = make_model({"trevik-lexical", revision, "", ""})->fit(chunks)->score_texts(query, chunks);
  const auto now = default_model()->fit(chunks)->score_texts(query, chunks);
  EXPECT_TRUE(then && now);
  const std::vector<double> none(chunks.size(), 0.0);
  return {then ? *then : none, now ? *now : none};
}

// The sign of the first chunk's score less the second's for `query`, both
// among filler chunks, under the lexical model's `revision` and under the
// current one.
std::pair<int, int> signs_then_and_now(const char* query, const char* first, const char* second,
                                       const char* revision) {
  std::vector<std::string> chunks = {first, second};
  for (int i = 0; i < 8; ++i) chunks.push_back("filler chunk number " + std::to_string(i));
  const auto [before, current] = scores_then_and_now(query, chunks, revision);
  auto sign = [](double difference) { return difference > 0 ? 1 : difference < 0 ? -1 : 0; };
  return {sign(before[0] - before[1]), sign(current[0] - current[1])};
}

TEST(TrevikHash, VectorsAreFixedUnitLengthAndInInputOrder) {
  const ModelPtr model = hash_model();
  EXPECT_EQ(model->identity(), std::make_pair(std::string("trevik-hash"), std::string("1")));
  EXPECT_EQ(model->prefixes(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(model->prefix_warning(), std::nullopt);

  const std::vector<std::string> texts = {"def parse_config(path):\n    return load(path)\n", "", "x = 1",
                                          "def parse_config(path):\n    return load(path)\n"};
  const std::vector<Vector> vectors = model->embed_texts(texts);
  ASSERT_EQ(vectors.size(), 4u);
  for (const Vector& v : vectors) ASSERT_EQ(v.size(), TREVIK_HASH_DIMENSIONS);
  EXPECT_NEAR(dot(vectors[0], vectors[0]), 1.0, 1e-6);
  EXPECT_EQ(vectors[1], Vector(TREVIK_HASH_DIMENSIONS, 0.0f));  // no features: the zero vector
  EXPECT_EQ(vectors[0], vectors[3]);
  EXPECT_EQ(vectors[2], model->embed_query("x = 1"));
  EXPECT_TRUE(model->embed_texts({}).empty());
  // The same vector on every build and machine: a stored table stays
  // searchable after an upgrade that keeps the revision.
  EXPECT_EQ(digest(vectors[0]), "7f308a1ef6c2009cafaa87f450ee0b6ba77fc96db009f9a1574a556406855610");
}

TEST(TrevikHash, IdentifiersMatchAcrossNamingStyles) {
  const ModelPtr model = hash_model();
  const Vector query = model->embed_query("parse config");
  const std::vector<Vector> docs = model->embed_texts({
      "def parse_config(path):\n    return toml.load(path)\n",
      "function parseConfig(path) { return JSON.parse(read(path)); }\n",
      "def render_html(page):\n    return template.render(page)\n",
  });
  EXPECT_GT(dot(query, docs[0]), 0.3);
  EXPECT_GT(dot(query, docs[1]), 0.3);
  EXPECT_LT(dot(query, docs[2]), 0.1);
}

TEST(TrevikHash, SubTokensSplitAtUnderscoresCaseAndDigits) {
  struct Case {
    const char* text;
    std::size_t sub_tokens;
  };
  const Case cases[] = {
      {"", 0},           {"  +-*/ ", 0},  {"parse_config", 2},  {"parseConfig", 2}, {"HTTPServer", 2},
      {"utf8Decode", 3}, {"__init__", 1}, {"ALL_CAPS_NAME", 3}, {"a.b(c, d)", 4},   {"größe", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_sub_tokens(c.text), c.sub_tokens) << c.text;
}

TEST(TrevikHash, PrefixesAreEncodedWithTheirTexts) {
  const ModelPtr model = make_model({"trevik-hash", "1", "query: ", "passage: "});
  EXPECT_EQ(model->prefixes(), std::make_pair(std::string("query: "), std::string("passage: ")));
  EXPECT_EQ(model->embed_texts({"load"})[0], hash_embed("passage: load"));
  EXPECT_EQ(model->embed_query("load"), hash_embed("query: load"));
  EXPECT_EQ(
      model->prefix_warning(),
      "trevik-hash is a lexical embedder: its prefixes 'query: '/'passage: ' only add their own words to "
      "every vector");
}

TEST(TrevikHash, CountsTextsOverTheInputLimit) {
  std::string at_limit;
  for (std::size_t i = 0; i < MAX_INPUT_TOKENS; ++i) at_limit += "w ";
  const std::string over = at_limit + "w";
  const ModelPtr model = hash_model();
  EXPECT_EQ(model->count_oversized({at_limit, over, "", over}), 2u);
  // The tail past the limit does not shape the vector.
  EXPECT_EQ(hash_embed(over + " extra words"), hash_embed(over));
  EXPECT_EQ(make_model({"trevik-hash", "1", "", "p "})->count_oversized({at_limit}), 1u);
}

// Texts of as many sub-tokens as bytes ("a1a1…" splits at every letter and
// digit) sit exactly at the limit, as do texts of a long single word and of
// spaced words; the document prefix's sub-tokens count with every text.
TEST(TrevikLexical, CountsTextsOverTheSubTokenLimit) {
  std::string dense;
  while (dense.size() < LEXICAL_MAX_SUB_TOKENS) dense += dense.size() % 2 == 0 ? "a" : "1";
  std::string spaced;
  for (std::size_t i = 0; i < LEXICAL_MAX_SUB_TOKENS; ++i) spaced += "w ";
  const std::string one_word(3 * LEXICAL_MAX_SUB_TOKENS, 'a');
  struct Case {
    const char* label;
    std::string doc_prefix;
    std::vector<std::string> texts;
    std::size_t oversized;
  };
  for (const Case& c : {Case{"at the limit", "", {dense, spaced, one_word, ""}, 0},
                        Case{"one past it", "", {dense + "a", spaced + "w", one_word + " w"}, 2},
                        Case{"the prefix counts", "p ", {dense, spaced, one_word, "short"}, 2}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LexicalModel("", c.doc_prefix).count_oversized(c.texts), c.oversized);
  }
}

TEST(ModelRegistry, ModelsThisBuildCannotReproduceNameThemselvesButRefuseToEmbed) {
  for (const ModelSpec& spec :
       {ModelSpec{"BAAI/bge-small-en-v1.5", "5c38ec7", "q: ", "d: "}, ModelSpec{"trevik-hash", "2", "", ""},
        ModelSpec{"trevik-lexical", "0", "", ""}}) {
    const ModelPtr model = make_model(spec);
    EXPECT_EQ(model->identity(), std::make_pair(spec.model_name, spec.revision));
    EXPECT_EQ(model->prefixes(), std::make_pair(spec.query_prefix, spec.doc_prefix));
    EXPECT_EQ(raised_message<EmbeddingModelUnavailableError>([&] { model->embed_query("x"); },
                                                             "EmbeddingModelUnavailableError"),
              "embedding model " + spec.model_name + "@" + spec.revision + " is not available in this build");
    raised_message<EmbeddingModelUnavailableError>([&] { model->embed_texts({"x"}); },
                                                   "EmbeddingModelUnavailableError");
  }
}

TEST(ModelRegistry, RegisteredFactoriesServeTheirNames) {
  register_model("test-twice", [](const ModelSpec& spec) -> ModelPtr {
    if (spec.revision != "7") return nullptr;
    return std::make_shared<TrevikHashModel>(spec.query_prefix + spec.query_prefix, spec.doc_prefix);
  });
  EXPECT_EQ(make_model({"test-twice", "7", "q", ""})->prefixes().first, "qq");
  raised_message<EmbeddingModelUnavailableError>(
      [] {
        make_model({"test-twice", "8", "", ""})->embed_query("x");
      },
      "EmbeddingModelUnavailableError");
}

TEST(TrevikLexical, IsTheDefaultAndGivesUnitVectorsInInputOrder) {
  const ModelPtr model = default_model();
  EXPECT_EQ(model->identity(), std::make_pair(std::string("trevik-lexical"), std::string("24")));
  EXPECT_TRUE(model->learns_from_chunks());
  EXPECT_EQ(model->state(), "");  // nothing learnt yet
  const std::vector<std::string> texts = {"def parse_config(path):\n    return load(path)\n", "the of + 7",
                                          "x = 1"};
  const ModelPtr fitted = model->fit(texts);
  const std::vector<Vector> vectors = fitted->embed_texts(texts);
  ASSERT_EQ(vectors.size(), 3u);
  for (const Vector& v : vectors) ASSERT_EQ(v.size(), LEXICAL_DIMENSIONS);
  EXPECT_NEAR(dot(vectors[0], vectors[0]), 1.0, 1e-6);
  EXPECT_EQ(vectors[1], Vector(LEXICAL_DIMENSIONS, 0.0f));  // only stop words, one letter, digits
  EXPECT_EQ(vectors[2], Vector(LEXICAL_DIMENSIONS, 0.0f));
  EXPECT_EQ(fitted->embed_query("parse config"), fitted->embed_query("parsing configs"));
}

TEST(TrevikLexical, LearningAndEncodingInOnePassGiveTheVectorsOfTwoPasses) {
  // Enough texts to spread over several threads.
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i)
    texts.push_back("def handler_" + std::to_string(i % 37) + "(request):\n    return cache_lookup(request." +
                    std::to_string(i) + (i % 5 == 0 ? ") # retry the eviction sample\n" : ")\n"));
  // More distinct terms than coordinates: several terms share one.
  std::string crowded;
  for (int i = 0; i < 3000; ++i) crowded += "word" + std::to_string(i) + "x ";
  texts.push_back(crowded);
  for (const ModelPtr& model : {default_model(), hash_model()}) {
    const auto [learnt, vectors] = model->fit_and_embed(texts, {});
    const ModelPtr fitted = model->fit(texts);
    ASSERT_EQ(learnt == nullptr, fitted == nullptr);
    std::vector<Vector> dense;
    for (const SparseVector& vector : vectors) dense.push_back(to_dense(vector));
    EXPECT_EQ(dense, (fitted ? fitted : model)->embed_texts(texts));
    if (fitted) {
      EXPECT_EQ(learnt->state(), fitted->state());
    }
  }
}

TEST(TrevikLexical, ReadingsTakenAheadChangeNothingLearntOrEncoded) {
  // Enough texts to spread over several threads, with shared and rare words.
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i)
    texts.push_back("class Cache" + std::to_string(i % 23) + " {\n  int evictOldest(int limit) { return sample_" +
                    std::to_string(i) + "; }\n}\n");
  const ModelPtr model = default_model();
  const auto [plain_model, plain_vectors] = model->fit_and_embed(texts, {});
  auto readings_by = [&](const ModelPtr& reader, std::size_t every) {
    std::vector<TextReadingPtr> readings(texts.size());
    for (std::size_t i = 0; i < texts.size(); i += every) readings[i] = reader->read_ahead(texts[i]);
    return readings;
  };
  // Readings this model can use, some missing, and readings of models that
  // read otherwise (another revision, another document prefix), which it
  // must not use.
  const struct {
    const char* label;
    std::vector<TextReadingPtr> readings;
  } cases[] = {
      {"every text read ahead", readings_by(model, 1)},
      {"every third text read ahead", readings_by(model, 3)},
      {"read by an earlier revision", readings_by(std::make_shared<LexicalModel>("", "", 4), 1)},
      {"read after another prefix", readings_by(std::make_shared<LexicalModel>("", "search_document: "), 1)},
      {"read by a model that reads nothing ahead", readings_by(hash_model(), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [learnt, vectors] = model->fit_and_embed(texts, c.readings);
    EXPECT_EQ(learnt->state(), plain_model->state());
    EXPECT_EQ(vectors, plain_vectors);
  }
  EXPECT_EQ(hash_model()->read_ahead(texts.front()), nullptr);
}

TEST(TrevikLexical, LearntFrequenciesCountChunksOnEveryThread) {
  // Enough texts to spread over several threads, each with a word of its own
  // (three consonants, which no stemming rule touches); two more words are
  // shared by texts far apart, so by texts that different threads read.
  constexpr std::string_view LETTERS = "bcfhjkmpqrtvwxz";
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 1000; ++i)
    texts.push_back({LETTERS[i / 225], LETTERS[i / 15 % 15], LETTERS[i % 15]});
  texts.front() += " zebra";
  texts.back() += " zebra";
  for (std::size_t i : {1, 500, 998}) texts[i] += " quokka";
  const std::string state = default_model()->fit(texts)->state();
  // The state: an 8-byte mark, 8-byte chunk count, mean length and norm
  // bound, the entry count, then its keys and frequencies.
  std::uint64_t chunks = 0, entries = 0;
  std::memcpy(&chunks, state.data() + 8, 8);
  std::memcpy(&entries, state.data() + 32, 8);
  EXPECT_EQ(chunks, 1000u);
  // Only the shared words are held by two chunks or more, each as its stem
  // and as written.
  ASSERT_EQ(entries, 4u);
  ASSERT_EQ(state.size(), 40 + entries * 12);
  std::uint32_t frequencies[4];
  std::memcpy(frequencies, state.data() + 40 + entries * 8, sizeof frequencies);
  std::sort(std::begin(frequencies), std::end(frequencies));
  EXPECT_EQ(std::vector<std::uint32_t>(std::begin(frequencies), std::end(frequencies)),
            (std::vector<std::uint32_t>{2, 2, 3, 3}));
}

TEST(TrevikLexical, ChunkVectorsRankAsBm25) {
  // BM25 saturates repeated terms and favours short chunks: the short chunk
  // naming "token" once beats the long one naming it three times.
  const std::vector<std::string> chunks = {
      "token refresh", "token token token session store cookie header body lines extra words here",
      "unrelated render page", "other helper"};
  const ModelPtr fitted = default_model()->fit(chunks);
  const std::vector<Vector> docs = fitted->embed_texts(chunks);
  for (const Vector& v : docs) EXPECT_NEAR(dot(v, v), 1.0, 1e-5);  // one length: cosine ranks by dot
  const Vector query = fitted->embed_query("token");
  EXPECT_GT(dot(query, docs[0]), dot(query, docs[1]));
  EXPECT_GT(dot(query, docs[1]), 0.0);
  EXPECT_NEAR(dot(query, docs[2]), 0.0, 1e-6);
}

TEST(TrevikLexical, ExactScoresAreWhatTheCosineApproximates) {
  const std::vector<std::string> chunks = {
      "token refresh", "token token token session store cookie header body lines extra words here",
      "unrelated render page", "other helper"};
  EXPECT_FALSE(default_model()->score_texts("token", chunks));  // nothing learnt: the cosine is the measure
  // Revision 10 scores by the stemmed terms alone, the score its vectors
  // (and those of later revisions) approximate.
  const ModelPtr fitted = make_model({"trevik-lexical", "10", "", ""})->fit(chunks);
  const auto scores = fitted->score_texts("token refresh", chunks);
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->size(), chunks.size());
  EXPECT_GT((*scores)[0], (*scores)[1]);
  EXPECT_GT((*scores)[1], 0.0);
  EXPECT_EQ((*scores)[2], 0.0);  // shares no term with the query
  EXPECT_EQ((*scores)[3], 0.0);
  // Without collisions the cosines stand in the ratio of the exact scores.
  const Vector query = fitted->embed_query("token refresh");
  const std::vector<Vector> docs = fitted->embed_texts(chunks);
  EXPECT_NEAR(dot(query, docs[0]) / dot(query, docs[1]), (*scores)[0] / (*scores)[1], 1e-4);
  EXPECT_EQ(fitted->score_texts("the of", chunks), std::vector<double>(chunks.size(), 0.0));
}

TEST(TrevikLexical, TheWordAsWrittenRanksAboveOtherWordsOfItsStem) {
  // "checked" is one chunk's word, "check" many chunks': the stem joins
  // them, and revision 10 put the chunk that checks often first.
  std::vector<std::string> chunks = {
      "fn add(a: u32, b: u32) -> Option<u32> { a.checked_add(b) }\n",
      "fn validate(v: &Value) { check(v); check_len(v); check_range(v) }\n",
  };
  for (int i = 0; i < 6; ++i) chunks.push_back("fn check_" + std::to_string(i) + "(x: &Item) { check(x) }\n");
  for (int i = 0; i < 6; ++i) chunks.push_back("filler chunk number " + std::to_string(i));
  const std::string query = "return none when the checked sum overflows";
  const auto [before, now] = scores_then_and_now(query, chunks, "10");
  EXPECT_LT(before[0], before[1]);
  EXPECT_GT(now[0], now[1]);
  // The stem still finds the other forms, and a chunk of none stays at 0.
  EXPECT_GT(now[2], 0.0);
  EXPECT_EQ(now[chunks.size() - 1], 0.0);
  // The model's state keeps what the words as written need: one restored
  // from it scores alike, and revision 11's vectors are revision 10's.
  const ModelPtr fitted = default_model()->fit(chunks);
  EXPECT_EQ(default_model()->with_state(fitted->state())->score_texts(query, chunks), now);
  EXPECT_EQ(make_model({"trevik-lexical", "11", "", ""})->fit(chunks)->embed_texts(chunks),
            make_model({"trevik-lexical", "10", "", ""})->fit(chunks)->embed_texts(chunks));

  // Since revision 16 the two scores add up: the chunk that leads the
  // stemmed ranking by far keeps its lead over one that holds a word as
  // written, where revision 15 put the one second on both rankings first.
  std::vector<std::string> margin = {
      "fn pad(s: &str) { pad the widths, padding to the widths of the fields }\n",
      "fn fill(w: usize) { fill to widths }\n",
      "fn padded(s: &str) { padded }\n",
  };
  for (int i = 0; i < 12; ++i) margin.push_back("filler chunk number " + std::to_string(i));
  const std::string padded = "padded to a width of the field";
  const auto added = default_model()->fit(margin)->score_texts(padded, margin);
  const auto ranked = make_model({"trevik-lexical", "15", "", ""})->fit(margin)->score_texts(padded, margin);
  ASSERT_TRUE(added && ranked);
  EXPECT_GT((*added)[0], (*added)[2]);
  EXPECT_LT((*ranked)[0], (*ranked)[2]);

  // A name alone asks for its definition, which stays above the short
  // chunks that only call it, though they hold its words more densely.
  std::vector<std::string> named = {
      "fn flush_buf(&mut self) -> io::Result<()> {\n    let guard = self.buf.len();\n"};
  for (int i = 0; i < 6; ++i) named.push_back("self.flush_buf()?;\n");
  for (int i = 0; i < 30; ++i) named.push_back("filler chunk number " + std::to_string(i));
  const auto by_name = default_model()->fit(named)->score_texts("fn flush_buf", named);
  ASSERT_TRUE(by_name);
  EXPECT_GT((*by_name)[0], (*by_name)[1]);
}

TEST(TrevikLexical, AChunkOfSeveralDefinitionsScoresTowardsItsBestOne) {
  // Two small functions cut as one chunk: the second answers the question,
  // and a caller of it holds the same words in fewer lines. Taken whole, the
  // chunk's length (the first function's) put the caller above it; since
  // revision 13 it scores halfway to its second function alone.
  const std::string merged =
      "# file: utils.py\n\n"
      "def host_from_uri(uri):\n"
      "    \"\"\"Extract hostname and port from a URI, with default ports for its scheme.\"\"\"\n"
      "    default_ports = {'HTTP': '80', 'HTTPS': '443'}\n"
      "    scheme, netloc, path, params, query, fragment = urlparse(uri)\n"
      "    if ':' in netloc:\n"
      "        netloc, port = netloc.split(':', 1)\n"
      "    else:\n"
      "        port = default_ports.get(scheme.upper())\n"
      "    return netloc, port\n\n\n"
      "# Whether a URI may carry tokens.\n"
      "def is_secure_transport(uri):\n"
      "    if os.environ.get('INSECURE_TRANSPORT'):\n"
      "        return True\n"
      "    return uri.lower().startswith('https://')\n";
  std::vector<std::string> chunks = {
      merged,
      "# file: client.py\n\ndef prepare_request(self, uri, body, headers):\n"
      "    if not is_secure_transport(uri):\n        raise InsecureTransportError()\n"
      "    headers = dict(headers)\n    headers['Content-Type'] = 'application/x-www-form-urlencoded'\n"
      "    body = add_params_to_qs(body, self.client_id, self.redirect_uri)\n"
      "    log.debug('Prepared request body %s for client %s', body, self.client_id)\n"
      "    return uri, headers, body\n"};
  for (int i = 0; i < 12; ++i) chunks.push_back("# file: filler.py\n\nfiller chunk number " + std::to_string(i));
  const std::string query = "refuse an insecure transport";
  const auto [before, now] = scores_then_and_now(query, chunks, "12");
  EXPECT_LT(before[0], before[1]);
  EXPECT_GT(now[0], now[1]);
  // A chunk of one definition and its nested ones scores as a whole: the
  // nested definitions are not at its least indentation.
  const std::vector<std::string> nested = {
      "# file: a.py\n\ndef outer(uri):\n    def inner(transport):\n        return transport\n"
      "    return inner(uri)\n",
      "# file: b.py\n\ndef other(uri):\n    return uri\n"};
  EXPECT_EQ(make_model({"trevik-lexical", "15", "", ""})->fit(nested)->score_texts("transport uri", nested),
            make_model({"trevik-lexical", "12", "", ""})->fit(nested)->score_texts("transport uri", nested));
}

TEST(TrevikLexical, DocCommentExamplesGiveAChunkNothing) {
  // Each chunk as written, and with the lines of its doc comment's example
  // left blank: revision 12 learns and encodes both alike, in each comment
  // style that fences an example; code keeps its words, a fence in a string
  // included.
  struct Case {
    std::string written;
    std::string without_example;
  };
  const std::vector<Case> cases = {
      {"/// Removes the last element.\n/// ```\n/// let mut v = vec![1, 2];\n/// assert_eq!(v.pop(), Some(2));\n"
       "/// ```\npub fn pop(&mut self) -> Option<T> {\n",
       "/// Removes the last element.\n\n\n\n\npub fn pop(&mut self) -> Option<T> {\n"},
      {"//! Buffered reading.\n//! ```rust\n//! let reader = BufReader::new(file);\n//! ```\n",
       "//! Buffered reading.\n\n\n\n"},
      {"/**\n * Parses a schema.\n * ```js\n * const ajv = new Ajv()\n * ```\n */\nfunction parseSchema(schema) {\n",
       "/**\n * Parses a schema.\n\n\n\n */\nfunction parseSchema(schema) {\n"},
      {"  # Reads the header.\n  # ```\n  # header = read_header(stream)\n  # ```\n  def header(stream):\n",
       "  # Reads the header.\n\n\n\n  def header(stream):\n"},
      // A fence never closed ends at the first line that is not a comment.
      {"/// ```\n/// let cache = Lru::new(4);\nfn evict_oldest(cache: &mut Lru) {\n",
       "\n\nfn evict_oldest(cache: &mut Lru) {\n"},
      {"fn fence() -> &'static str { \"```\" }\nlet evicted = cache.pop();\n",
       "fn fence() -> &'static str { \"```\" }\nlet evicted = cache.pop();\n"},
  };
  std::vector<std::string> written, without;
  for (const Case& c : cases) {
    written.push_back(c.written);
    without.push_back(c.without_example);
  }
  for (int i = 0; i < 4; ++i) {
    written.push_back("reader cache schema filler " + std::to_string(i));
    without.push_back(written.back());
  }
  const ModelPtr now = default_model();
  const ModelPtr before = make_model({"trevik-lexical", "11", "", ""});
  const ModelPtr learnt = now->fit(written);
  EXPECT_EQ(learnt->state(), now->fit(without)->state());
  EXPECT_EQ(learnt->embed_texts(written), learnt->embed_texts(without));
  EXPECT_EQ(learnt->score_texts("reader cache pop", written), learnt->score_texts("reader cache pop", without));
  // A text without an example reads as revision 11 read it, which still
  // reads the examples' words (up to revision 19, which read keywords as
  // stop words as revision 11 did).
  EXPECT_EQ(make_model({"trevik-lexical", "19", "", ""})->fit(without)->state(), before->fit(without)->state());
  EXPECT_NE(before->fit(written)->embed_texts(written), before->fit(without)->embed_texts(without));
}

TEST(TrevikLexical, TheLicenceNoticeAtTheHeadOfAFileGivesItsChunkNothing) {
  // Each chunk as written, and with the lines of the notice its code opens
  // with left blank: revision 15 learns, encodes and scores both alike. A
  // description above the copyright line, and the code and comments below
  // the notice, keep their words.
  struct Case {
    std::string written;
    std::string without_notice;
  };
  const std::vector<Case> cases = {
      {"# file: string/strspn.c\n\n/* Return the length of the initial segment.\n   Copyright (C) 1991-2022 "
       "Free "
       "Software Foundation, Inc.\n   This file is part of the GNU C Library.  */\n\n#include <string.h>\n"
       "size_t\nstrspn (const char *s, const char *accept)\n",
       "# file: string/strspn.c\n\n/* Return the length of the initial segment.\n\n\n\n#include <string.h>\n"
       "size_t\nstrspn (const char *s, const char *accept)\n"},
      {"/*\n * Copyright (c) 2007, 2021, Oracle and/or its affiliates. All rights reserved.\n * DO NOT ALTER "
       "OR "
       "REMOVE COPYRIGHT NOTICES OR THIS FILE HEADER.\n */\n\npackage java.nio.file;\n",
       "/*\n\n\n\n\npackage java.nio.file;\n"},
      {"// Copyright 2009 The Go Authors. All rights reserved.\n// Use of this source code is governed by a "
       "BSD-style\n// license that can be found in the LICENSE file.\n\n// Package http provides a client.\n",
       "\n\n\n\n// Package http provides a client.\n"},
      {"\n#!/usr/bin/env ruby\n# Copyright (C) 2004 Free Software Foundation\n# license: Ruby's\n"
       "#include <ruby.h>\n",
       "\n#!/usr/bin/env ruby\n\n\n#include <ruby.h>\n"},
      // No notice: a leading comment without a copyright, a copyright below
      // the first comment, a directive first.
      {"/* Parses the license header of a package. */\nint parse_license(void);\n// Copyright holder\n",
       "/* Parses the license header of a package. */\nint parse_license(void);\n// Copyright holder\n"},
      {"#include <license.h>\n/* Copyright (C) 2020 */\n",
       "#include <license.h>\n/* Copyright (C) 2020 */\n"},
  };
  std::vector<std::string> written, without;
  for (const Case& c : cases) {
    written.push_back(c.written);
    without.push_back(c.without_notice);
  }
  for (int i = 0; i < 4; ++i) {
    written.push_back("segment package license filler " + std::to_string(i));
    without.push_back(written.back());
  }
  const ModelPtr now = default_model();
  const ModelPtr learnt = now->fit(written);
  EXPECT_EQ(learnt->state(), now->fit(without)->state());
  EXPECT_EQ(learnt->embed_texts(written), learnt->embed_texts(without));
  EXPECT_EQ(learnt->score_texts("license of the gnu library", written),
            learnt->score_texts("license of the gnu library", without));
  // Revision 14 still reads the notice's words.
  const ModelPtr before = make_model({"trevik-lexical", "14", "", ""});
  EXPECT_NE(before->fit(written)->embed_texts(written), before->fit(without)->embed_texts(without));
  EXPECT_EQ(make_model({"trevik-lexical", "19", "", ""})->fit(without)->state(), before->fit(without)->state());
}

TEST(TrevikLexical, ADefinitionOutranksTheChunksThatUseItsName) {
  // Each case: a query, the chunk that defines the name it asks for, and one
  // that only uses that name, more often. Revision 1 reads no declared names
  // and ranks the user first; a question's plain words ask for no names.
  struct Case {
    const char* query;
    const char* definition;
    const char* use;
  };
  const Case cases[] = {
      {"def rmtree", "def rmtree(path):\n    pass\n", "    rmtree(a)\n    rmtree(b)\n"},
      {"tableSizeFor", "    static int tableSizeFor(int cap) {\n", "    n = tableSizeFor(c);\n"},
      {"RoundTrip", "func (t *Transport) RoundTrip(req *Request) {\n",
       "\treturn rt.RoundTrip(req) || c.RoundTrip(r)\n"},
      {"class ArrayDeque", "public class ArrayDeque<E> {\n",
       "    q = new ArrayDeque<>(); // the ArrayDeque class, an ArrayDeque\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chunks = {c.definition, c.use};
    for (int i = 0; i < 8; ++i) chunks.push_back("filler chunk number " + std::to_string(i));
    const auto current = default_model()->fit(chunks)->score_texts(c.query, chunks);
    ASSERT_TRUE(current);
    EXPECT_GT((*current)[0], (*current)[1]) << c.query;
    const ModelPtr first = make_model({"trevik-lexical", "1", "", ""});
    EXPECT_EQ(first->identity().second, "1");
    const auto before = first->fit(chunks)->score_texts(c.query, chunks);
    EXPECT_LT((*before)[0], (*before)[1]) << c.query;
  }
  // A question's words ask for no declared name: "close" does not lift the
  // chunk that defines close() over the one that explains closing.
  const std::vector<std::string> chunks = {
      "def close(self):\n    pass\n", "# close the file and flush the buffer\nbuffer.flush()\n", "other"};
  const auto scores =
      default_model()->fit(chunks)->score_texts("close the file and flush the buffer", chunks);
  EXPECT_LT((*scores)[0], (*scores)[1]);
}

TEST(TrevikLexical, APrivateNameIsNotThePublicNameItWraps) {
  // Each case: a query for a name, the chunk that defines exactly that name
  // and one that defines the other of "name" and "_name" while using the
  // asked name more often. Revision 5 dropped every "_" of a declared name,
  // so "_rmtree" declared "rmtree" and its many uses won.
  struct Case {
    const char* query;
    const char* asked;
    const char* other;
  };
  const Case cases[] = {
      {"def rmtree", "def rmtree(path):\n    pass\n",
       "    def _rmtree(cls, name):\n        _rmtree(name, onerror=rmtree)\n"},
      {"_delete_recursive", "    function _delete_recursive($path)\n    {\n",
       "    function delete_recursive($p) { return $this->_delete_recursive($p) && _delete_recursive($p); }\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chunks = {c.asked, c.other};
    for (int i = 0; i < 8; ++i) chunks.push_back("filler chunk number " + std::to_string(i));
    const auto current = default_model()->fit(chunks)->score_texts(c.query, chunks);
    const auto before = make_model({"trevik-lexical", "5", "", ""})->fit(chunks)->score_texts(c.query, chunks);
    ASSERT_TRUE(current && before);
    EXPECT_GT((*current)[0], (*current)[1]) << c.query;
    EXPECT_LT((*before)[0], (*before)[1]) << c.query;
  }
}
TEST(TrevikLexical, LengthsCountWordsAndANameAloneFindsItsLongDefinition) {
  // Each case: a query and two chunks, with the sign of the first's score
  // less the second's under revision 4 and under the current one. Revision 4
  // counted the identifier terms in a chunk's length, normalised a declared
  // name by it, and asked for a name alone no more than for one of its parts.
  const SignCase cases[] = {
      {"the same words as identifiers and as prose", "retry", "retry_limit = max_retry_count\n",
       "retry limit, max retry count\n", -1, 0},
      {"a definition of four lines and a one-line call", "tableSizeFor",
       "    static final int tableSizeFor(int cap) {\n"
       "        // the next power of two at or above the asked capacity, within bounds\n"
       "        int n = -1 >>> Integer.numberOfLeadingZeros(cap - 1);\n"
       "        return (n < 0) ? 1 : (n >= MAXIMUM_CAPACITY) ? MAXIMUM_CAPACITY : n + 1;\n",
       "    n = tableSizeFor(c);\n", -1, 1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "4"), std::make_pair(c.then, c.now)) << c.label;
  }
}

TEST(TrevikLexical, CDefinitionsDeclareTheirNamesAndTypeUsesDoNot) {
  // Each case: a query for a name, the chunk that defines it and one that
  // uses it, with the signs under revision 6 and under the current one.
  // Revision 6 declared no name below its return type, took "struct X"
  // anywhere on a line for a definition of X, and declared no macro.
  const SignCase cases[] = {
      {"a name at column 0 below its return type", "sysmalloc",
       "static void *\nsysmalloc (INTERNAL_SIZE_T nb, mstate av)\n{\n  return 0;\n}\n",
       "  p = sysmalloc (nb, av);\n  q = sysmalloc (nb, 0);\n", -1, 1},
      {"a definition that takes a struct parameter", "grow_heap",
       "static int grow_heap (struct heap *h, long diff) {\n", "  grow_heap (h, 1);\n  grow_heap (h, 2);\n", -1,
       1},
      {"variables of a struct type", "struct malloc_chunk", "struct malloc_chunk {\n  size_t size;\n};\n",
       "  struct malloc_chunk *p = q;\n  struct malloc_chunk *r = p->next;\n", -1, 1},
      {"an enum that implements an interface, and a variable of it", "enum Mode",
       "enum Mode implements Flag {\n", "  enum Mode m;\n", -1, 1},
      {"a macro", "request2size", "# define request2size(req) \\\n  (((req) + SIZE_SZ) & ~MASK)\n",
       "  nb = request2size (bytes);\n  sz = request2size (n);\n", -1, 1},
      {"a comment that reads like a macro", "helper", "    x = helper(y)\n", "# define helper functions\n", 1,
       1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "6"), std::make_pair(c.then, c.now)) << c.label;
  }
  // A call at column 0 below a statement, and a prototype, declare nothing:
  // the chunk that defines the name still comes first.
  const std::vector<std::string> chunks = {
      "int\nsystrim (size_t pad)\n{\n}\n", "  x = 1;\nsystrim (0)\n", "int\nsystrim (size_t pad);\n", "other"};
  const auto scores = default_model()->fit(chunks)->score_texts("systrim", chunks);
  ASSERT_TRUE(scores);
  EXPECT_GT((*scores)[0], (*scores)[1]);
  EXPECT_GT((*scores)[0], (*scores)[2]);
}

TEST(TrevikLexical, AQueryForATypeFindsItsDeclarationBeforeItsConstructors) {
  // Each case: a query for a type after the word that declares it, the
  // chunk that declares the type and one that declares a function of the
  // same name (a constructor, a function named as a struct), with the signs
  // under revision 23 and under the current one. Revision 23 read both as
  // the same declared name, so the constructor, whose doc comment names the
  // class again, came first.
  const char* java_class =
      "/**\n * Simple file logging, to a single file or to a rotating set of files.\n * Each file is opened "
      "for append or truncated, as the configuration says.\n * When a file reaches its limit it is closed "
      "and rotated,\n * and a new file is opened in its place.\n */\n"
      "public class FileHandler extends StreamHandler {\n    private int count;\n    private long limit;\n";
  const char* java_constructor =
      "    /** Initialize a {@code FileHandler} to write to the given pattern. */\n"
      "    public FileHandler(String pattern) throws IOException {\n        configure(pattern);\n";
  const SignCase cases[] = {
      {"a Java class and its constructor", "class FileHandler", java_class, java_constructor, -1, 1},
      {"a C++ class and its constructor", "class Parser",
       "// Reads a text into a tree of nodes, one token at a time, and keeps\n// the depth it reached.\n"
       "class Parser {\n public:\n  int depth;\n  std::string text_;\n",
       "// Makes a Parser over the text.\nParser::Parser(const std::string& text) : text_(text) {\n", -1, 1},
      {"a C struct and the function of its name", "struct stat",
       "/* What stat returns of a file: its device, inode, mode and times.  */\n"
       "struct stat {\n  dev_t st_dev;\n  ino_t st_ino;\n  mode_t st_mode;\n};\n",
       "/* Fill in the stat of the file.  */\nint\nstat (const char *file, struct stat *buf)\n{\n", -1, 1},
      // A name alone asks for no type: the two stay as they were.
      {"a name without a declaring word", "FileHandler", java_class, java_constructor, -1, -1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "23"), std::make_pair(c.then, c.now)) << c.label;
  }
}

TEST(TrevikLexical, CppDefinitionsDeclareTheirNamesThroughScopesAndExportMacros) {
  // Each case: a query for a name, the chunk that defines it and one that
  // uses it, with the signs under revision 7 and under the current one.
  // Revision 7 let no ":" stand before a name and took the macro after
  // "class" for the class's name.
  const SignCase cases[] = {
      {"a method defined outside its class", "CreateDirectoriesRecursively",
       "bool FilePath::CreateDirectoriesRecursively() const {\n  return true;\n}\n",
       "  if (dir.CreateDirectoriesRecursively()) {\n  return dir.CreateDirectoriesRecursively();\n", -1, 1},
      {"a function returning a qualified type", "CreateUnifiedDiff",
       "std::string CreateUnifiedDiff(const std::vector<std::string>& left,\n    size_t context) {\n}\n",
       "  msg << CreateUnifiedDiff(lhs, rhs);\n  out << CreateUnifiedDiff(a, b);\n", -1, 1},
      {"a constructor of a class template", "RangeGenerator",
       "template <typename T>\nRangeGenerator<T>::RangeGenerator(T begin, T end)\n    : begin_(begin) {}\n",
       "  return new RangeGenerator(a, b);\n  RangeGenerator g = RangeGenerator(1, 2);\n", -1, 1},
      {"a class with an export macro", "class UnitTest",
       "class GTEST_API_ UnitTest {\n public:\n  int Run();\n};\n",
       "  UnitTest* unit_test = UnitTest::GetInstance();\n  UnitTest& other = *unit_test;\n", -1, 1},
      {"a qualified call split over lines declares nothing", "sort", "void sort(int* a) {\n}\n",
       "  std::sort(values.begin(),\n            values.end());\n", 1, 1},
      {"a variable of a struct named in capitals", "struct FILE_T", "struct FILE_T {\n  int fd;\n};\n",
       "  struct FILE_T handle;\n", 1, 1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "7"), std::make_pair(c.then, c.now)) << c.label;
  }
}

TEST(TrevikLexical, NamesWithADollarSignAreDeclared) {
  // Each case: a query for a name, the chunk that defines it and one that
  // uses it, with the signs under revision 8 and under the current one.
  // Revision 8 declared no name that starts with "$".
  const SignCase cases[] = {
      {"a class", "class $ZodRegistry",
       "export class $ZodRegistry<Meta> {\n  _map = new WeakMap();\n}\n",
       "const globalRegistry = new $ZodRegistry();\nexport const registry: $ZodRegistry = globalRegistry;\n", -1,
       1},
      {"a function", "$constructor",
       "export function $constructor<T>(name: string, initializer: Init<T>) {\n  return init;\n}\n",
       "export const $ZodType = core.$constructor(\"$ZodType\", init);\nconst a = $constructor(\"a\", f);\n", -1,
       1},
      // The name without "$" is another name: its definition wins.
      {"a name that lacks the sign", "class ZodRegistry", "export class ZodRegistry {\n}\n",
       "export class $ZodRegistry {\n}\n", 1, 1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "8"), std::make_pair(c.then, c.now)) << c.label;
  }
}

TEST(TrevikLexical, StringsAndCommentsDeclareNothing) {
  // Revision 9 read a declaring word in a string or a trailing comment as a
  // declaration of the word after it.
  const SignCase cases[] = {
      {"a string", "type Encoding struct",
       "type Encoding struct {\n\tdecodeMap [256]uint8\n\tpadChar rune\n\tstrict bool\n}\n",
       "errorf(\"bad interface encoding of struct type %s\", encoding)\n", -1, 1},
      {"a trailing comment", "def helper", "def helper(path):\n    data = read(path)\n    return parse(data)\n",
       "x = 1  # def helper\n", -1, 1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(signs_then_and_now(c.query, c.first, c.second, "9"), std::make_pair(c.then, c.now)) << c.label;
  }
}

TEST(TrevikLexical, KeywordsWeighByTheirRarityOutsideTheLength) {
  // A question's "package" meets the chunk that names it, which revision 19
  // read as a stop word (and the longer chunk for it); and a chunk's
  // keywords do not make it longer: the two chunks that differ only in them
  // score alike for a question without any.
  const std::vector<std::string> chunks = {
      "def find_spec(name):\n    # look for the package of a module\n    return locate(name)\n",
      "def find_module(name):\n    # look for the module\n    return locate(name)\n",
      "def load(self, name):\n    return self.modules[name]\n",
      "def load(name):\n    modules[name]\n",
      "def close(self):\n    return self.handle.close()\n",
      "def reset(self):\n    return self.state.clear()\n"};
  const auto now = default_model()->fit(chunks);
  const auto package = now->score_texts("the package of a module", chunks);
  ASSERT_TRUE(package);
  EXPECT_GT((*package)[0], (*package)[1]);
  const auto then = make_model({"trevik-lexical", "19", "", ""})->fit(chunks)->score_texts("the package of a module",
                                                                                            chunks);
  ASSERT_TRUE(then);
  EXPECT_LT((*then)[0], (*then)[1]);
  const auto modules = now->score_texts("modules by name", chunks);
  ASSERT_TRUE(modules);
  EXPECT_GT((*modules)[2], 0.0);
  EXPECT_DOUBLE_EQ((*modules)[2], (*modules)[3]);
}

TEST(TrevikLexical, AVerbIsNotTheAgentNounOfItsType) {
  // "consume" in a question meets the chunk that consumes, where revision
  // 20 cut "consumer" to the verb's stem and ranked the chunk that names
  // its Consumer type throughout first.
  const std::vector<std::string> chunks = {
      "/// Takes the next item from the queue when the caller asks for one and\n"
      "/// the queue holds one, and consume it, or waits until a producer adds\n"
      "/// one to the queue and wakes this thread.\n"
      "fn take_next(&mut self, queue: &Queue, waiter: &Waiter) -> Item {}\n",
      "struct Consumer { consumers: Vec<Consumer>, item: Item }\n",
      "fn reset(&mut self) { self.state.clear() }\n",
      "fn close(&mut self) { self.handle.close() }\n"};
  const std::string question = "consume an item";
  const auto [then, now] = scores_then_and_now(question, chunks, "20");
  EXPECT_GT(now[0], now[1]);
  EXPECT_LT(then[0], then[1]);
}

TEST(TrevikLexical, AWordIsNotTheShorterWordItsFinalEHides) {
  // A question about a state meets the code that keeps one, and not the
  // code that calls stat(), which revision 21 read as the same term; the
  // forms of "time" still meet each other.
  const std::vector<std::string> chunks = {
      "def save_state(self):\n    self.saved = dict(self.state)\n",
      "def file_size(path):\n    st = os.stat(path)\n    return st.st_size, stat.S_ISDIR(st.st_mode)\n",
      "def timed(fn):\n    started = timing.clock()\n    return fn(), timing.clock() - started\n",
      "def close(self):\n    self.handle.close()\n"};
  const auto [state_then, state_now] = scores_then_and_now("the state", chunks, "21");
  EXPECT_GT(state_now[0], 0.0);
  EXPECT_EQ(state_now[1], 0.0);
  EXPECT_GT(state_then[1], 0.0);
  const auto time = default_model()->fit(chunks)->score_texts("how long did it take: the time", chunks);
  ASSERT_TRUE(time);
  EXPECT_GT((*time)[2], 0.0);
}

TEST(TrevikLexical, StopWordsMakeAChunkLongerByHalfATerm) {
  // Two chunks of the same terms, one written in prose: the prose is the
  // longer chunk since revision 23, where revision 22 counted its terms
  // alone and scored the two alike.
  const std::vector<std::string> chunks = {"cache drops entry used least recently\n",
                                           "the cache drops the entry that was used the least recently\n",
                                           "def close(self):\n    self.handle.close()\n",
                                           "def reset(self):\n    self.state.clear()\n"};
  const std::string question = "drop the least recently used entry";
  const auto [then, now] = scores_then_and_now(question, chunks, "22");
  EXPECT_GT(now[1], 0.0);
  EXPECT_GT(now[0], now[1]);
  EXPECT_DOUBLE_EQ(then[0], then[1]);
}

TEST(TrevikLexical, TermsAreSplitLoweredStemmedAndFreeOfStopWords) {
  struct Case {
    const char* text;
    std::vector<std::string> terms;
    int revision = LEXICAL_REVISION;
  };
  const Case cases[] = {
      {"parseConfig", {"pars", "config", "parseconfig"}},
      {"parse_config", {"pars", "config", "parseconfig"}},
      {"HTTPServer utf8", {"http", "server", "httpserver", "utf", "utf8"}},
      {"How does the signer check signed signatures?", {"signer", "check", "sign", "signatur"}},
      {"entries retried running buffered", {"entry", "retry", "run", "buffer"}},
      // Keywords are terms since revision 20, but for those that declare a
      // function.
      {"def return self x 42 __init__ fn null", {"return", "self", "initializ", "null"}},
      {"def return self x 42 __init__", {"initializ"}, 19},
      {"def return self x 42 __init__", {"init"}, 12},
      {"größe", {"größ"}},
      // "-er" left only a stem of two vowel-consonant sequences or more, and
      // since revision 21 it stays.
      {"newer header pointer container consumers Formatter", {"newer", "header", "pointer", "container",
                                                               "consumer", "formatter"}},
      {"newer header pointer container consumers Formatter", {"newer", "header", "pointer", "contain",
                                                               "consum", "formatt"}, 20},
      {"newer header pointer container", {"new", "head", "point", "contain"}, 2},
      // Words of quantity and "function" are terms since revision 3.
      {"only the most recently used function", {"only", "most", "recently", "used", "function"}},
      {"only the most recently used function", {"recently", "used"}, 2},
      // "than" and the stem under "-ness" since revision 4.
      {"newer than the uniqueness of emptiness, witness", {"newer", "than", "uniqu", "empty", "witness"}},
      {"newer than the uniqueness of emptiness, witness", {"newer", "uniqueness", "emptiness", "witness"}, 3},
      // A plural "s" after capitals stays with them since revision 10.
      {"URLs IDs listAPIsFor thisIsIt", {"url", "urls", "id", "ids", "list", "api", "listapisfor", "thisisit"}},
      {"URLs IDs listAPIsFor thisIsIt", {"ur", "ls", "urls", "ds", "ids", "list", "ap", "listapisfor", "thisisit"}, 9},
      // Since revision 13 a short form is the term of the word it stands
      // for, plural or not, and "once" is a term.
      {"n = len(buf) + strs.count(args[idx]) once",
       {"length", "buffer", "string", "count", "argument", "index", "onc"}},
      {"length buffers strings arguments index", {"length", "buffer", "string", "argument", "index"}},
      {"n = len(buf) + strs.count(args[idx]) once", {"len", "buf", "str", "count", "arg", "idx"}, 12},
      // "environ" and "cert" since revision 14.
      {"environ certs environment", {"environment", "certificat", "environment"}, 17},
      {"environ certs environment", {"environ", "cert", "environment"}, 13},
      // "whether" is a stop word since revision 16, as "if" is.
      {"check whether if it fits", {"check", "fit"}},
      {"check whether if it fits", {"check", "whether", "fit"}, 15},
      // Since revision 17 a noun in "-ation" or "-ization" meets its verb,
      // where the stem before the suffix has a measure of 1 or more; the
      // short form of such a noun follows it.
      {"collation collations collated collate", {"collat", "collat", "collat", "collat"}},
      {"collation collations collated collate", {"collation", "collation", "collat", "collat"}, 16},
      {"normalization normalized nation station creation", {"normaliz", "normaliz", "nation", "station",
                                                            "creation"}},
      {"decl declaration declared", {"declarat", "declarat", "declar"}},
      {"decl declaration declared", {"declaration", "declaration", "declar"}, 16},
      // Since revision 18 "-ment" goes from a stem of measure 2 or more.
      {"adjustment adjusted documented documents management managed comment element increment",
       {"adjust", "adjust", "document", "document", "manag", "manag", "comment", "element", "increment"}},
      {"environ certs environment", {"environ", "certificat", "environ"}},
      {"adjustment adjusted management", {"adjustment", "adjust", "management"}, 17},
      // Since revision 19 "char", "fmt" and eleven other short forms too.
      {"is_char_boundary(chars) characters fmt::Formatter formatted",
       {"charact", "boundary", "ischarboundary", "charact", "charact", "format", "formatt", "format"}, 20},
      {"conn hdr sep cmp lang calc sym tok lit ident mant",
       {"connection", "header", "separator", "compar", "languag", "calculat", "symbol", "token", "literal",
        "identifi", "mantissa"}, 20},
      // A short form follows its word's stem, "-er" and all, since revision
      // 21.
      {"is_char_boundary(chars) characters fmt::Formatter formatted params parameter ident identifiers",
       {"character", "boundary", "ischarboundary", "character", "character", "format", "formatter", "format",
        "parameter", "parameter", "identifier", "identifier"}},
      {"is_char_boundary fmt conn", {"char", "boundary", "ischarboundary", "fmt", "conn"}, 18},
      // Since revision 22 a final "e" stays after a short closed stem, and
      // "-ing" and "-ed" give it back; other stems still lose it.
      {"time timing timed tim state stat stats mode mod code coded note node core saving",
       {"time", "time", "time", "tim", "state", "stat", "stat", "mode", "mod", "code", "code", "note", "node",
        "core", "save"}},
      {"parse parsing created create placement hopping freed free typed bytes",
       {"pars", "pars", "creat", "creat", "placement", "hop", "fre", "fre", "type", "byte"}},
      {"time timing state stat mode mod", {"tim", "tim", "stat", "stat", "mod", "mod"}, 21},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_terms(c.text, c.revision), c.terms) << c.text;
  // A table written by revision 2 is still searched with revision 2's terms.
  const ModelPtr second = make_model({"trevik-lexical", "2", "", ""});
  const std::vector<std::string> chunks = {"newer files", "new files", "other"};
  const ModelPtr fitted = second->fit(chunks);
  EXPECT_EQ(fitted->embed_query("newer files"), fitted->embed_query("new files"));
  const ModelPtr third = default_model()->fit(chunks);
  EXPECT_NE(third->embed_query("newer files"), third->embed_query("new files"));
  // A question that spells the words out finds the code written in short
  // forms; revision 12 found nothing of it.
  const std::vector<std::string> code = {"let n = buf.len();\n", "fn parse(src: &str) -> Ast {\n", "filler one",
                                         "filler two"};
  const std::string question = "the length of the buffer";
  const auto [before, now] = scores_then_and_now(question, code, "12");
  EXPECT_GT(now[0], 0.0);
  EXPECT_EQ(now[1], 0.0);
  EXPECT_EQ(before[0], 0.0);
}

TEST(TrevikLexical, TermsOfManyDistinctWordsAreTheTermsOfEachWord) {
  // More distinct words than a thread remembers, read in one text and then
  // one by one in reverse order: every word gives the same terms either way.
  std::vector<std::string> words;
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (const char* tail : {"ing", "ers", "ness", "ies", "ed"}) words.push_back(std::string{'q', a, b} + tail);
  std::string text;
  for (const std::string& word : words) text += word + " ";
  std::vector<std::string> one_by_one;
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    std::vector<std::string> terms = lexical_terms(*word);
    one_by_one.insert(one_by_one.begin(), terms.begin(), terms.end());
  }
  EXPECT_EQ(lexical_terms(text), one_by_one);
  EXPECT_EQ(lexical_terms("qabies quxing"), (std::vector<std::string>{"qaby", "qux"}));
  // Words alike in length and in their first and last bytes, read one after
  // the other, each keep their own term.
  const std::vector<std::string> alike = {"qwertyuiopxasdfghjkl", "qwertyuiopyasdfghjkl", "qwerxty",
                                          "qwerzty",              "qwertyuizasdfghj",     "qwertyuiyasdfghj"};
  for (const std::string& word : alike)
    EXPECT_EQ(lexical_terms(word + " " + word), (std::vector<std::string>{word, word}));
  std::string all;
  for (const std::string& word : alike) all += word + " ";
  EXPECT_EQ(lexical_terms(all), alike);
}

TEST(TrevikLexical, RareTermsOutweighCommonOnes) {
  // "cache" is in every chunk, five times in the allocator; "eviction" is in
  // one chunk only. Without learnt weights the allocator wins.
  std::vector<std::string> chunks = {"cache cache cache cache cache allocator",
                                     "cache eviction sample pool size limit"};
  for (int i = 0; i < 20; ++i) chunks.push_back("cache helper number" + std::to_string(i) + " entry");
  const ModelPtr plain = default_model();
  const ModelPtr fitted = plain->fit(chunks);
  auto best = [&](const ModelPtr& model) {
    const Vector query = model->embed_query("cache eviction");
    const std::vector<Vector> docs = model->embed_texts(chunks);
    return std::max_element(docs.begin(), docs.end(),
                            [&](const Vector& a, const Vector& b) { return dot(query, a) < dot(query, b); }) -
           docs.begin();
  };
  EXPECT_EQ(best(plain), 0);
  EXPECT_EQ(best(fitted), 1);
}

TEST(TrevikLexical, AStateLearntFromNoTermsRoundTrips) {
  // A repository whose chunks hold no term learns a state of its head alone.
  const ModelPtr fitted = default_model()->fit({"", "  "});
  const std::string state = fitted->state();
  ASSERT_EQ(state.size(), 40u);
  const ModelPtr restored = default_model()->with_state(state);
  EXPECT_EQ(restored->state(), state);
  EXPECT_EQ(restored->embed_texts({"alpha"}), fitted->embed_texts({"alpha"}));
}

TEST(TrevikLexical, LearntStateRoundTripsAndBadBytesAreRefused) {
  const ModelPtr fitted = default_model()->fit({"alpha beta", "alpha gamma", "alpha beta delta"});
  const std::string state = fitted->state();
  const ModelPtr restored = default_model()->with_state(state);
  EXPECT_EQ(restored->state(), state);
  EXPECT_EQ(restored->embed_texts({"alpha delta"}), fitted->embed_texts({"alpha delta"}));
  EXPECT_NE(default_model()->embed_texts({"alpha delta"}), fitted->embed_texts({"alpha delta"}));

  std::string unordered = state;
  // Four entries (alpha and beta, as stems and as written) after a head of
  // 40 bytes: swap the first two keys.
  ASSERT_EQ(state.size(), 40u + 4 * 12);
  std::swap_ranges(unordered.begin() + 40, unordered.begin() + 48, unordered.begin() + 48);
  struct Case {
    const char* label;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"empty", "", "it does not start with its mark"},
      {"other mark", "TRVKVEC1" + state.substr(8), "it does not start with its mark"},
      {"truncated", state.substr(0, state.size() - 1), "its length does not match its entry count"},
      {"unordered", unordered, "its terms are not in order"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised_message<EmbeddingError>([&] { default_model()->with_state(c.bytes); }, "EmbeddingError"),
              std::string("the stored state of trevik-lexical is unreadable: ") + c.why)
        << c.label;
  }
  // A model that learns nothing keeps the seam's defaults.
  EXPECT_EQ(hash_model()->fit({"alpha"}), nullptr);
  EXPECT_EQ(hash_model()->with_state(state), nullptr);
  EXPECT_FALSE(hash_model()->learns_from_chunks());
}

}  // namespace
}  // namespace trevik::embeddings
