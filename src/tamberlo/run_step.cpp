// The external step runner.
#include <cerrno>
#include <system_error>

#include "common/process.hpp"
#include "common/text.hpp"
#include "tamberlo/run_step.hpp"

namespace trevik::tamberlo::detail {

// Decodes before touching line ends, so the loop sees valid UTF-8, where a CR byte can only be a
// real CR.
std::string decode_output(std::string_view bytes) {
  const std::string text = common::decode_utf8_replace(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, whose CR has already written one: "a\r\n\rb" becomes
      // "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

CompletedStep run(const std::vector<std::string>& cmd, const StepOptions& options) {
  common::RunOptions run_options;
  run_options.cwd = options.cwd;
  for (const auto& [name, value] : options.env) run_options.env[name] = value;
  common::RunResult result;
  try {
    result = common::run_process(cmd, run_options);
  } catch (const common::ProcessStartError& e) {
    // Other start failures pass through unchanged, as ProcessStartError.
    if (e.errno_value() != ENOENT) throw;
    // The runner also says ENOENT when the working directory is missing:
    // that is not a missing program.
    std::error_code ec;
    // With the error code this test does not throw; a directory that cannot be examined counts as
    // missing too.
    if (!std::filesystem::is_directory(options.cwd, ec)) {
      throw common::OSError(common::errno_message(ENOENT, options.cwd.string()), std::current_exception());
    }
    throw MissingBinaryError(options.step + " failed: " + cmd.at(0) + " not found on PATH — run setup.sh",
                             std::current_exception());
  }
  CompletedStep step{result.returncode, decode_output(result.stdout_data), decode_output(result.stderr_data)};
  // Callers therefore only ever receive a step with status 0. The message carries both decoded
  // streams, and attempt_scip takes its failure reason and stored text from it.
  if (step.returncode != 0) {
    throw IndexingError(options.step + " failed (" + common::join(cmd, " ") + "):\n" + step.stdout_text +
                        "\n" + step.stderr_text);
  }
  return step;
}

}  // namespace trevik::tamberlo::detail
