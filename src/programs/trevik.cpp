// The `trevik` program: runs the command with Ctrl-C turned into an orderly
// stop (said on stderr; then the process dies by the signal), and turns an
// error that escapes the command into one "error: " line and exit status 1,
// never a crash.
#include <string.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/interrupt.hpp"
#include "cli/cli.hpp"
#ifdef TREVIK_WITH_DASHBOARD
#include "dashboard/dashboard.hpp"
#endif
#ifdef TREVIK_WITH_SEMANTIC
#include "semantic/stage.hpp"
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The C library's heap keeps to its starting thresholds: by default, once
  // a large block is freed it serves blocks up to that size from the heaps,
  // and leaves up to twice that free in each heap untrimmed, so that the
  // heaps of an index run's workers held tens of MiB freed. Fixed, a block
  // from 128 KiB on is mapped for itself and a heap gives its free top back.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // And it keeps four heaps, not one per thread: an index run's threads
  // (the parse workers, the capture's and validation's, SQLite's) each grew
  // a heap of their own to its own peak, whose freed blocks no other thread
  // could take, some 30 MiB held free on a 15,000-file tree. Four heaps
  // share that freed memory with little waiting on their locks (the
  // workers' trees come from arenas of their own, not from the heap).
  ::mallopt(M_ARENA_MAX, 4);
#endif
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
    // Said, since a SIGTERM from another program leaves no other trace in a
    // log; then the process dies by the signal, as its caller expects.
    std::cout << std::flush;
    const char* name = ::sigabbrev_np(interrupted.signal_number);
    std::cerr << "error: stopped by "
              << (name ? "SIG" + std::string(name) : "signal " + std::to_string(interrupted.signal_number))
              << " before the command finished" << std::endl;
    trevik::common::exit_by_signal(interrupted.signal_number);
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
