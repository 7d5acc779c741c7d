// zoekt-webserver: serves the shards of one folder over HTTP on the address
// it is given (/healthz, POST /api/search, POST /api/list) until SIGTERM or
// SIGINT, after which it exits with status 0.
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "zoekt/api.hpp"
#include "zoekt/bounded_server.hpp"
#include "zoekt/flags.hpp"
#include "zoekt/heap.hpp"

using namespace trevik;

namespace {

struct Address {
  std::string host;
  int port = 0;
};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (every interface).
std::optional<Address> parse_listen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Address address;
  address.host = text.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  if (address.host.empty()) address.host = "0.0.0.0";
  std::string port = text.substr(colon + 1);
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || address.port < 0 ||
      address.port > 65535) {
    return std::nullopt;
  }
  return address;
}

// Why binding the address fails, found by trying it once more.
std::string bind_failure(const Address& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string reason = "cannot bind";
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    int fd = ::socket(item->ai_family, item->ai_socktype | SOCK_CLOEXEC, item->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, item->ai_addr, item->ai_addrlen) != 0) reason = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

void answer(httplib::Response& response, zoekt::ApiResponse api, const char* type) {
  response.status = api.status;
  if (!api.stream) {
    response.set_content(std::move(api.body), type);
    return;
  }
  // Written as it is made, in chunks; a client that goes away ends it. An
  // answer the library compresses (the client asked for an encoding) goes
  // through its sink, which compresses; any other straight to the socket.
  response.set_chunked_content_provider(
      type, [stream = std::move(api.stream), &response](std::size_t, httplib::DataSink& sink) {
        const bool encoded = response.has_header("Content-Encoding");
        if (!stream([&](std::span<const std::string_view> pieces) {
              if (!encoded) return zoekt::BoundedServer::write_chunk(sink, pieces);
              return std::all_of(pieces.begin(), pieces.end(), [&sink](std::string_view piece) {
                return piece.empty() || sink.write(piece.data(), piece.size());
              });
            }))
          return false;
        sink.done();
        return true;
      });
}

}  // namespace

int main(int argc, char** argv) {
  zoekt::Flags flags("zoekt-webserver", "[flags]");
  flags.add_index();
  flags.add_bool("rpc", false, "accepted; the JSON API is always served");
  flags.add_string("listen", ":6070", "address to listen on, HOST:PORT");
  std::optional<Address> address;
  try {
    if (!flags.parse(argc, argv).empty()) throw zoekt::FlagError("unexpected arguments");
    address = parse_listen(flags.get_string("listen"));
    if (!address) throw zoekt::FlagError("bad -listen address \"" + flags.get_string("listen") + "\"");
  } catch (const zoekt::FlagError& error) {
    return flags.usage_error(error.what());
  }

  zoekt::keep_freed_heap();

  // SIGTERM and SIGINT are taken by one thread that stops the server; every
  // other thread (the server's pool included) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  zoekt::ShardDirectory shards(flags.get_string("index"));
  zoekt::BoundedServer server;
  // Address reuse only: the library's default SO_REUSEPORT would let a second
  // server share a port that is already served instead of failing to bind.
  server.set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Status line, headers and body go out in separate writes: without this a
  // kept-alive client waits for its own delayed ACK on every answer (Go's
  // server, which the real zoekt uses, sets it too).
  server.set_tcp_nodelay(true);
  server.Get("/healthz", [&](const httplib::Request&, httplib::Response& response) {
    answer(response, zoekt::handle_health(shards), "text/plain");
  });
  server.Post("/api/search", [&](const httplib::Request& request, httplib::Response& response) {
    answer(response, zoekt::handle_search(request.body, shards), "application/json");
  });
  server.Post("/api/list", [&](const httplib::Request& request, httplib::Response& response) {
    answer(response, zoekt::handle_list(request.body, shards), "application/json");
  });

  int port = address->port;
  if (port == 0) {
    port = server.bind_to_any_port(address->host);
  } else if (!server.bind_to_port(address->host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "zoekt-webserver: cannot listen on " << flags.get_string("listen") << ": "
              << bind_failure(*address) << std::endl;
    return 1;
  }
  std::cerr << "zoekt-webserver: serving " << flags.get_string("index") << " on " << address->host << ":"
            << port << std::endl;

  std::atomic<bool> stopping{false};
  std::atomic<bool> listen_returned{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    stopping = true;
    // A signal that comes before the accept loop runs waits for it.
    while (!server.is_running() && !listen_returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
  });
  server.listen_after_bind();
  listen_returned = true;
  if (!stopping) {
    std::cerr << "zoekt-webserver: the server stopped unexpectedly" << std::endl;
    stopper.detach();
    std::_Exit(1);
  }
  stopper.join();
  return 0;
}
