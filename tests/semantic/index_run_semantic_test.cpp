// End to end: index runs of a real repository build the vector table through
// the pipeline's semantic seam, a second run encodes only what changed, and
// hybrid search finds a function by a phrase of its identifiers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "components/embeddings/lexical.hpp"
#include "counting_model.hpp"
#include "index_run_fixture.hpp"
#include "interfaces/configuration.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/stage.hpp"
#include "semantic/store.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo::testing {
namespace {

using semantic::testing::CountingModel;

// Makes the pipeline's default model a counting one (the same identity as
// trevik-hash@1) for the life of the object.
class CountingDefaultModel {
 public:
  CountingDefaultModel() {
    embeddings::register_model(embeddings::DEFAULT_MODEL_NAME,
                               [model = model_](const embeddings::ModelSpec& spec) -> embeddings::ModelPtr {
                                 if (spec.revision != embeddings::DEFAULT_MODEL_REVISION ||
                                     !spec.query_prefix.empty() || !spec.doc_prefix.empty()) {
                                   return nullptr;
                                 }
                                 return model;
                               });
  }
  ~CountingDefaultModel() {
    embeddings::register_model(
        embeddings::DEFAULT_MODEL_NAME, [](const embeddings::ModelSpec& spec) -> embeddings::ModelPtr {
          if (spec.revision != embeddings::DEFAULT_MODEL_REVISION) return nullptr;
          return std::make_shared<embeddings::LexicalModel>(spec.query_prefix, spec.doc_prefix);
        });
  }
  std::vector<std::string> encoded() const {
    std::vector<std::string> out;
    for (const auto& call : model_->calls()) out.insert(out.end(), call.begin(), call.end());
    return out;
  }
  void reset() { model_->reset(); }

 private:
  std::shared_ptr<CountingModel> model_ = std::make_shared<CountingModel>();
};

std::string function(const std::string& name, const std::string& verb) {
  std::string out = "def " + name + "(path):\n";
  for (int i = 0; i < 28; ++i) {
    out += "    step_" + std::to_string(i) + " = " + verb + "_" + name + "_part(path, " + std::to_string(i) +
           ")\n";
  }
  return out + "    return step_0\n";
}

class SemanticIndexRun : public IndexRunTest {
 protected:
  SemanticIndexRun() {
    previous_ = interfaces::register_semantic_index(nullptr);
    semantic::register_semantic_index();
    semantic_ = true;
  }
  ~SemanticIndexRun() override { interfaces::register_semantic_index(previous_); }

  interfaces::SemanticIndex* previous_ = nullptr;
  CountingDefaultModel model_;
};

TEST_F(SemanticIndexRun, BuildsTheTableReusesItAndFindsAFunctionByItsWords) {
  test_support::GitRepo repo;
  repo.commit_files({
      {"config/loader.py",
       function("parse_config_file", "read") + "\n\n" + function("render_report", "draw") + "\n"},
      {"util/paths.py", function("normalise_path", "clean")},
  });
  // SCIP off: the Python indexer has nothing to do with the semantic table.
  const std::string slug = index(repo.root(), {.scip = false});
  EXPECT_NE(err_.find("semantic: "), std::string::npos) << err_;
  EXPECT_NE(row(slug)->semantic_indexed_at, std::nullopt);
  semantic::SemanticStore store(configuration::lancedb_dir(data()));
  const auto first = store.rows_by_path(slug);
  ASSERT_EQ(first.size(), 2u);
  const std::size_t first_encoded = model_.encoded().size();
  EXPECT_EQ(first_encoded, 3u);

  // One function changes: only its chunk is encoded again; the other file is
  // carried with its row ids.
  repo.commit_files({{"config/loader.py", function("parse_config_file", "read") + "\n\n" +
                                              function("render_report", "paint") + "\n"}});
  model_.reset();
  index(repo.root(), {.scip = false});
  const auto encoded = model_.encoded();
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_NE(encoded[0].find("paint_render_report"), std::string::npos);
  const auto second = store.rows_by_path(slug);
  EXPECT_EQ(second[0].first, "util/paths.py");
  EXPECT_EQ(second[0].second[0].chunk_id, first[1].second[0].chunk_id);

  const nlohmann::json answer = nlohmann::json::parse(
      common::write_json(semantic::semantic_search(slug, "parse config file", 3, {.root = data()})));
  ASSERT_GE(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["filePath"], "config/loader.py");
  EXPECT_EQ(answer["results"][0]["symbolName"], "parse_config_file");
}

// The semantic stage's write and report come after the required shard
// stage: a run whose shard build fails (its encoding, which may run beside
// the shard build, is dropped) prints nothing of the stage, leaves the stored
// table and its model state as the last good run wrote them, and keeps the
// last good run's stamp.
TEST_F(SemanticIndexRun, AFailedShardBuildLeavesTheTableAndPrintsNothingOfTheStage) {
  test_support::GitRepo repo;
  repo.commit_files({{"util/paths.py", function("normalise_path", "clean")}});
  const std::string slug = index(repo.root(), {.scip = false});
  semantic::SemanticStore store(configuration::lancedb_dir(data()));
  const auto before = store.rows_by_path(slug);
  ASSERT_EQ(before.size(), 1u);
  const std::string state_before = store.model_state(slug);
  const auto stamp_before = row(slug)->semantic_indexed_at;

  repo.commit_files({{"util/paths.py", function("normalise_path", "tidy")}});
  model_.reset();
  fake_.add("zoekt-git-index", "echo 'shard write failed' >&2; exit 3");
  index_failing<IndexingError>(repo.root(), {.slug = slug, .scip = false});
  EXPECT_EQ(err_.find("semantic"), std::string::npos) << err_;
  const auto after = store.rows_by_path(slug);
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].second.size(), before[0].second.size());
  EXPECT_EQ(after[0].second[0].chunk_id, before[0].second[0].chunk_id);
  EXPECT_EQ(after[0].second[0].content, before[0].second[0].content);
  EXPECT_EQ(after[0].second[0].vector, before[0].second[0].vector);
  EXPECT_EQ(store.model_state(slug), state_before);
  EXPECT_EQ(row(slug)->semantic_indexed_at, stamp_before);
  // The generation encoded beside the shard build went with it: only the
  // live one's two files, the pointer and the lock are left.
  EXPECT_EQ(test_support::entry_names(configuration::lancedb_dir(data()) / (slug + ".lance")).size(), 4u);

  // The next good run publishes the new text.
  std::filesystem::remove(fake_.path() / "zoekt-git-index");
  index(repo.root(), {.slug = slug, .scip = false});
  const auto fixed = store.rows_by_path(slug);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_NE(fixed[0].second[0].content.find("tidy_normalise_path"), std::string::npos);
}

}  // namespace
}  // namespace trevik::tamberlo::testing
