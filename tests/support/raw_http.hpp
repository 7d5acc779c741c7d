// A raw HTTP/1.1 client over one TCP connection to 127.0.0.1, for tests that
// need exact bytes on the wire: malformed requests, pipelining, keep-alive
// and connections the server closes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevik::test_support {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads one whole response (by Content-Length, or chunked); none when the server closed
  // the connection before one arrived or nothing came within the time-out.
  std::optional<RawResponse> read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same into `response`, whose body's memory is reused; false where
  // read_response gives none.
  bool read_response_into(RawResponse& response, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed the connection within the time-out (no
  // further bytes arrive).
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The connection's socket, for a caller that reads an answer itself.
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection: "METHOD target" with the given extra
// header lines (each "Name: value") and body; Host 127.0.0.1 unless a Host
// line is given, and a Content-Length for a non-empty body unless given.
std::string raw_request(const std::string& method, const std::string& target,
                        const std::vector<std::string>& header_lines = {}, const std::string& body = "");

}  // namespace trevik::test_support
