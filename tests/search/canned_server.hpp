// A tiny HTTP server on 127.0.0.1 (port picked by the kernel) that answers
// every request with one canned status and body, and remembers the last
// request's path and body.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace trevik::search_test {

class CannedServer {
 public:
  CannedServer();
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  void answer(int status, std::string body, std::string content_type = "application/json");
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_path() const;
  std::string last_body() const;
  int requests() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::string last_path_;
  std::string last_body_;
  int requests_ = 0;
};

}  // namespace trevik::search_test
