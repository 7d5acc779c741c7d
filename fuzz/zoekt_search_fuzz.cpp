// The zoekt web server's search and list handlers over a small shard: the
// first byte chooses the handler and whether the rest is the whole request
// body or only its query.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "zoekt/api.hpp"
#include "zoekt/shard.hpp"

using namespace trevik;

namespace {

zoekt::ShardDirectory& shards() {
  static zoekt::ShardDirectory* directory = [] {
    auto dir = fuzz::scratch_dir() / "shards";
    std::filesystem::create_directories(dir);
    zoekt::write_shard(dir / zoekt::shard_file_name("app"), {"app", "0123abcd", "main"},
                       {{"src/parser.py", "Python",
                         "class Parser:\n    def parse(self, text):\n        return text.split()\n"},
                        {"main.go", "Go", "package main\n\nfunc main() { println(\"hello\") }\n"},
                        {"lib/util.rb", "Ruby", "def helper(x)\n  x * 2\nend\n# ÄÖÜ ünïcödé\n"},
                        {"empty.txt", "", ""}});
    return new zoekt::ShardDirectory(dir);
  }();
  return *directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string body;
  if (mode & 1) {
    body = std::string(rest);
  } else {
    nlohmann::json request = {{"Q", std::string(rest)}};
    if (mode & 4) {
      request["Opts"] = {{"MaxDocDisplayCount", (mode >> 3) & 3},
                         {"MaxMatchDisplayCount", (mode >> 5) & 3},
                         {"NumContextLines", (mode >> 7) & 1}};
    }
    body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  zoekt::ApiResponse answer =
      mode & 2 ? zoekt::handle_list(body, shards()) : zoekt::handle_search(body, shards());
  if (answer.status != 200 && answer.status != 400) __builtin_trap();
  if (answer.stream) {
    // A streamed answer is one JSON document once its pieces are joined.
    std::string streamed;
    answer.stream([&](std::span<const std::string_view> pieces) {
      for (std::string_view piece : pieces) streamed += piece;
      return true;
    });
    if (!nlohmann::json::accept(streamed)) __builtin_trap();
  }
  return 0;
}
