#include "zoekt/bounded_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_annotations.hpp"

namespace trevik::zoekt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Room for the request line, the headers and chunk framing on top of the body.
constexpr std::size_t HEAD_BYTES = 64 * 1024;
// Longest wait before a blocked read or write looks whether the server stops.
constexpr milliseconds POLL_SLICE{100};
// How long a connection closed after an error answer is still drained, so
// that the client reads the answer rather than a reset.
constexpr milliseconds LINGER{1000};
constexpr std::size_t RECEIVE_BYTES = 16 * 1024;
// How long a new connection waits for the slot of a connection it evicted.
constexpr milliseconds EVICTION_WAIT{1000};

const char* const REFUSED_ANSWER =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 32\r\nConnection: close\r\n\r\n{\"Error\":\"too many connections\"}";

std::string error_body(const std::string& message) {
  // Only fixed ASCII messages come here: no escaping needed.
  return "{\"Error\":\"" + message + "\"}";
}

// One accepted connection as the library's Stream: reads go through one
// buffer that outlives each request (so pipelined requests are kept), are
// counted against the request's byte budget and end at its deadline.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, const std::atomic<socket_t>& listening, milliseconds read_timeout,
             milliseconds write_timeout)
      : sock_(sock), listening_(listening), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return start_ < buffer_.size() || wait(POLLIN, Clock::now() + read_timeout_);
  }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (consumed_ >= budget_) {
      over_budget_ = true;
      return -1;
    }
    if (start_ == buffer_.size()) {
      ssize_t got = receive();
      if (got <= 0) return got;
    }
    std::size_t n = std::min({size, buffer_.size() - start_, budget_ - consumed_});
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!wait(POLLOUT, Clock::now() + write_timeout_)) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  // Sends `pieces` (together not empty) framed as one chunk of a chunked
  // body, from where they lie; false when the connection fails or stays
  // unwritable for the write time-out.
  bool write_chunk(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    char head[24];
    const int head_size = std::snprintf(head, sizeof head, "%zx\r\n", size);
    char tail[] = "\r\n";
    std::vector<iovec> parts;
    parts.reserve(pieces.size() + 2);
    parts.push_back({head, static_cast<std::size_t>(head_size)});
    for (const std::string_view piece : pieces) {
      if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    parts.push_back({tail, 2});
    iovec* next = parts.data();
    std::size_t left = parts.size();
    while (left > 0) {
      // Sent at once while the socket takes it; waited for (as wait() does,
      // within the write time-out) only when it is full.
      if (listening_.load() == INVALID_SOCKET) return false;
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = std::min<std::size_t>(left, IOV_MAX);
      const ssize_t sent = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, Clock::now() + write_timeout_)) continue;
        return false;
      }
      auto done = static_cast<std::size_t>(sent);
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits up to `idle` for the next request's first byte; false when none
  // comes, the peer closed or the server stops.
  bool wait_for_request(milliseconds idle) const {
    return start_ < buffer_.size() || wait(POLLIN, Clock::now() + idle);
  }

  void begin_request() {
    deadline_ = Clock::now() + REQUEST_TIMEOUT;
    consumed_ = 0;
    budget_ = HEAD_BYTES + MAX_BODY_BYTES;
    timed_out_ = over_budget_ = false;
  }

  bool timed_out() const { return timed_out_; }
  bool over_budget() const { return over_budget_; }
  // Whether a whole request head has arrived on this connection yet.
  void mark_requested() { requested_ = true; }
  bool requested() const { return requested_; }
  // Ends the connection from another thread: its reads and waits return at
  // once. Only while it is registered (its socket is still open).
  void evict() { ::shutdown(sock_, SHUT_RDWR); }
  void close_after_answer() { closing_ = true; }
  bool closing() const { return closing_; }

  // Answers 503 without reading anything.
  void refuse() { ::send(sock_, REFUSED_ANSWER, std::strlen(REFUSED_ANSWER), MSG_NOSIGNAL | MSG_DONTWAIT); }

  void close() {
    if (closing_) {
      // The client may still be sending the request that was refused: read
      // and drop it for a moment, so that the close sends no reset that
      // would destroy the answer before the client reads it.
      ::shutdown(sock_, SHUT_WR);
      auto until = Clock::now() + LINGER;
      char sink[RECEIVE_BYTES];
      while (wait(POLLIN, until) && ::recv(sock_, sink, sizeof sink, 0) > 0) {
      }
    }
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }

 private:
  // Refills the buffer; 0 at end of input, -1 on error, time-out or stop.
  ssize_t receive() {
    auto until = std::min(deadline_, Clock::now() + read_timeout_);
    if (!wait(POLLIN, until)) {
      if (Clock::now() >= deadline_) timed_out_ = true;
      return -1;
    }
    buffer_.resize(RECEIVE_BYTES);
    start_ = 0;
    ssize_t got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got;
  }

  // Polls for `events` in short slices until `until`; false at the time
  // limit or when the server stops listening.
  bool wait(short events, Clock::time_point until) const {
    while (listening_.load() != INVALID_SOCKET) {
      auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd item{sock_, events, 0};
      int ready = ::poll(&item, 1, static_cast<int>(std::min(left, POLL_SLICE).count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  template <class Name>
  void address(Name name, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (name(sock_, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  socket_t sock_;
  const std::atomic<socket_t>& listening_;
  milliseconds read_timeout_;
  milliseconds write_timeout_;
  std::string buffer_;
  std::size_t start_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::size_t consumed_ = 0;
  std::size_t budget_ = 0;
  bool timed_out_ = false;
  bool over_budget_ = false;
  bool closing_ = false;
  std::atomic<bool> requested_{false};
};

}  // namespace

// The open connections, oldest first, so that a new connection may take the
// place of one that has not sent a whole request yet.
class ConnectionRegistry {
 public:
  void add(Connection* connection) {
    common::MutexLock lock(mutex_);
    open_.push_back(connection);
  }
  // Before the connection's socket is closed.
  void remove(Connection* connection) {
    common::MutexLock lock(mutex_);
    std::erase(open_, connection);
  }
  // Ends the oldest connection without a whole request; false when every
  // open connection has sent one.
  bool evict_one_without_request() {
    common::MutexLock lock(mutex_);
    auto found = std::find_if(open_.begin(), open_.end(), [](Connection* c) { return !c->requested(); });
    if (found == open_.end()) return false;
    (*found)->evict();
    open_.erase(found);
    return true;
  }

 private:
  common::Mutex mutex_;
  std::vector<Connection*> open_ GUARDED_BY(mutex_);
};

namespace {

// The connection the current thread serves, for the server's handlers.
thread_local Connection* t_current = nullptr;
// Set while the accept thread runs a connection it found no thread for.
thread_local bool t_refusing = false;

// One thread per connection, at most `limit` at once. A connection beyond
// that runs on the accept thread, where it is refused at once.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads(int limit, std::shared_ptr<ConnectionRegistry> registry)
      : state_(std::make_shared<State>(limit)), registry_(std::move(registry)) {}

  void enqueue(std::function<void()> fn) override {
    // At the limit, a connection that has sent no whole request yet makes
    // room for the new one.
    bool started = state_->try_start();
    if (!started && registry_->evict_one_without_request()) started = state_->wait_to_start(EVICTION_WAIT);
    if (started) {
      try {
        std::thread([state = state_, fn] {
          fn();
          state->finish();
        }).detach();
        return;
      } catch (const std::system_error&) {
        state_->finish();
      }
    }
    t_refusing = true;
    fn();
    t_refusing = false;
  }

  void shutdown() override { state_->wait_idle(); }

 private:
  // Shared with the threads, so that the last one may finish after the
  // queue is gone.
  struct State {
    explicit State(int limit_in) : limit(limit_in) {}

    common::Mutex mutex;
    std::condition_variable changed;  // a connection thread ended
    int running GUARDED_BY(mutex) = 0;
    const int limit;

    bool try_start() {
      common::MutexLock lock(mutex);
      if (running >= limit) return false;
      ++running;
      return true;
    }
    bool wait_to_start(milliseconds patience) {
      common::UniqueLock lock(mutex);
      const auto until = Clock::now() + patience;
      while (running >= limit) {
        if (changed.wait_until(lock.native(), until) == std::cv_status::timeout) break;
      }
      if (running >= limit) return false;
      ++running;
      return true;
    }
    void finish() {
      common::MutexLock lock(mutex);
      --running;
      changed.notify_all();
    }
    void wait_idle() {
      common::UniqueLock lock(mutex);
      while (running != 0) changed.wait(lock.native());
    }
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<ConnectionRegistry> registry_;
};

// 400 when Content-Length headers differ or one is no decimal number, 413
// when the declared body is over the limit, else 0.
int framing_status(const httplib::Request& request) {
  auto [first, last] = request.headers.equal_range("Content-Length");
  std::optional<std::uint64_t> declared;
  for (auto it = first; it != last; ++it) {
    const std::string& text = it->second;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 400;
    if (declared && *declared != value) return 400;
    declared = value;
  }
  return declared && *declared > MAX_BODY_BYTES ? 413 : 0;
}

// The library marks an answer "Connection: close" when its request asks for
// that. The request handed to a handler is the library's own local object,
// not a const one, so it may be changed.
void close_request(const httplib::Request& request) {
  auto& headers = const_cast<httplib::Request&>(request).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

}  // namespace

BoundedServer::BoundedServer() : registry_(std::make_shared<ConnectionRegistry>()) {
  set_payload_max_length(MAX_BODY_BYTES);
  // Pipelined requests are all answered, up to this many per connection.
  set_keep_alive_max_count(100);
  new_task_queue = [registry = registry_] { return new ConnectionThreads(MAX_CONNECTIONS, registry); };

  // Runs once the headers are in, before any of the body is read.
  set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (Connection* connection = t_current) connection->mark_requested();
    int status = framing_status(request);
    if (status == 0) return HandlerResponse::Unhandled;
    response.status = status;
    response.set_content(error_body(status == 413 ? "request body too large" : "invalid Content-Length"),
                         "application/json");
    return HandlerResponse::Handled;
  });

  // Every answer of 400 or more, the library's own included, ends the
  // connection: after a framing error the rest of the input cannot be
  // trusted to start a request.
  set_error_handler(HandlerWithResponse([](const httplib::Request& request, httplib::Response& response) {
    if (Connection* connection = t_current) {
      connection->close_after_answer();
      // A request cut off by its deadline or its byte budget fails the
      // library's reading as a bad request: say which.
      if (connection->timed_out() || connection->over_budget()) {
        bool late = connection->timed_out();
        response.status = late ? 408 : 413;
        response.set_content(error_body(late ? "request not received in time" : "request body too large"),
                             "application/json");
        close_request(request);
        return HandlerResponse::Handled;
      }
    }
    close_request(request);
    return HandlerResponse::Unhandled;
  }));

  set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      // Not a std::exception: the log line says "unknown exception".
    }
    std::cerr << "zoekt-webserver: internal error: " << what << std::endl;
    response.status = 500;
    response.set_content(error_body("internal error"), "application/json");
  });
}

bool BoundedServer::listen_after_bind() {
  // Listening again on a listening socket only changes its queue's length.
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, MAX_CONNECTIONS);
  return httplib::Server::listen_after_bind();
}

bool BoundedServer::write_chunk(httplib::DataSink& sink, std::span<const std::string_view> pieces) {
  // An empty chunk would end the body.
  if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) { return piece.empty(); }))
    return true;
  if (Connection* connection = t_current) return connection->write_chunk(pieces);
  return std::all_of(pieces.begin(), pieces.end(),
                     [&sink](std::string_view piece) { return piece.empty() || sink.write(piece.data(), piece.size()); });
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  Connection connection(
      sock, svr_sock_,
      std::chrono::duration_cast<milliseconds>(std::chrono::seconds(read_timeout_sec_) +
                                               std::chrono::microseconds(read_timeout_usec_)),
      std::chrono::duration_cast<milliseconds>(std::chrono::seconds(write_timeout_sec_) +
                                               std::chrono::microseconds(write_timeout_usec_)));
  if (t_refusing) {
    connection.refuse();
    connection.close();
    return false;
  }
  t_current = &connection;
  registry_->add(&connection);
  bool served = false;
  const milliseconds idle = std::chrono::seconds(keep_alive_timeout_sec_);
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!connection.wait_for_request(idle)) break;
    connection.begin_request();
    bool closed = false;
    served = process_request(connection, left == 1, closed, {});
    if (!served || closed || connection.closing()) break;
  }
  t_current = nullptr;
  registry_->remove(&connection);
  connection.close();
  return served;
}

}  // namespace trevik::zoekt
