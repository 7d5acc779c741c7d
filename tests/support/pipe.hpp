// A pipe that hands a child's output to the test, line by line.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.hpp"

namespace trevik::test_support {

struct Pipe {
  common::Fd read_end;
  common::Fd write_end;
};

// A new pipe; both ends are closed on exec, so only a child given the write
// end (as its stdout or stderr) writes to it.
Pipe make_pipe();

// Reads `fd` up to the next line feed (not kept) or the end of the stream,
// and returns what came before it. Throws std::runtime_error when neither
// comes within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout);

}  // namespace trevik::test_support
