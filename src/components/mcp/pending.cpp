// Tools whose back-ends this build does not have yet: each refuses with a
// message that says so, and the index status reports no search coverage.
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"

namespace trevik::mcp::detail {
namespace {
[[noreturn]] void unavailable(const char* tool) {
  throw ToolError(std::string(tool) + " is not available in this build");
}
}  // namespace

common::JsonValue search_code(const std::string&, const std::optional<std::string>&) { unavailable("searchCode"); }
common::JsonValue semantic_search_tool(const std::string&, const std::string&, std::int64_t) {
  unavailable("semanticSearch");
}
common::JsonValue search_coverage(const std::string&, std::optional<std::int64_t> tracked_files) {
  return common::JsonObject{{"trackedFiles", tracked_files}, {"documents", nullptr}};
}

}  // namespace trevik::mcp::detail

namespace trevik::mcp {
// Without the search back-end this process never starts a zoekt server.
void shutdown() {}
}  // namespace trevik::mcp
