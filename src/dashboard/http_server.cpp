#include "dashboard/http_server.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"

namespace trevik::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string wanted = common::lower(name);
  for (const auto& [key, value] : headers) {
    if (common::lower(key) == wanted) return value;
  }
  return std::nullopt;
}

HttpAnswer json_error_answer(int status, std::string_view message) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = common::write_json(common::JsonObject{{"error", std::string(message)}});
  answer.headers = {{"Content-Type", "application/json"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

namespace {

constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string serialize(const HttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
  out += "Server: trevik-dashboard\r\n";
  out += "Date: " + http_date() + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (answer.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

// One accepted connection: its own io_context, run only by its own thread.
// While it waits for the first byte of its next request it is idle, and a
// new connection that finds every slot taken may close it (evict it): the
// two sides take it out of the idle state with one exchange, so exactly one
// of them wins and a request that arrives is never cut off once started.
struct Connection {
  explicit Connection(std::shared_ptr<asio::io_context> context) : ioc(std::move(context)), stream(*ioc) {}
  std::shared_ptr<asio::io_context> ioc;
  beast::tcp_stream stream;
  std::atomic<bool> idle{false};
  std::atomic<bool> evicted{false};
  // The socket's descriptor, set before the connection is shared; it stays
  // open while the connection is in Shared::open.
  int fd = -1;

  // Whether bytes of a next request have arrived that its thread has not
  // yet looked at: such a connection is no longer idle.
  bool has_pending_bytes() const {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
  }

  // Leaves the idle state; false when an eviction took the connection first.
  bool claim() { return idle.exchange(false); }
};

// State shared by the server and its connection threads.
struct Shared {
  HttpLimits limits;
  common::Mutex mutex;
  std::condition_variable ended;
  std::set<std::shared_ptr<Connection>> open GUARDED_BY(mutex);
  // Evicted connections whose threads have not ended yet.
  int evicting GUARDED_BY(mutex) = 0;
  std::atomic<bool> shutting_down{false};

  // Whether a new connection may be served: a free slot, or one taken from
  // an idle connection, which is closed.
  bool admit() REQUIRES(mutex) {
    if (static_cast<int>(open.size()) - evicting < limits.max_connections) return true;
    for (const auto& conn : open) {
      if (conn->evicted || conn->has_pending_bytes() || !conn->claim()) continue;
      conn->evicted = true;
      ++evicting;
      // Weakly held, as in shutdown(): the connection's thread may end
      // before it runs this job.
      asio::post(*conn->ioc, [weak = std::weak_ptr<Connection>(conn)] {
        const auto alive = weak.lock();
        if (!alive) return;
        beast::error_code ignored;
        alive->stream.socket().cancel(ignored);
      });
      return true;
    }
    return false;
  }
  void erase(const std::shared_ptr<Connection>& conn) REQUIRES(mutex) {
    if (open.erase(conn) && conn->evicted) --evicting;
  }
};

// Runs one asynchronous operation on the connection's io_context to its end.
template <class Start>
beast::error_code run_op(asio::io_context& ioc, Start&& start) {
  beast::error_code result = asio::error::operation_aborted;
  bool done = false;
  start([&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  ioc.restart();
  ioc.run();
  return done ? result : beast::error_code(asio::error::operation_aborted);
}

// Waits until the socket has bytes to read, at most `timeout`.
bool wait_readable(asio::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(ioc, timeout);
  bool ready = false;
  socket.async_wait(tcp::socket::wait_read, [&](beast::error_code ec) {
    ready = !ec;
    timer.cancel();
  });
  timer.async_wait([&](beast::error_code ec) {
    if (!ec) {
      beast::error_code ignored;
      socket.cancel(ignored);
    }
  });
  ioc.restart();
  ioc.run();
  return ready;
}

bool write_all(Connection& conn, const std::string& bytes, std::chrono::milliseconds timeout) {
  conn.stream.expires_after(timeout);
  const auto ec = run_op(*conn.ioc, [&](auto handler) {
    asio::async_write(conn.stream, asio::buffer(bytes), std::move(handler));
  });
  return !ec;
}

bool is_content_length_error(const beast::error_code& ec) { return ec == http::error::bad_content_length; }

// The answer to a request that failed while its headers or body were read,
// or none when the connection just ends (closed, timed out).
std::optional<HttpAnswer> read_failure_answer(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == http::error::partial_message ||
      ec == asio::error::connection_reset) {
    return std::nullopt;
  }
  HttpAnswer answer;
  if (is_content_length_error(ec)) {
    answer = json_error_answer(400, "invalid Content-Length");
  } else if (ec == http::error::body_limit) {
    answer = json_error_answer(413, "request body too large");
  } else if (ec == http::error::header_limit) {
    answer = json_error_answer(431, "request headers too large");
  } else {
    answer = json_error_answer(400, "malformed request");
  }
  answer.close = true;
  return answer;
}

void serve_connection(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& conn,
                      const HttpHandler& handler) {
  const HttpLimits& limits = shared->limits;
  beast::flat_buffer buffer;
  while (!shared->shutting_down) {
    if (buffer.size() == 0) {
      conn->idle = true;
      const bool readable = wait_readable(*conn->ioc, conn->stream.socket(), limits.idle_timeout);
      if (!conn->claim() || !readable) break;
    }
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    header_parser.body_limit(limits.body_limit);
    conn->stream.expires_after(limits.request_timeout);
    beast::error_code ec = run_op(*conn->ioc, [&](auto done) {
      http::async_read_header(conn->stream, buffer, header_parser, std::move(done));
    });
    if (ec) {
      if (auto answer = read_failure_answer(ec)) write_all(*conn, serialize(*answer), limits.request_timeout);
      break;
    }
    const auto& head = header_parser.get();
    const auto verb = head.method();
    if (verb != http::verb::get && verb != http::verb::post) {
      auto answer =
          json_error_answer(501, "unsupported method " + common::repr(std::string(head.method_string())));
      answer.close = true;
      write_all(*conn, serialize(answer), limits.request_timeout);
      break;
    }
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const bool keep_alive = head.keep_alive();
    const auto expect = request.header("Expect");
    if (expect && common::lower(*expect) == "100-continue" && !header_parser.is_done()) {
      if (!write_all(*conn, "HTTP/1.1 100 Continue\r\n\r\n", limits.request_timeout)) break;
    }
    // The body is always consumed, so the next request on the connection
    // starts where this one ends; a GET's body is then ignored.
    http::request_parser<http::string_body> body_parser(std::move(header_parser));
    body_parser.body_limit(limits.body_limit);
    if (!body_parser.is_done()) {
      ec = run_op(*conn->ioc,
                  [&](auto done) { http::async_read(conn->stream, buffer, body_parser, std::move(done)); });
      if (ec) {
        if (auto answer = read_failure_answer(ec))
          write_all(*conn, serialize(*answer), limits.request_timeout);
        break;
      }
    }
    if (verb == http::verb::post) request.body = body_parser.release().body();

    HttpAnswer answer;
    try {
      answer = handler(request);
    } catch (const common::Interrupted&) {
      // The process is stopping: this request ends here, and so does the
      // connection; the interrupt itself is the accept loop's to act on.
      answer = json_error_answer(503, "the server is stopping");
      answer.close = true;
    } catch (const std::exception& e) {
      answer = json_error_answer(500, e.what());
    } catch (...) {
      answer = json_error_answer(500, "unexpected failure");
    }
    if (!write_all(*conn, serialize(answer), limits.request_timeout)) break;
    if (!keep_alive || answer.close) break;
  }
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpLimits limits) : acceptor(ioc), shared(std::make_shared<Shared>()) {
    shared->limits = limits;
  }
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
  int port = 0;
  std::unique_ptr<asio::posix::stream_descriptor> interrupt_watch;

  void accept_next(const HttpHandlerFactory& factory) {
    auto context = std::make_shared<asio::io_context>(1);
    acceptor.async_accept(*context, [this, context, &factory](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        accept_next(factory);
        return;
      }
      set_cloexec(socket.native_handle());
      start_connection(context, std::move(socket), factory);
      accept_next(factory);
    });
  }

  void start_connection(const std::shared_ptr<asio::io_context>& context, tcp::socket socket,
                        const HttpHandlerFactory& factory) {
    auto conn = std::make_shared<Connection>(context);
    conn->stream.socket() = std::move(socket);
    conn->fd = conn->stream.socket().native_handle();
    {
      common::MutexLock lock(shared->mutex);
      if (!shared->admit()) {
        // Beyond the cap: a short answer written without blocking, then close.
        auto answer = json_error_answer(503, "too many connections");
        answer.close = true;
        const std::string bytes = serialize(answer);
        beast::error_code ignored;
        conn->stream.socket().non_blocking(true, ignored);
        (void)::send(conn->stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
        return;
      }
      shared->open.insert(conn);
    }
    HttpHandler handler;
    try {
      handler = factory();
    } catch (...) {
      common::MutexLock lock(shared->mutex);
      shared->erase(conn);
      throw;
    }
    std::thread([shared = shared, conn, handler = std::move(handler)]() mutable {
      // Nothing escapes a connection thread (an escape would end the
      // process through std::terminate).
      try {
        serve_connection(shared, conn, handler);
      } catch (...) {
      }
      try {
        handler = nullptr;
      } catch (...) {
      }
      common::MutexLock lock(shared->mutex);
      shared->erase(conn);
      conn.reset();
      shared->ended.notify_all();
    }).detach();
  }
};

HttpServer::HttpServer(int port, HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  beast::error_code ec;
  auto fail = [&] {
    throw common::OSError(common::errno_message(ec.value(), "127.0.0.1:" + std::to_string(port)));
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) fail();
  set_cloexec(impl_->acceptor.native_handle());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) fail();
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail();
  impl_->port = impl_->acceptor.local_endpoint().port();
}

HttpServer::~HttpServer() { shutdown(); }

int HttpServer::port() const noexcept { return impl_->port; }

void HttpServer::run(const HttpHandlerFactory& factory, bool watch_interrupt) {
  if (!impl_->acceptor.is_open()) return;
  impl_->accept_next(factory);
  if (watch_interrupt && common::interrupt_fd() >= 0) {
    const int fd = ::fcntl(common::interrupt_fd(), F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) {
      impl_->interrupt_watch = std::make_unique<asio::posix::stream_descriptor>(impl_->ioc, fd);
      impl_->interrupt_watch->async_wait(asio::posix::stream_descriptor::wait_read,
                                         [this](beast::error_code ec) {
                                           if (!ec) stop();
                                         });
    }
    if (common::interrupt_requested()) stop();
  }
  impl_->ioc.run();
}

void HttpServer::stop() { impl_->ioc.stop(); }

bool HttpServer::shutdown() {
  beast::error_code ignored;
  impl_->ioc.stop();
  impl_->acceptor.close(ignored);
  impl_->interrupt_watch.reset();
  auto& shared = *impl_->shared;
  common::UniqueLock lock(shared.mutex);
  shared.shutting_down = true;
  for (const auto& conn : shared.open) {
    // A weak reference: the job waits in the connection's own io_context, so
    // a strong one would keep the connection alive when its thread never
    // runs that context again.
    asio::post(*conn->ioc, [weak = std::weak_ptr<Connection>(conn)] {
      const auto alive = weak.lock();
      if (!alive) return;
      beast::error_code ignored_inner;
      alive->stream.socket().cancel(ignored_inner);
      alive->stream.socket().close(ignored_inner);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_WAIT;
  while (!shared.open.empty()) {
    if (shared.ended.wait_until(lock.native(), deadline) == std::cv_status::timeout)
      return shared.open.empty();
  }
  return true;
}

int HttpServer::open_connections() const noexcept {
  common::MutexLock lock(impl_->shared->mutex);
  return static_cast<int>(impl_->shared->open.size()) - impl_->shared->evicting;
}

}  // namespace trevik::dashboard
