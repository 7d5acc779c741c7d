// The `trevik` program: runs the command with Ctrl-C turned into an orderly
// stop, and turns an error that escapes the command into one "error: " line
// and exit status 1, never a crash.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "cli/cli.hpp"
#ifdef TREVIK_WITH_DASHBOARD
#include "dashboard/dashboard.hpp"
#endif
#ifdef TREVIK_WITH_SEMANTIC
#include "semantic/stage.hpp"
#endif

int main(int argc, char** argv) {
  try {
    trevik::common::install_interrupt_handlers();
#ifdef TREVIK_WITH_SEMANTIC
    trevik::semantic::register_semantic_index();
#endif
#ifdef TREVIK_WITH_DASHBOARD
    trevik::cli::set_dashboard_serve([](std::optional<int> port, bool open_browser) {
      trevik::dashboard::serve(port, {.open_browser = open_browser});
    });
#endif
    return trevik::cli::main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const trevik::common::Interrupted& interrupted) {
    std::cout << std::flush;
    return interrupted.exit_status();
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cout << std::flush;
    std::cerr << "error: unexpected failure" << std::endl;
    return 1;
  }
}
