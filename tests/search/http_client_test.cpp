// The HTTP client against servers that do what a kept-alive zoekt web server
// may do: answer big, close an idle connection, go silent.
#include "search/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "canned_server.hpp"

namespace trevik::search {
namespace {

using ::testing::HasSubstr;

// A listening socket of 127.0.0.1 on a port the kernel picked.
struct Listener {
  // The zeroed address asks for port 0, which lets the kernel choose. getsockname then overwrites
  // the same struct with the chosen port, so it has to run after bind and before sin_port is read.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int fd = -1;
  int port = 0;
};

// Answers each connection's first request with "ok <n>" and then closes the
// connection without saying so in the answer, as a server does when it
// drops an idle kept-alive connection.
class OneAnswerPerConnection {
 public:
  OneAnswerPerConnection() {
    thread_ = std::thread([this] {
      for (int n = 1;; ++n) {
        const int connection = ::accept(listener_.fd, nullptr, nullptr);
        // The destructor's own connection comes through accept like a client's, so stopping_ is
        // tested after accept returns and that connection is closed unanswered.
        if (connection < 0 || stopping_) {
          if (connection >= 0) ::close(connection);
          return;
        }
        std::string request;
        char chunk[4096];
        // Reads up to the blank line that ends the headers, since one read may return just part of
        // them. End of stream or an error also ends the loop.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::read(connection, chunk, sizeof chunk);
          if (got <= 0) break;
          request.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string body = "ok " + std::to_string(n);
        // The length lets the client see a complete answer without waiting for the close: "ok 1"
        // gives Content-Length: 4.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::write(connection, answer.data(), answer.size()) < 0) {
          // the client went away; the next connection is served all the same
        }
        ::close(connection);
        // Set after close(), so once wait_closed(n) returns, connection n is already closed on
        // this side.
        closed_ = n;
      }
    });
  }
  // The thread may be blocked in accept, so a throwaway connection wakes it. stopping_ is set
  // first; otherwise the loop could take that connection for a client and wait for a request that
  // never comes.
  ~OneAnswerPerConnection() {
    stopping_ = true;
    const int wake = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener_.port));
    ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
    thread_.join();
    ::close(wake);
  }
  std::string url() const { return listener_.url("/x"); }
  void wait_closed(int n) const {
    while (closed_ < n) std::this_thread::yield();
  }

 private:
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_{0};
  // Declared last, so the listener and both atomics that the thread uses are already initialised
  // when it starts.
  std::thread thread_;
};

// The number in the answer counts connections, so "ok 2" and "ok 3" prove that a new connection
// was opened each time. A GET and a POST each follow a closed connection.
TEST(HttpClient, AConnectionTheServerClosedWhileIdleIsNotReused) {
  OneAnswerPerConnection server;
  auto client = make_http_client();
  EXPECT_EQ(client->get(server.url(), 5).body, "ok 1");
  // Without this wait the next request could be sent before the server has closed, and the test
  // would depend on timing.
  server.wait_closed(1);
  EXPECT_EQ(client->post_json(server.url(), "{}", 5).body, "ok 2");
  server.wait_closed(2);
  EXPECT_EQ(client->get(server.url(), 5).body, "ok 3");
}

TEST(HttpClient, AnswersOfAnySizeArriveWhole) {
  search_test::CannedServer server;
  auto client = make_http_client();
  // An empty body, a single byte, and 9 MiB (9 << 20 = 9437184 bytes), which is too much to arrive
  // in one read of a usual socket buffer.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{9} << 20}) {
    std::string body(size, 'x');
    // The last byte differs from the rest, so a lost or misplaced end shows in the comparison and
    // not just in the length.
    if (size > 0) body.back() = 'y';
    server.answer(404, body, "text/plain");
    const HttpResponse response = client->post_json(server.url() + "/api/search?x=1", "{\"Q\": 1}", 30);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.reason, "Not Found");
    EXPECT_EQ(response.body, body) << size;
    EXPECT_EQ(response.method, "POST");
    EXPECT_EQ(response.url, server.url() + "/api/search?x=1");
    EXPECT_EQ(server.last_path(), "/api/search");
    EXPECT_EQ(server.last_body(), "{\"Q\": 1}");
  }
  // The canned status is still the 404 of the last round. The client returns such a response
  // normally; raise_for_status is what turns it into an exception.
  EXPECT_THROW(raise_for_status(client->get(server.url(), 5)), HttpStatusError);
}

TEST(HttpClient, ASilentServerEndsTheRequestAtTheBound) {
  Listener silent;  // connections wait in the backlog, never answered
  auto client = make_http_client();
  try {
    // The kernel completes the handshake for the backlog, so connecting succeeds and the 0.2 s
    // bound has to end the wait for an answer.
    client->post_json(silent.url("/api/search"), "{}", 0.2);
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(std::string(error.what()),
              "POST " + silent.url("/api/search") + ": no complete response (connection reset or timed out)");
  }
}

TEST(HttpClient, RefusesWhatItCannotSend) {
  auto client = make_http_client();
  // One URL for each reason to refuse: a scheme with TLS, no host, a port above 65535, and a
  // scheme that is not HTTP.
  for (const std::string url : {"https://127.0.0.1:1/x", "http://", "http://127.0.0.1:99999/", "ftp://h/"}) {
    try {
      client->get(url, 1);
      ADD_FAILURE() << url;
    } catch (const HttpTransportError& error) {
      EXPECT_EQ(std::string(error.what()), "GET " + url + ": not an http URL the client can use");
    }
  }
  client->close();
  EXPECT_TRUE(client->closed());
  // This URL is well formed, so the error can come from the closed state and not from the URL
  // check above.
  EXPECT_THAT([&] { client->get("http://127.0.0.1:1/", 1); },
              ::testing::ThrowsMessage<HttpTransportError>(HasSubstr("the client is closed")));
}

}  // namespace
}  // namespace trevik::search
