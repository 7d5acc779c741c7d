// trevik-mcp: the MCP server for AI agents, over standard input and output.
#include <exception>
#include <iostream>

#include "components/mcp/stdio_server.hpp"

int main() {
  try {
    return trevik::mcp::serve_stdio();
  } catch (const std::exception& e) {
    std::cerr << "trevik-mcp: error: " << e.what() << std::endl;
    return 1;
  }
}
