/*
 * Sends blocking HTTP requests and reuses connections between them. A request parses its URL,
 * takes an idle connection for that origin or opens a new one, writes, reads until the answer is
 * complete, and hands the connection back if the server will keep it open. The mutex guards only
 * the idle pool and the closed flag; connecting, writing and reading happen without it, so
 * requests on several threads overlap. A transport failure throws and destroys the connection with
 * it, while an error status is an ordinary response until `raise_for_status` is applied.
 */
#include "search/http_client.hpp"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cctype>
#include <limits>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/thread_annotations.hpp"

namespace trevik::search {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Idle connections kept per server; more concurrent requests open more and
// close the surplus when they finish.
constexpr std::size_t IDLE_PER_SERVER = 4;
// A status line and headers longer than this are refused as a bad answer.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

struct Target {
  std::string origin;  // http://host[:port], the pool's key
  std::string host;    // without brackets for an IPv6 address
  std::string port;
  std::string host_header;
  std::string path;  // from the first "/" after the host, "/" when none
};

// Splits an http URL; none for another scheme or a URL without a host.
std::optional<Target> parse_url(const std::string& url) {
  // Stays 0 when the URL names no scheme, so localhost:8080/x is accepted and treated as http.
  std::size_t host_start = 0;
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string::npos) {
    std::string scheme = url.substr(0, scheme_end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http") return std::nullopt;
    host_start = scheme_end + 3;
  }
  // Without a path the search gives npos; clamping it to the size makes the `substr` below yield
  // an empty path.
  const std::size_t path_start = std::min(url.find_first_of("/?#", host_start), url.size());
  Target target;
  target.host_header = url.substr(host_start, path_start - host_start);
  target.origin = "http://" + target.host_header;
  target.path = url.substr(path_start);
  // A query directly after the host still needs a leading slash: ?q=1 becomes /?q=1.
  if (target.path.empty() || target.path.front() != '/') target.path.insert(target.path.begin(), '/');
  const std::string& authority = target.host_header;
  std::size_t port_colon = std::string::npos;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // [::1]:8080 gives host ::1, `port_colon` 5 and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.find(':');
    target.host = authority.substr(0, port_colon);
  }
  target.port = port_colon == std::string::npos ? "80" : authority.substr(port_colon + 1);
  // The order matters: `std::stoi` runs only on one to five digits, so it can neither throw nor
  // overflow, and the last test then refuses values such as 70000.
  if (target.host.empty() || target.port.empty() ||
      target.port.find_first_not_of("0123456789") != std::string::npos || target.port.size() > 5 ||
      std::stoi(target.port) > 65535)
    return std::nullopt;
  return target;
}

std::chrono::steady_clock::duration bound_of(double seconds) {
  // Written as a negation so that NaN also becomes 0.
  if (!(seconds > 0)) seconds = 0;
  // The cap keeps the conversion within range: 1e9 seconds are 1e18 nanoseconds, and a signed
  // 64-bit count ends near 9.2e18.
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// One kept-alive connection: its own event loop, so a request runs on the
// calling thread and each wait is bounded by the stream's timer.
struct Connection {
  // Must be declared before `stream`, which is built on it and has to be destroyed first.
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;

  // Starts `operation` with a completion handler, runs it to its end within
  // `bound`, and gives its error (beast::error::timeout when the bound passed).
  template <class Operation>
  beast::error_code run(std::chrono::steady_clock::duration bound, Operation&& operation) {
    beast::error_code result = asio::error::would_block;
    // The timer covers operations started after this call, so it has to be set before `operation`
    // runs.
    stream.expires_after(bound);
    // The trailing pack swallows what differs between operations, such as a byte count or the
    // connected endpoint. Capturing `result` by reference works because `io.run()` returns only
    // after the handler has run.
    operation([&result](beast::error_code ec, auto&&...) { result = ec; });
    // An event loop that ran out of work stays stopped; without the restart a second `run` would
    // return at once and report would_block.
    io.restart();
    io.run();
    return result;
  }

  // False when the server closed the connection (or sent bytes nobody asked
  // for) while it sat idle.
  bool still_usable() {
    if (!stream.socket().is_open()) return false;
    // A zero timeout makes this a check, not a wait. A close by the peer makes the socket readable
    // just as data does, and a poll error also counts as unusable.
    pollfd fd{.fd = stream.socket().native_handle(), .events = POLLIN, .revents = 0};
    return ::poll(&fd, 1, 0) == 0;
  }
};

class PooledHttpClient final : public HttpClient {
 public:
  ~PooledHttpClient() override { close(); }

  HttpResponse post_json(const std::string& url, std::string_view body, double timeout_seconds) override {
    return send(http::verb::post, url, body, timeout_seconds);
  }
  HttpResponse get(const std::string& url, double timeout_seconds) override {
    return send(http::verb::get, url, {}, timeout_seconds);
  }

  void close() override {
    // Declared before the guard and so destroyed after it: the sockets close once the mutex is
    // free.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> dropped;
    common::MutexLock guard(mutex_);
    // Nothing resets this flag. Requests already holding a connection run on, later ones fail in
    // `take`, and `give_back` drops what returns.
    closed_ = true;
    dropped.swap(idle_);
  }
  bool closed() const override {
    common::MutexLock guard(mutex_);
    return closed_;
  }

 private:
  HttpResponse send(http::verb method, const std::string& url, std::string_view body,
                    double timeout_seconds) {
    const std::string method_text(http::to_string(method));
    // Builds the exception without throwing it; each caller writes the `throw`.
    auto fail = [&](const std::string& why) {
      return HttpTransportError(method_text + " " + url + ": " + why);
    };
    const std::optional<Target> target = parse_url(url);
    if (!target) throw fail("not an http URL the client can use");
    // Applies to each step, not to the request as a whole: with 2 seconds, connecting, writing and
    // every read may each take up to 2.
    const auto bound = bound_of(timeout_seconds);
    std::unique_ptr<Connection> connection = take(target->origin, fail);
    if (!connection) connection = connect(*target, bound, fail);

    // 11 stands for HTTP/1.1, where a connection persists unless a header says otherwise.
    http::request<http::string_body> request{method, target->path, 11};
    request.set(http::field::host, target->host_header);
    request.set(http::field::accept, "*/*");
    request.set(http::field::user_agent, "trevik");
    if (method == http::verb::post) {
      request.set(http::field::content_type, "application/json");
      request.body().assign(body.data(), body.size());
    }
    // Derives the length header from the body, so it has to follow the assignment above.
    request.prepare_payload();
    if (connection->run(
            bound, [&](auto handler) { http::async_write(connection->stream, request, std::move(handler)); }))
      throw fail("cannot send the request (connection reset or timed out)");

    http::response_parser<http::string_body> parser;
    // No limit on the body (Boost 1.74 mishandles `boost::none` here).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(HEADER_LIMIT);
    while (!parser.is_done()) {
      // Each wait for more of the answer has the whole bound.
      const beast::error_code ec = connection->run(bound, [&](auto handler) {
        http::async_read_some(connection->stream, connection->buffer, parser, std::move(handler));
      });
      if (ec) throw fail("no complete response (connection reset or timed out)");
    }
    http::response<http::string_body> answer = parser.release();
    HttpResponse response{.status = static_cast<int>(answer.result_int()),
                          .reason = std::string(answer.reason()),
                          .body = std::move(answer.body()),
                          .method = method_text,
                          .url = url};
    // Decided from version and headers, so the body moved out above does not matter, nor does an
    // error status. A connection that is not given back closes on return.
    if (answer.keep_alive()) give_back(target->origin, std::move(connection));
    return response;
  }

  template <class Fail>
  std::unique_ptr<Connection> take(const std::string& origin, Fail& fail) {
    std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
    common::MutexLock guard(mutex_);
    if (closed_) throw fail("the client is closed");
    auto& idle = idle_[origin];
    // Takes the most recently returned connection first and discards dead ones on the way; null
    // tells `send` to connect anew.
    while (!idle.empty()) {
      auto connection = std::move(idle.back());
      idle.pop_back();
      if (connection->still_usable()) return connection;
      stale.push_back(std::move(connection));
    }
    return nullptr;
  }

  template <class Fail>
  static std::unique_ptr<Connection> connect(const Target& target, std::chrono::steady_clock::duration bound,
                                             Fail& fail) {
    auto connection = std::make_unique<Connection>();
    tcp::resolver resolver(connection->io);
    beast::error_code ec;
    // The port is already known to be digits, so no service name needs looking up.
    const auto endpoints = resolver.resolve(target.host, target.port, tcp::resolver::numeric_service, ec);
    if (ec) throw fail("cannot connect (connection refused or unreachable)");
    ec = connection->run(
        bound, [&](auto handler) { connection->stream.async_connect(endpoints, std::move(handler)); });
    // A timeout is an error too, so it must be tested first to get its own message.
    if (ec == beast::error::timeout) throw fail("timed out while connecting");
    if (ec) throw fail("cannot connect (connection refused or unreachable)");
    // Small requests and answers go out at once rather than waiting on
    // the peer's delayed acknowledgement.
    connection->stream.socket().set_option(tcp::no_delay(true), ec);
    return connection;
  }

  void give_back(const std::string& origin, std::unique_ptr<Connection> connection) {
    common::MutexLock guard(mutex_);
    if (closed_) return;  // closed while the request ran: the connection just goes
    auto& idle = idle_[origin];
    // With four already idle, a fifth is dropped. The parameter outlives `guard`, so its socket
    // closes after the lock is released.
    if (idle.size() < IDLE_PER_SERVER) idle.push_back(std::move(connection));
  }

  mutable common::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_ GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<PooledHttpClient>(); }

void raise_for_status(const HttpResponse& response) {
  if (response.status >= 200 && response.status <= 299) return;
  // Each arm relies on the ones before it: 200 to 299 has returned, so "below 400" means 300 to
  // 399 here. Status 404 with reason Not Found reads "Client error '404 Not Found'", and without a
  // reason just '404'.
  const char* kind = response.status < 200   ? "Informational response"
                     : response.status < 400 ? "Redirect response"
                     : response.status < 500 ? "Client error"
                     : response.status < 600 ? "Server error"
                                             : "Invalid status code";
  std::string status = std::to_string(response.status);
  if (!response.reason.empty()) status += " " + response.reason;
  throw HttpStatusError(std::string(kind) + " '" + status + "' for url '" + response.url + "'");
}

}  // namespace trevik::search
