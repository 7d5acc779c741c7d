// The built-in trevik-hash model and the model registry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/digest.hpp"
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
  return common::sha256_hex(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

TEST(TrevikHash, VectorsAreFixedUnitLengthAndInInputOrder) {
  const ModelPtr model = default_model();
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
  const ModelPtr model = default_model();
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
      {"", 0},
      {"  +-*/ ", 0},
      {"parse_config", 2},
      {"parseConfig", 2},
      {"HTTPServer", 2},
      {"utf8Decode", 3},
      {"__init__", 1},
      {"ALL_CAPS_NAME", 3},
      {"a.b(c, d)", 4},
      {"größe", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_sub_tokens(c.text), c.sub_tokens) << c.text;
}

TEST(TrevikHash, PrefixesAreEncodedWithTheirTexts) {
  const ModelPtr model = make_model({"trevik-hash", "1", "query: ", "passage: "});
  EXPECT_EQ(model->prefixes(), std::make_pair(std::string("query: "), std::string("passage: ")));
  EXPECT_EQ(model->embed_texts({"load"})[0], hash_embed("passage: load"));
  EXPECT_EQ(model->embed_query("load"), hash_embed("query: load"));
  EXPECT_EQ(model->prefix_warning(),
            "trevik-hash is a lexical embedder: its prefixes 'query: '/'passage: ' only add their own words to "
            "every vector");
}

TEST(TrevikHash, CountsTextsOverTheInputLimit) {
  std::string at_limit;
  for (std::size_t i = 0; i < MAX_INPUT_TOKENS; ++i) at_limit += "w ";
  const std::string over = at_limit + "w";
  const ModelPtr model = default_model();
  EXPECT_EQ(model->count_oversized({at_limit, over, "", over}), 2u);
  // The tail past the limit does not shape the vector.
  EXPECT_EQ(hash_embed(over + " extra words"), hash_embed(over));
  EXPECT_EQ(make_model({"trevik-hash", "1", "", "p "})->count_oversized({at_limit}), 1u);
}

TEST(ModelRegistry, ModelsThisBuildCannotReproduceNameThemselvesButRefuseToEmbed) {
  for (const ModelSpec& spec : {ModelSpec{"BAAI/bge-small-en-v1.5", "5c38ec7", "q: ", "d: "},
                                ModelSpec{"trevik-hash", "2", "", ""}}) {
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
  raised_message<EmbeddingModelUnavailableError>([] { make_model({"test-twice", "8", "", ""})->embed_query("x"); },
                                                 "EmbeddingModelUnavailableError");
}

}  // namespace
}  // namespace trevik::embeddings
