// The HTTP client through which the search back-ends talk to the zoekt web
// server: an interface with the few operations they use (POST a JSON body,
// GET, check a status, close) and its implementation over Boost.Beast, plain
// HTTP/1.1 only (the server is local; no TLS is linked in).
//
// Ownership: whoever makes a client owns it; closing it (or destroying it)
// drops its kept-alive connections, and a closed client refuses requests.
// Threads: one client may be used by several threads at once; each request
// takes a connection of its own from the client's small pool. A kept-alive
// connection that the server closed while it sat idle is dropped, not used.
// Errors: HttpError and its two kinds are the client's own errors — a
// transport failure (refused, reset, timed out, closed client) and a status
// outside 200-299 found by raise_for_status. Nothing else is raised.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace trevik::search {

// Any error of the HTTP client itself.
TREVIK_DEFINE_ERROR(HttpError, common::Error);
// The request did not get a complete answer (connection refused or reset,
// time-out, a URL the client cannot use, a closed client).
TREVIK_DEFINE_ERROR(HttpTransportError, HttpError);
// The answer's status is outside 200-299.
TREVIK_DEFINE_ERROR(HttpStatusError, HttpError);

struct HttpResponse {
  int status = 0;
  std::string reason{};  // the status line's reason phrase
  std::string body{};    // raw bytes
  std::string method{};  // of the request, for descriptions
  std::string url{};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // POSTs `body` with the JSON content type and no other header of the
  // caller's. Redirects are not followed; an answer of any size is read
  // whole. `timeout_seconds` bounds the connect, the sending and every wait
  // for more of the answer. Raises HttpTransportError, also for a URL other
  // than http://host[:port][/path].
  virtual HttpResponse post_json(const std::string& url, std::string_view body, double timeout_seconds) = 0;
  // GET of `url`, as post_json otherwise.
  virtual HttpResponse get(const std::string& url, double timeout_seconds) = 0;
  // Drops the connections; later requests raise HttpTransportError. Closing
  // twice is fine.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

// A client with default settings (keep-alive connections, no redirects).
std::unique_ptr<HttpClient> make_http_client();

// Raises HttpStatusError when the status is outside 200-299, with a
// description such as "Server error '500 Internal Server Error' for url
// 'http://127.0.0.1:6070/api/search'".
void raise_for_status(const HttpResponse& response);

}  // namespace trevik::search
