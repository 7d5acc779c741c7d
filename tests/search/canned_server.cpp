/*
 * Serves on a background thread started by the constructor and joined by the destructor. Requests
 * are handled on the HTTP library's threads while the test changes the answer or reads the record,
 * so one mutex guards both, and the getters return copies taken under it.
 */
#include "canned_server.hpp"

#include <stdexcept>

namespace trevik::search_test {

CannedServer::CannedServer() {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  // Binding comes before the thread starts, so port_ is final once the constructor returns and can
  // be read without the lock.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a port of 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

CannedServer::~CannedServer() {
  // stop() before the accept loop runs would leave the loop running.
  while (!server_.is_running()) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

void CannedServer::answer(int status, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> guard(mutex_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void CannedServer::handle(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The path excludes the query: "/api/search?x=1" is recorded as "/api/search".
  last_path_ = request.path;
  last_body_ = request.body;
  ++requests_;
  response.status = status_;
  response.set_content(body_, content_type_.c_str());
}

std::string CannedServer::last_path() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_path_;
}

std::string CannedServer::last_body() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_body_;
}

int CannedServer::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

}  // namespace trevik::search_test
