// Reading a child's output (through a common::make_pipe pipe) line by line.
#pragma once

#include <chrono>
#include <string>

#include "common/fd.hpp"

namespace trevik::test_support {

using common::make_pipe;
using common::Pipe;

// Reads `fd` up to the next line feed (not kept) or the end of the stream,
// and returns what came before it. Throws std::runtime_error when neither
// comes within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout);

}  // namespace trevik::test_support
