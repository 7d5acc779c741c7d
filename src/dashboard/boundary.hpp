// The dashboard's request handler: the Host and Origin guard, the three
// front-end assets, and the hand-over of every "/api/" request to the API's
// dispatch function, whose (status, payload) it writes as JSON.
//
// One DashboardHandler serves one connection's requests in turn; the server
// layer (http_server.hpp) makes one per accepted connection through the
// factory that make_handler returns. All handlers of a server share one
// dispatch function, which must be safe to call from several connection
// threads at once.
//
// Errors: handle() never throws for a request it can answer; every failure it
// detects itself is a JSON answer {"error": text}.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "dashboard/http_server.hpp"

namespace trevik::dashboard {

// A query string taken apart: each key with its values in order.
using QueryMap = std::map<std::string, std::vector<std::string>>;

struct ApiAnswer {
  int status = 200;
  common::JsonObject payload;
};

// The API's entry: method ("GET" or "POST"), the percent-decoded path (always
// beginning "/api/"), the query map and the decoded JSON body object (empty
// for a GET). Must not throw.
using ApiDispatch = std::function<ApiAnswer(const std::string& method, const std::string& path,
                                            const QueryMap& query, const nlohmann::json& body)>;

// The front-end assets: <program folder>/../share/trevik/dashboard when it
// holds an index.html (an installed program), else the source folder's.
std::filesystem::path default_assets_dir();

class DashboardHandler {
 public:
  // `bound_port` is the port the server listens on; a POST's Origin must name it.
  DashboardHandler(ApiDispatch dispatch, std::filesystem::path assets_dir, int bound_port);

  // Answers one GET or POST (do_GET / do_POST).
  HttpAnswer handle(const HttpRequest& request);

 private:
  HttpAnswer do_GET(const HttpRequest& request);
  HttpAnswer do_POST(const HttpRequest& request);
  // The 403 answer when Host (or a POST's Origin) is refused, else none.
  std::optional<HttpAnswer> guard(const HttpRequest& request) const;
  HttpAnswer send(int status, const common::JsonObject& payload) const;
  HttpAnswer serve_static(const std::string& name) const;
  HttpAnswer dispatch(const HttpRequest& request, const nlohmann::json& body);

  ApiDispatch dispatch_;
  std::filesystem::path assets_dir_;
  int bound_port_;
};

// A factory of handlers bound to one dispatch function.
HttpHandlerFactory make_handler(ApiDispatch dispatch, std::filesystem::path assets_dir, int bound_port);

namespace detail {

// A request target split as a URL reference.
struct SplitTarget {
  std::string path;
  std::string query;
};
// None when the target cannot be split (a "//" network location with an
// unbalanced "[" or "]").
std::optional<SplitTarget> split_target(const std::string& target);

// Percent-escapes decoded as UTF-8, a malformed sequence becoming U+FFFD;
// with plus_as_space, "+" becomes a blank.
std::string percent_decode(const std::string& text, bool plus_as_space);

// Pairs separated by "&", split at the first "="; pairs without "=" or with
// an empty value are dropped.
QueryMap parse_query(const std::string& query);

// The Origin header's scheme, lower-cased host name and port, or none when it
// has no network location or does not parse.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
};
std::optional<Origin> parse_origin(const std::string& value);

// A JSON value with every non-finite number replaced by null.
common::JsonValue finite_json(const common::JsonValue& value);

}  // namespace detail
}  // namespace trevik::dashboard
