// `trevik forget <slug>`: forgets a repository and says what happened.
#include "cli/cli_internal.hpp"
#include "tamberlo/forget.hpp"

namespace trevik::cli::detail {

int cmd_forget(const ParsedArgs& args) {
  const tamberlo::ForgetResult result = tamberlo::forget_repo(args.slug.value_or(""));
  if (!result.ok) {
    error_line(result.message);
    return 1;
  }
  out_line(result.message);
  return 0;
}

}  // namespace trevik::cli::detail
