#include "search/http_client.hpp"

#include <httplib.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace trevik::search {
namespace {

// Idle connections kept per server; more concurrent requests open more and
// close the surplus when they finish.
constexpr std::size_t IDLE_PER_SERVER = 4;

struct SplitUrl {
  std::string origin;  // scheme://host[:port]
  std::string path;    // from the first "/" after the host, "/" when none
};

SplitUrl split_url(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = url.find_first_of("/?#", host_start);
  if (path_start == std::string::npos) return {url, "/"};
  std::string path = url.substr(path_start);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return {url.substr(0, path_start), std::move(path)};
}

std::string transport_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "cannot connect (connection refused or unreachable)";
    case httplib::Error::ConnectionTimeout: return "timed out while connecting";
    case httplib::Error::Read: return "no complete response (connection reset or timed out)";
    case httplib::Error::Write: return "cannot send the request (connection reset or timed out)";
    case httplib::Error::Canceled: return "request cancelled";
    default: return "request failed (" + httplib::to_string(error) + ")";
  }
}

std::pair<time_t, time_t> seconds_and_micros(double seconds) {
  if (!(seconds > 0)) return {0, 0};
  if (seconds > 1e9) seconds = 1e9;
  const double whole = std::floor(seconds);
  return {static_cast<time_t>(whole), static_cast<time_t>((seconds - whole) * 1e6)};
}

class PooledHttpClient final : public HttpClient {
 public:
  ~PooledHttpClient() override { close(); }

  HttpResponse post_json(const std::string& url, std::string_view body,
                         double timeout_seconds) override {
    return send("POST", url, body, timeout_seconds);
  }
  HttpResponse get(const std::string& url, double timeout_seconds) override {
    return send("GET", url, {}, timeout_seconds);
  }

  void close() override {
    std::map<std::string, std::vector<std::unique_ptr<httplib::Client>>> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    dropped.swap(idle_);
  }
  bool closed() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
  }

 private:
  HttpResponse send(const char* method, const std::string& url, std::string_view body,
                    double timeout_seconds) {
    const SplitUrl target = split_url(url);
    std::unique_ptr<httplib::Client> connection = take(method, url, target.origin);
    const auto [sec, usec] = seconds_and_micros(timeout_seconds);
    connection->set_connection_timeout(sec, usec);
    connection->set_read_timeout(sec, usec);
    connection->set_write_timeout(sec, usec);
    httplib::Result result =
        method[0] == 'P'
            ? connection->Post(target.path, std::string(body), "application/json")
            : connection->Get(target.path);
    if (!result) {
      throw HttpTransportError(std::string(method) + " " + url + ": " +
                               transport_text(result.error()));
    }
    HttpResponse response{.status = result->status,
                          .reason = result->reason,
                          .body = std::move(result->body),
                          .method = method,
                          .url = url};
    give_back(target.origin, std::move(connection));
    return response;
  }

  std::unique_ptr<httplib::Client> take(const char* method, const std::string& url,
                                        const std::string& origin) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) throw HttpTransportError(std::string(method) + " " + url + ": the client is closed");
      auto& idle = idle_[origin];
      if (!idle.empty()) {
        auto connection = std::move(idle.back());
        idle.pop_back();
        return connection;
      }
    }
    auto connection = std::make_unique<httplib::Client>(origin);
    if (!connection->is_valid()) {
      throw HttpTransportError(std::string(method) + " " + url + ": not an http URL the client can use");
    }
    connection->set_keep_alive(true);
    // Headers and body go out in separate writes: without this, a request
    // on a kept-alive connection waits for the server's delayed ACK.
    connection->set_tcp_nodelay(true);
    connection->set_follow_location(false);
    return connection;
  }

  void give_back(const std::string& origin, std::unique_ptr<httplib::Client> connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;  // closed while the request ran: the connection just goes
    auto& idle = idle_[origin];
    if (idle.size() < IDLE_PER_SERVER) idle.push_back(std::move(connection));
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::string, std::vector<std::unique_ptr<httplib::Client>>> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<PooledHttpClient>(); }

void raise_for_status(const HttpResponse& response) {
  if (response.status >= 200 && response.status <= 299) return;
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
