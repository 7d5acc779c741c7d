// Test helper: takes the build lock of <slug> under the data root <root>,
// writes "locked\n" to stdout and keeps the lock until it is killed. When the
// lock is held elsewhere it writes the error's message and exits with 3.
#include <unistd.h>

#include <iostream>

#include "jobs/build_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lock_holder ROOT SLUG\n";
    return 2;
  }
  try {
    auto lock = trevik::jobs::build_lock(argv[2], {.root = argv[1]});
    std::cout << "locked" << std::endl;
    for (;;) ::pause();
  } catch (const trevik::jobs::BuildLockHeld& e) {
    std::cout << e.what() << std::endl;
    return 3;
  }
}
