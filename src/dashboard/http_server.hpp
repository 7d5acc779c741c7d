// The dashboard's HTTP/1.1 server layer: a loopback listener with one thread
// per accepted connection, answering that connection's requests (keep-alive)
// one after another through the connection's own handler object.
//
// What it enforces before a request reaches a handler:
//  - request headers at most 8 KiB and bodies at most 1 MiB; a larger declared
//    body is answered 413 without being read, and the connection closes;
//  - a Content-Length that is not a non-negative decimal number is answered
//    400 {"error": "invalid Content-Length"} and the connection closes;
//  - a connection idle for 15 s between requests is closed, and a request
//    (headers and body) must arrive whole within 10 s of its first byte;
//  - at most 128 connections at once; when all are taken, a new one takes
//    the slot of a connection that waits idle for its next request (that one
//    is closed), and only when none is idle does it get 503 and is closed,
//    so connections that send nothing never keep a real request out;
//  - methods other than GET and POST get 501 and the connection closes;
//  - a request that does not parse gets 400 and the connection closes.
// Every answer carries the Server and Date headers ahead of the handler's own.
//
// Ownership and lifetime: the listening socket belongs to the HttpServer and
// is released by shutdown() or the destructor. Connection threads share the
// handler factory's products and a small shared state, never the HttpServer,
// so they may outlive it; shutdown() closes their sockets and waits up to 5 s
// for them to finish. A handler that throws common::Interrupted (the process
// is stopping) is answered 503 and its connection closed; any other escape
// is answered 500: nothing thrown ever leaves a connection thread.
//
// Threads: run() blocks on the caller's thread (the accept loop). stop() and
// shutdown() may be called from any thread. The handler factory is called on
// the accept thread; each handler it returns is used on one connection thread
// only.
//
// Errors: the constructor throws common::OSError when the port cannot be bound
// (for example when it is in use), before anything is accepted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevik::dashboard {

// One request as the handler sees it.
struct HttpRequest {
  std::string method;                                        // as sent: "GET" or "POST"
  std::string target;                                        // the raw request target
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // the raw body bytes (empty for a GET)

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One answer: status, the handler's headers in order, and the whole body.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after writing this answer
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;
using HttpHandlerFactory = std::function<HttpHandler()>;

struct HttpLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::milliseconds idle_timeout{15000};
  std::chrono::milliseconds request_timeout{10000};
  int max_connections = 128;
};

// A JSON body {"error": message} in the dashboard's JSON form, with its
// Content-Type and Content-Length headers.
HttpAnswer json_error_answer(int status, std::string_view message);

class HttpServer {
 public:
  // Binds 127.0.0.1:port (address reuse on; port 0 lets the kernel pick) and
  // listens.
  explicit HttpServer(int port, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  int port() const noexcept;

  // Accepts connections until stop() is called or, when watch_interrupt is
  // true, until SIGINT/SIGTERM arrives through the process's interrupt
  // facility. Each connection gets a handler from `factory` and a thread.
  void run(const HttpHandlerFactory& factory, bool watch_interrupt = false);

  // Ends run() (idempotent, any thread).
  void stop();

  // Stops accepting, closes the listening socket and every open connection,
  // and waits up to 5 s for the connection threads to end (a request in a
  // handler runs on; its answer is then dropped). True when every
  // connection thread ended, false when some still run.
  bool shutdown();

  // Connections currently open.
  int open_connections() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevik::dashboard
