/*
 * Sends request bytes unchanged over a loopback TCP connection and parses the replies by hand.
 * raw_request composes the text and send writes it. Reading goes through fill, which appends to
 * buffer_, and read_response_into cuts one response at a time from its front. Bytes past that
 * response stay there, so replies to several requests sent together are read in order by repeated
 * calls.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace trevik::test_support {
namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Names match in any letter case, and the first of several equal names wins.
std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when the constructor throws, so the socket has to be closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// False means a time-out, a failed poll or the end of the stream; eof_ tells the last from the
// others. A receive error counts as the end too.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds timeout) {
  RawResponse response;
  if (!read_response_into(response, timeout)) return std::nullopt;
  return response;
}

// On false the response may already hold the status, headers and some decoded chunks;
// read_response discards such a partial result.
bool RawConnection::read_response_into(RawResponse& response, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t header_end;
  // The head may arrive in pieces. Nothing is removed from buffer_ until it is complete, so a
  // time-out here loses no bytes.
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  response.status = 0;
  response.headers.clear();
  response.body.clear();
  const std::string head = buffer_.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  buffer_.erase(0, header_end + 4);
  // An interim 100 reply has no body. Its head is already erased, so the next parse starts at the
  // following response, with the whole timeout again.
  if (response.status == 100) return read_response_into(response, timeout);
  if (response.header("Transfer-Encoding") == "chunked") {
    // "<hex size>\r\n<bytes>\r\n" pieces, ended by a zero size and a blank line.
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
      }
      const std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
      // For "5\r\nhello\r\n" size_end is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the data
      // starts at offset 3. The last chunk, "0\r\n\r\n", needs 5 and adds nothing to the body.
      while (buffer_.size() < size_end + 2 + size + 2) {
        if (!fill(deadline)) return false;
      }
      response.body.append(buffer_, size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) return true;
    }
  }
  // Without the header the length is 0 and the response ends at its blank line.
  const std::size_t length = std::stoul(response.header("Content-Length").value_or("0"));
  while (buffer_.size() < length) {
    if (!fill(deadline)) return false;
  }
  response.body.assign(buffer_, 0, length);
  buffer_.erase(0, length);
  return true;
}

// Data that arrives while waiting is kept in buffer_, so a later read_response can still return
// it.
bool RawConnection::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

std::string raw_request(const std::string& method, const std::string& target,
                        const std::vector<std::string>& header_lines, const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  bool has_length = false;
  for (const auto& line : header_lines) {
    has_host = has_host || lower(line).rfind("host:", 0) == 0;
    has_length = has_length || lower(line).rfind("content-length:", 0) == 0;
  }
  if (!has_host) out += "Host: 127.0.0.1\r\n";
  for (const auto& line : header_lines) out += line + "\r\n";
  // A Content-Length given by the caller is sent as it stands, even if it differs from the body's
  // size.
  if (!has_length && !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace trevik::test_support
