// trevik-mcp: the MCP server for AI agents, over standard input and output.
#include <exception>
#include <iostream>
#include <string_view>

#include "components/mcp/stdio_server.hpp"
#ifdef TREVIK_WITH_SEMANTIC
#include "semantic/stage.hpp"
#endif

namespace {

constexpr std::string_view USAGE =
    "usage: trevik-mcp\n"
    "\n"
    "Serves the Model Context Protocol to an AI agent over standard input and\n"
    "output, one JSON-RPC message a line; it takes no arguments. Register it\n"
    "with the agent as a stdio server whose command is this program; set\n"
    "TREVIK_HOME in its environment to use another data directory.\n";

}  // namespace

int main(int argc, char** argv) {
  // An argument is a mistake (the server reads no options): saying so beats
  // waiting silently for JSON-RPC on a terminal.
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "-h" || first == "--help")) {
      std::cout << USAGE << std::flush;
      return 0;
    }
    std::cerr << "trevik-mcp: error: unexpected argument '" << first << "'\n" << USAGE << std::flush;
    return 2;
  }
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
