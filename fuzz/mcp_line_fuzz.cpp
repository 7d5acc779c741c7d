// The MCP server's JSON-RPC lines. Calls of tools are left out: a valid one
// runs the tool (an index run starts a child process), which is no parsing.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "components/mcp/stdio_server.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TREVIK_HOME", trevik::fuzz::scratch_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = trevik::fuzz::text(data, size);
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_object()) {
    auto method = message.find("method");
    if (method != message.end() && *method == "tools/call") return 0;
  }
  (void)trevik::mcp::handle_line(line);
  return 0;
}
