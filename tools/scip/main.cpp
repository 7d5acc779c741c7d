// The `scip` program: `scip --version` and
// `scip expt-convert [--output DB] INDEX.scip`, which writes the converter
// tables of an index into a new SQLite database.
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "plinwick/scip.pb.h"
#include "scip/scip_convert.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: scip --version\n"
    "       scip expt-convert [--output DB] INDEX.scip\n";

// Status 2 marks a mistake on the command line; a conversion that fails returns 1 instead, so
// scripts can tell the two apart.
constexpr int EXIT_USAGE = 2;

int usage_error(std::string_view message) {
  std::cerr << "scip: " << message << "\n" << USAGE;
  return EXIT_USAGE;
}

// Takes the arguments after the subcommand name, with --output before or after the index file. A
// repeated --output replaces the earlier one, while a second index file is an error. A lone "-"
// counts as a file name.
int convert(const std::vector<std::string>& args) {
  std::string output = "index.db";
  std::optional<std::string> input;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--output") {
      // Checked before ++i so that args[++i] stays inside the vector. The next argument is taken
      // as the path even if it starts with a dash.
      if (i + 1 == args.size()) return usage_error("--output needs a path");
      output = args[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      return usage_error("unknown option " + trevik::common::repr(arg));
    } else if (input) {
      return usage_error("one index file expected");
    } else {
      input = arg;
    }
  }
  if (!input) return usage_error("expt-convert needs an index file");
  if (output.empty()) return usage_error("--output needs a path");
  try {
    // The index is read in full before the output is touched, so an unreadable input leaves an
    // existing database as it was.
    const scip::Index index = trevik::scip_convert::read_index_file(*input);
    const auto summary = trevik::scip_convert::write_index_db(index, output);
    // Warnings go to stderr, so stdout holds just the summary line.
    for (const std::string& warning : summary.warnings) std::cerr << warning << "\n";
    std::cout << "wrote " << output << ": " << summary.documents << " documents, " << summary.chunks
              << " chunks, " << summary.symbols << " symbols\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "scip: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Followed by further arguments, --version is not matched here and ends as an unknown command.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "scip version v" << trevik::scip_convert::VERSION << "\n";
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << USAGE;
    return 0;
  }
  if (!args.empty() && args[0] == "expt-convert") return convert({args.begin() + 1, args.end()});
  if (args.empty()) return usage_error("a command is needed");
  return usage_error("unknown command " + trevik::common::repr(args[0]));
}
