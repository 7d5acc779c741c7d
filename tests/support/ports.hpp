// Ports for tests that must name one before a server starts.
#pragma once

namespace trevik::test_support {

// A port of 127.0.0.1 on which nothing listens now (it was bound once and
// closed), below the range the kernel draws outgoing connections' ports
// from where that range leaves room. Throws std::runtime_error.
int unused_port();

}  // namespace trevik::test_support
