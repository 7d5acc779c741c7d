// A scripted stand-in for the semantic index behind interfaces/semantic.hpp:
// it records every call the pipeline makes and fails where a test tells it
// to. Register it for the life of a test with ScopedSemanticIndex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "interfaces/semantic.hpp"
#include "syntax/node.hpp"

namespace trevik::test_support {

struct ChunkCall {
  std::string rel_path;
  std::string text;
  std::string file_hash;
  std::string language;
  bool had_tree = false;
  // End byte of the tree's root node and the text of its first named child's
  // "name" field: they show the tree was parsed from exactly `text`.
  std::uint32_t tree_end_byte = 0;
  std::string first_name;
};

// Chunks the double cuts: only their file hashes matter to the pipeline.
struct DoubleChunks : interfaces::FileChunks {
  std::vector<std::string> hashes;
  std::vector<std::string> file_hashes() const override { return hashes; }
};

class SemanticDouble : public interfaces::SemanticIndex {
 public:
  // What prepare() answers: the inputs of the work record, or an error.
  std::vector<interfaces::SemanticInput> inputs;
  std::function<void()> prepare_error;
  // parse_paths(): every input's path unless set.
  std::optional<std::set<std::string>> parse_for;
  // chunk_file() throws on the call with that (zero-based) number, and on
  // every call for that path.
  std::optional<int> chunk_error_at;
  std::optional<std::string> chunk_error_on;
  // publish(): throws this, else returns `report`.
  std::function<void()> finish_error;
  interfaces::SemanticIndexReport report{.rows = 3, .files = 2, .truncated = 0};

  int prepare_calls = 0;
  int finish_calls = 0;  // encode() calls
  int publish_calls = 0;
  std::vector<ChunkCall> chunk_calls;
  std::mutex chunk_mutex;
  // chunk_calls by path (the last call for a path).
  std::map<std::string, ChunkCall> chunk_calls_by_path() const {
    std::map<std::string, ChunkCall> calls;
    for (const ChunkCall& call : chunk_calls) calls[call.rel_path] = call;
    return calls;
  }
  // What chunk_sink() answers.
  std::shared_ptr<interfaces::ChunkSink> sink;
  interfaces::PrepareOptions last_options;
  // The file hashes of the prepared chunks encode() received, by path.
  std::map<std::string, std::vector<std::string>> finished_with;

  std::unique_ptr<interfaces::SemanticWork> prepare(const std::filesystem::path&, const std::string&,
                                                    const interfaces::PrepareOptions& options) override {
    ++prepare_calls;
    last_options = options;
    if (prepare_error) prepare_error();
    return std::make_unique<interfaces::SemanticWork>(inputs);
  }

  std::set<std::string> parse_paths(const interfaces::SemanticWork& work) override {
    if (parse_for) return *parse_for;
    std::set<std::string> paths;
    for (const auto& input : work.inputs()) paths.insert(input.file_path);
    return paths;
  }

  std::shared_ptr<const interfaces::FileChunks> chunk_file(
      const std::string& rel_path, std::string_view text, const std::string& file_hash,
      const std::string& language, const syntax::Tree* tree, syntax::ParserPool&) override {
    ChunkCall call{rel_path, std::string(text), file_hash, language, tree != nullptr};
    if (tree) {
      const syntax::Node root = tree->root_node();
      call.tree_end_byte = root.end_byte();
      for (const syntax::Node& child : root.children()) {
        const syntax::Node name = child.child_by_field_name("name");
        if (!name) continue;
        call.first_name = text.substr(name.start_byte(), name.end_byte() - name.start_byte());
        break;
      }
    }
    std::unique_lock lock(chunk_mutex);  // the pipeline chunks on several threads
    const int number = static_cast<int>(chunk_calls.size());
    chunk_calls.push_back(call);
    lock.unlock();
    if ((chunk_error_at && *chunk_error_at == number) || chunk_error_on == rel_path)
      throw common::Error("chunker broke on " + rel_path);
    auto chunks = std::make_shared<DoubleChunks>();
    chunks->hashes = {file_hash, file_hash};
    return chunks;
  }

  std::unique_ptr<interfaces::EncodedTable> encode(interfaces::SemanticWork&,
                                                   interfaces::PreparedChunks prepared,
                                                   syntax::ParserPool&) override {
    ++finish_calls;
    for (const auto& [path, chunks] : prepared) finished_with[path] = chunks->file_hashes();
    return std::make_unique<interfaces::EncodedTable>();
  }

  std::shared_ptr<interfaces::ChunkSink> chunk_sink(interfaces::SemanticWork&) override { return sink; }

  interfaces::SemanticIndexReport publish(interfaces::SemanticWork&, interfaces::EncodedTable&) override {
    ++publish_calls;
    if (finish_error) finish_error();
    return report;
  }
};

// Registers a double for one scope and restores what was registered before.
class ScopedSemanticIndex {
 public:
  explicit ScopedSemanticIndex(interfaces::SemanticIndex* index)
      : previous_(interfaces::register_semantic_index(index)) {}
  ~ScopedSemanticIndex() { interfaces::register_semantic_index(previous_); }
  ScopedSemanticIndex(const ScopedSemanticIndex&) = delete;
  ScopedSemanticIndex& operator=(const ScopedSemanticIndex&) = delete;

 private:
  interfaces::SemanticIndex* previous_;
};

}  // namespace trevik::test_support
