// The registry of embedding models by name, the default model, and the
// stand-in for a model this build cannot reproduce.
#include <map>

#include "common/thread_annotations.hpp"
#include "components/embeddings/lexical.hpp"
#include "components/embeddings/trevik_hash.hpp"
#include "interfaces/embeddings.hpp"

namespace trevik::embeddings {
namespace {

// Names itself as asked, and refuses to embed: a table written by a model
// that is not here can only be searched after a reindex.
class UnavailableModel : public EmbeddingModel {
 public:
  explicit UnavailableModel(ModelSpec spec) : spec_(std::move(spec)) {}

  std::pair<std::string, std::string> identity() const override { return {spec_.model_name, spec_.revision}; }
  std::pair<std::string, std::string> prefixes() const override {
    return {spec_.query_prefix, spec_.doc_prefix};
  }
  // The vector methods and count_oversized throw even for an empty list; refuse() is [[noreturn]],
  // so they need no return value.
  std::vector<Vector> embed_texts(const std::vector<std::string>&) const override { refuse(); }
  Vector embed_query(std::string_view) const override { refuse(); }
  std::size_t count_oversized(const std::vector<std::string>&) const override { refuse(); }
  std::optional<std::string> prefix_warning() const override { return std::nullopt; }

 private:
  [[noreturn]] void refuse() const {
    throw EmbeddingModelUnavailableError("embedding model " + spec_.model_name + "@" + spec_.revision +
                                         " is not available in this build");
  }
  ModelSpec spec_;
};

struct Registry {
  common::Mutex mutex;
  std::map<std::string, ModelFactory, std::less<>> factories GUARDED_BY(mutex);
};

// Built on the first call, which C++ runs once even when threads race, and never deleted, so it
// stays usable while other statics are destroyed. The built-in factories are in place before
// register_model can add to them.
Registry& registry() {
  static Registry* instance = [] {
    auto* r = new Registry;
    common::MutexLock lock(r->mutex);
    r->factories[DEFAULT_MODEL_NAME] = [](const ModelSpec& spec) -> ModelPtr {
      // The revision must match as decimal text: "7" makes a revision 7 model, while "07", "0" or
      // "25" matches nothing and returns null, which make_model turns into an UnavailableModel.
      for (int revision = 1; revision <= LEXICAL_REVISION; ++revision) {
        if (spec.revision == std::to_string(revision)) {
          return std::make_shared<LexicalModel>(spec.query_prefix, spec.doc_prefix, revision);
        }
      }
      return nullptr;
    };
    r->factories[TREVIK_HASH_NAME] = [](const ModelSpec& spec) -> ModelPtr {
      if (spec.revision != TREVIK_HASH_REVISION) return nullptr;
      return std::make_shared<TrevikHashModel>(spec.query_prefix, spec.doc_prefix);
    };
    return r;
  }();
  return *instance;
}

}  // namespace

// A name already present, a built-in one included, has its factory replaced; models made earlier
// are not touched.
void register_model(const std::string& name, ModelFactory factory) {
  Registry& r = registry();
  common::MutexLock lock(r.mutex);
  r.factories[name] = std::move(factory);
}

ModelPtr make_model(const ModelSpec& spec) {
  ModelFactory factory;
  {
    Registry& r = registry();
    common::MutexLock lock(r.mutex);
    auto it = r.factories.find(spec.model_name);
    // Copied so that it runs after the lock is released: a slow factory holds up no other caller,
    // and one may itself call make_model or register_model.
    if (it != r.factories.end()) factory = it->second;
  }
  if (factory) {
    if (ModelPtr model = factory(spec)) return model;
  }
  return std::make_shared<UnavailableModel>(spec);
}

ModelPtr default_model() {
  return make_model({.model_name = DEFAULT_MODEL_NAME,
                     .revision = DEFAULT_MODEL_REVISION,
                     .query_prefix = "",
                     .doc_prefix = ""});
}

}  // namespace trevik::embeddings
