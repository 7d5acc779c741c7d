// A second process of the system for the lifecycle tests:
//   search_lifecycle_helper INDEX_DIR DATA_DIR PORT EXECUTABLE...
// runs ensure_running, prints the base URL on one line and leaves through
// exit() with the instance still alive, so only the process-wide exit hook
// can stop a server it started; with HOLD_SECONDS in the environment it
// first waits that long, as a process still using the server would. Prints
// "error: <message>" and exits 1 on failure. Its health time-out is long
// (30 s): these tests check which process ends up owning the server, not how
// fast a server starts beside other tests or under a sanitizer.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "search/lifecycle.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: search_lifecycle_helper INDEX_DIR DATA_DIR PORT EXECUTABLE...\n";
    return 2;
  }
  try {
    trevik::search::ZoektLifecycle lifecycle(argv[1], argv[2],
                                             {.port = std::stoll(argv[3]),
                                              .binary = std::vector<std::string>(argv + 4, argv + argc),
                                              .health_timeout_seconds = 30.0});
    std::cout << lifecycle.ensure_running() << std::endl;
    if (const char* hold = std::getenv("HOLD_SECONDS"))
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(hold)));
    std::exit(0);
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << std::endl;
    return 1;
  }
}
