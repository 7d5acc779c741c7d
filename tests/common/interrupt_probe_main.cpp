// Test helper: installs the interrupt handlers, then runs `sh -c SCRIPT`
// through the process runner on a worker thread while the main thread waits
// for it on a future, as an index run waits for its stages. Prints "interrupted <signal>" and exits with
// the signal's conventional status when interrupted, else "finished <code>".
#include <cstdio>
#include <future>

#include "common/interrupt.hpp"
#include "common/process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  trevik::common::install_interrupt_handlers();
  try {
    const auto result = std::async(std::launch::async, [script = argv[1]] {
                          return trevik::common::run_process({"sh", "-c", script}, {.capture_stdout = false});
                        }).get();
    std::printf("finished %d\n", result.returncode);
    return 0;
  } catch (const trevik::common::Interrupted& interrupted) {
    std::printf("interrupted %d\n", interrupted.signal_number);
    return interrupted.exit_status();
  }
}
