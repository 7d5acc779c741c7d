// Subcommands that need the index run, until it is linked in.
#include "tamberlo/cli_internal.hpp"

namespace trevik::tamberlo::detail {
namespace {

int not_built(const ParsedArgs& args) {
  error_line("'trevik " + args.command + "' is not part of this build yet");
  return 1;
}

}  // namespace

int cmd_index(const ParsedArgs& args) { return not_built(args); }
int cmd_reindex(const ParsedArgs& args) { return not_built(args); }
int cmd_watch(const ParsedArgs& args) { return not_built(args); }

}  // namespace trevik::tamberlo::detail
