// trevik-mcp: the MCP server for AI agents, over standard input and output.
#include <exception>
#include <iostream>

#include "components/mcp/stdio_server.hpp"
#ifdef TREVIK_WITH_SEMANTIC
#include "semantic/stage.hpp"
#endif

int main() {
  try {
#ifdef TREVIK_WITH_SEMANTIC
    trevik::semantic::register_semantic_index();
#endif
    return trevik::mcp::serve_stdio();
  } catch (const std::exception& e) {
    std::cerr << "trevik-mcp: error: " << e.what() << std::endl;
    return 1;
  }
}
