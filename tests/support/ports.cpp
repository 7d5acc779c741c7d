#include "support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/fd.hpp"

namespace trevik::test_support {

namespace {

// Binds a socket of 127.0.0.1 to `port` (0: one the kernel picks) and
// answers the port it got, or 0 when it is taken.
int bind_loopback(int port) {
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("cannot pick a port of 127.0.0.1");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The first port of the range the kernel draws local ports from, for
// outgoing connections and for bind to port 0.
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low)) return 32768;
  return low;
}

}  // namespace

int unused_port() {
  // A port below the ephemeral range: no outgoing connection of another
  // process takes it between this check and the server's bind, as one of the
  // ephemeral range can be.
  constexpr int LOWEST = 10000;
  const int below = first_ephemeral_port();
  if (below - LOWEST >= 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(LOWEST, below - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (const int bound = bind_loopback(port(pick)); bound != 0) return bound;
    }
  }
  if (const int bound = bind_loopback(0); bound != 0) return bound;
  throw std::runtime_error("cannot pick a port of 127.0.0.1");
}

}  // namespace trevik::test_support
