// The `trevik` program: runs the command and turns an error that escapes it
// into one "error: " line and exit status 1, never a crash.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tamberlo/cli.hpp"

int main(int argc, char** argv) {
  try {
    return trevik::tamberlo::main(std::vector<std::string>(argv + 1, argv + argc));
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
