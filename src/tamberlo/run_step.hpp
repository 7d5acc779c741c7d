// The external step runner of an index run: runs one program (never through a
// shell) with /dev/null as standard input and waits for it. Its output is
// decoded as UTF-8 with U+FFFD in place of invalid bytes and CR / CR LF
// turned into LF.
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state, so any thread may run a step; an index run runs its
// steps one at a time on its own thread.
// Errors: as run() states; a program that cannot be started for another
// reason than a missing executable raises common::ProcessStartError.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

namespace detail {

// A finished external step: exit status and both output streams as text.
struct CompletedStep {
  int returncode = 0;
  std::string stdout_text{};
  std::string stderr_text{};
  bool operator==(const CompletedStep&) const = default;
};

struct StepOptions {
  // The child's working directory.
  std::filesystem::path cwd{};
  // The step's label; every error message of the step begins with it.
  std::string step{};
  // Variables laid over a copy of the process environment (empty: none). An
  // overridden PATH is also where the program is looked up.
  std::map<std::string, std::string> env{};
};

// Runs `cmd` (never through a shell) and waits for it. Raises
// MissingBinaryError "<step> failed: <cmd[0]> not found on PATH — run
// setup.sh" when the program is not found, IndexingError "<step> failed
// (<cmd joined by blanks>):\n<stdout>\n<stderr>" on a non-zero exit (a
// signal included), and common::OSError naming the directory when `cwd`
// does not exist.
CompletedStep run(const std::vector<std::string>& cmd, const StepOptions& options);

// The text of child output: UTF-8 with U+FFFD for invalid bytes, CR LF and
// lone CR turned into LF.
std::string decode_output(std::string_view bytes);

}  // namespace detail

}  // namespace trevik::tamberlo
