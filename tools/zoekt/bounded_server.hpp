// The web server's HTTP layer: cpp-httplib's request parsing, routing and
// answers, over a connection loop of our own that bounds what one client can
// hold of the server.
//
//  - Each connection gets its own thread, up to MAX_CONNECTIONS at once. At
//    that limit a new connection takes the place of the oldest one that has
//    not sent a whole request head yet (closed at once), so that connections
//    that send nothing cannot keep requests out; when every connection has
//    sent one, the new one is answered 503 and closed at once, so slow
//    clients never queue other requests (/healthz among them) behind them.
//  - A request (line, headers and body) must arrive whole within
//    REQUEST_TIMEOUT of its first byte, else it is answered 408 and the
//    connection closes. A kept-alive connection idle for the library's
//    keep-alive time-out is closed.
//  - A declared body over MAX_BODY_BYTES is answered 413 without being read;
//    a chunked or undelimited body is cut off there and answered 413.
//  - Content-Length headers that differ, or one that is not a decimal number,
//    are answered 400.
//  - Pipelined requests are read from one buffer per connection and answered
//    in order.
//  - Every answer of status 400 or more closes the connection.
//  - An exception escaping a handler is answered 500 {"Error": "internal
//    error"} and its text goes to stderr only, never into a header.
//
// Ownership and lifetime: routes and limits are set up before
// listen_after_bind(), as with httplib::Server. Connection threads use the
// server only while it listens: stop() makes every open connection end within
// about 100 ms, and listen_after_bind() returns once they have.
//
// Threads: handlers run on connection threads, several at once. stop() may be
// called from any thread.
//
// Errors: none of its own; binding reports failure as httplib does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace trevik::zoekt {

inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{5000};
inline constexpr int MAX_CONNECTIONS = 128;

class ConnectionRegistry;

class BoundedServer : public httplib::Server {
 public:
  BoundedServer();

  // For a chunked content provider of an answer sent without a
  // Content-Encoding: writes `pieces`, one after another, as the next chunk
  // of the body. On a connection of a BoundedServer (the provider runs on
  // its thread) the chunk goes to the socket from where the pieces lie, in
  // one gathering write, without the copies the library's sink makes;
  // elsewhere it goes through `sink`. False when the connection failed: the
  // provider stops.
  static bool write_chunk(httplib::DataSink& sink, std::span<const std::string_view> pieces);

  // As httplib's, once bound, with a queue of pending connections as long as
  // MAX_CONNECTIONS instead of the library's 5: a burst of new connections is
  // accepted in turn instead of waiting for the kernel's retransmissions
  // (seconds) of the connections the short queue dropped.
  bool listen_after_bind();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::shared_ptr<ConnectionRegistry> registry_;
};

}  // namespace trevik::zoekt
