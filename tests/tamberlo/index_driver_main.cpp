// Test helper: one index run in a process of its own, so that a test can
// interrupt or kill it. Usage:
//   tamberlo_index_driver REPO [--slug S] [--root DIR] [--scip|--no-scip]
//                         [--language L] [--no-semantic] [--watch]
// Prints "indexed <slug>" and exits 0; an error prints "<type>: <message>"
// on stderr and exits 1 (3 for a held build lock); an interrupt exits with
// the signal's status (130 for SIGINT).
#include <cstring>
#include <iostream>
#include <string>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "jobs/build_lock.hpp"
#include "tamberlo/index_run.hpp"

int main(int argc, char** argv) {
  using namespace trevik;
  if (argc < 2) return 2;
  tamberlo::IndexOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--slug")
      options.slug = value();
    else if (arg == "--root")
      options.root = value();
    else if (arg == "--scip")
      options.scip = true;
    else if (arg == "--no-scip")
      options.scip = false;
    else if (arg == "--language")
      options.language = value();
    else if (arg == "--no-semantic")
      options.semantic = false;
    else if (arg == "--watch")
      options.watch = true;
    else
      return 2;
  }
  common::install_interrupt_handlers();
  try {
    const std::string slug = tamberlo::index_repo(argv[1], options);
    std::cout << "indexed " << slug << std::endl;
    return 0;
  } catch (const jobs::BuildLockHeld& e) {
    std::cerr << e.type_name() << ": " << e.what() << std::endl;
    return 3;
  } catch (const common::Error& e) {
    std::cerr << e.type_name() << ": " << e.what() << std::endl;
    return 1;
  } catch (const common::Interrupted& interrupted) {
    return interrupted.exit_status();
  }
}
