/*
 * Takes a raw HTTP request apart, decides whether it may be answered, and serves an asset or
 * passes it to the API function. Both methods meet in dispatch, a POST after its body has been
 * parsed, so a malformed body answers 400 before the Host is looked at. From there the order is
 * fixed: guard, split of the target, assets, decoding, API call. JSON answers, errors included,
 * leave through send, which fixes the headers. The URL helpers serve both the request target and
 * the Origin header.
 */
#include "dashboard/boundary.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#ifndef TREVIK_DASHBOARD_ASSETS_DIR
#error "TREVIK_DASHBOARD_ASSETS_DIR must name the folder of the dashboard's assets"
#endif

namespace trevik::dashboard {
namespace {

const char* const ALLOWED_HOSTNAMES[] = {"127.0.0.1", "localhost"};

// The comparison is exact and case-sensitive, so the caller removes a port first and lower-cases
// the name where case may vary, as parse_origin does.
bool allowed_hostname(const std::string& host) {
  for (const char* allowed : ALLOWED_HOSTNAMES) {
    if (host == allowed) return true;
  }
  return false;
}

// Content types of the assets by extension; anything else is binary.
std::string asset_type(const std::string& name) {
  const auto dot = name.rfind('.');
  // A name without a dot is treated as if it were the extension itself.
  const std::string extension = dot == std::string::npos ? "." + name : name.substr(dot);
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// Deeper request bodies are refused before they are built.
constexpr int MAX_BODY_DEPTH = 64;
// Thrown out of the parser callback; being unrelated to the JSON library's exceptions, it gets
// past their catch clause and has its own message.
struct TooDeep {};

// Returns -1 for a character that is no hex digit; percent_decode tests for that before it does
// any arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Schemes whose last path segment may carry ";" parameters.
bool uses_params(const std::string& scheme) {
  static const char* const SCHEMES[] = {"",     "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp",
                                        "rtsp", "rtspu", "sip", "sips",     "mms",  "sftp", "tel"};
  for (const char* s : SCHEMES) {
    if (scheme == s) return true;
  }
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
};

std::optional<UrlParts> url_split(std::string url) {
  UrlParts parts;
  const auto colon = url.find(':');
  // A colon alone does not make a scheme: "/api/search?q=a:b" starts with a slash and so stays
  // whole.
  if (colon != std::string::npos && colon > 0 &&
      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
    bool scheme_ok = true;
    for (std::size_t i = 0; i < colon; ++i) scheme_ok = scheme_ok && is_scheme_char(url[i]);
    if (scheme_ok) {
      parts.scheme = common::lower(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  if (url.compare(0, 2, "//") == 0) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    parts.netloc = url.substr(2, end - 2);
    url = url.substr(end);
    // Only the presence of each bracket is compared, not their number or order.
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;
  }
  // The fragment goes before the query is sought, so in "/a#b?c" the question mark belongs to the
  // fragment and the query stays empty.
  if (const auto hash = url.find('#'); hash != std::string::npos) url = url.substr(0, hash);
  if (const auto question = url.find('?'); question != std::string::npos) {
    parts.query = url.substr(question + 1);
    url = url.substr(0, question);
  }
  if (uses_params(parts.scheme)) {
    // Only the last segment loses its parameters: "/a;x/b;y" becomes "/a;x/b", because the search
    // for ";" starts at the last slash.
    const auto slash = url.rfind('/');
    const auto semicolon = url.find(';', slash == std::string::npos ? 0 : slash);
    if (semicolon != std::string::npos) url = url.substr(0, semicolon);
  }
  parts.path = url;
  return parts;
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

namespace detail {

// Scheme and network location are discarded, so a target in absolute form gives the same path as a
// plain one. A target that begins with two slashes loses its first name: "//api/overview" has the
// path "/overview".
std::optional<SplitTarget> split_target(const std::string& target) {
  auto parts = url_split(target);
  if (!parts) return std::nullopt;
  return SplitTarget{parts->path, parts->query};
}

std::string percent_decode(const std::string& text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must be there: "%41" becomes "A", while "%4" or "%zz" is kept as written.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is decoded only once all bytes are collected, since one character may span several
  // escapes, as "%C3%A9" does.
  return common::decode_utf8_replace(bytes);
}

// Splitting comes before decoding, so an escaped separator stays in its value: "q=a%26b" gives q
// the value "a&b". Repeated keys collect: "a=1&a=2&b=" gives a the values 1 and 2, and no b.
QueryMap parse_query(const std::string& query) {
  QueryMap map;
  for (const auto& pair : common::split(query, "&")) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string value = pair.substr(equals + 1);
    if (value.empty()) continue;
    map[percent_decode(pair.substr(0, equals), true)].push_back(percent_decode(value, true));
  }
  return map;
}

std::optional<Origin> parse_origin(const std::string& value) {
  auto parts = url_split(value);
  if (!parts || parts->netloc.empty()) return std::nullopt;
  std::string hostport = parts->netloc;
  // Anything up to the last "@" is user information, not part of the host.
  if (const auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  Origin origin;
  origin.scheme = parts->scheme;
  std::string port_text;
  // An IPv6 host contains colons itself, so it is read up to its closing bracket, and only a ":"
  // may follow.
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    origin.host = hostport.substr(1, close - 1);
    const std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = hostport.find(':'); colon != std::string::npos) {
    origin.host = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  } else {
    origin.host = hostport;
  }
  origin.host = common::lower(origin.host);
  if (!port_text.empty()) {
    // Five digits at most keep the sum below 100000, so the int cannot overflow; 70000 passes here
    // but fails the range check below.
    if (port_text.size() > 5) return origin;  // not a port: stays none
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return origin;
      port = port * 10 + (c - '0');
    }
    if (port <= 65535) origin.port = port;
  }
  return origin;
}

// Rebuilds arrays and objects recursively and leaves the input unchanged. JSON has no notation for
// NaN or infinity, hence the null.
common::JsonValue finite_json(const common::JsonValue& value) {
  return std::visit(
      [](const auto& v) -> common::JsonValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return nullptr;
          return v;
        } else if constexpr (std::is_same_v<T, common::JsonArray>) {
          common::JsonArray out;
          out.reserve(v.size());
          for (const auto& item : v) out.push_back(finite_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, common::JsonObject>) {
          common::JsonObject out;
          out.reserve(v.size());
          for (const auto& [key, item] : v) out.emplace_back(key, finite_json(item));
          return out;
        } else {
          return common::JsonValue(v);
        }
      },
      value.variant());
}

}  // namespace detail

std::filesystem::path default_assets_dir() {
  // An installed program finds them beside it (<prefix>/bin/trevik and
  // <prefix>/share/trevik/dashboard); a program in the build tree, in the
  // source folder.
  std::error_code ec;
  // Linux's link to the running program: /usr/bin/trevik leads to /usr/share/trevik/dashboard.
  // When the link cannot be read or index.html is not there, the folder compiled in is used.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed =
        self.parent_path().parent_path() / "share" / "trevik" / "dashboard";
    if (std::filesystem::is_regular_file(installed / "index.html", ec)) return installed;
  }
  return TREVIK_DASHBOARD_ASSETS_DIR;
}

DashboardHandler::DashboardHandler(ApiDispatch dispatch, std::filesystem::path assets_dir, int bound_port)
    : dispatch_(std::move(dispatch)), assets_dir_(std::move(assets_dir)), bound_port_(bound_port) {}

// Any method but POST takes the GET path; its name is passed on unchanged, so the API can still
// refuse it.
HttpAnswer DashboardHandler::handle(const HttpRequest& request) {
  return request.method == "POST" ? do_POST(request) : do_GET(request);
}

HttpAnswer DashboardHandler::do_GET(const HttpRequest& request) {
  return dispatch(request, nlohmann::json::object());
}

HttpAnswer DashboardHandler::do_POST(const HttpRequest& request) {
  // The server layer has already refused a Content-Length that is not a
  // non-negative number; an empty body stands for the empty object.
  const std::string text = request.body.empty() ? std::string("{}") : request.body;
  nlohmann::json body;
  try {
    // The callback runs during parsing, so throwing stops the work at the first level too deep;
    // returning true keeps the value.
    body = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > MAX_BODY_DEPTH) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return send(400, {{"error", "request body is not valid JSON"}});
  } catch (const TooDeep&) {
    return send(400, {{"error", "request body nests too deeply"}});
  }
  // Handlers look up their fields by key, so an array or a bare value is stopped here.
  if (!body.is_object()) return send(400, {{"error", "request body must be a JSON object"}});
  return dispatch(request, body);
}

// The Host is checked for every request: a page under another name that resolves to this machine
// still sends that name, and gets 403. The Origin is checked only for a POST that carries one.
std::optional<HttpAnswer> DashboardHandler::guard(const HttpRequest& request) const {
  std::string host = request.header("Host").value_or("");
  // "localhost:8080" is compared as "localhost". A bracketed IPv6 address is cut at its first
  // colon too, and so matches no allowed name.
  if (const auto colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
  if (!allowed_hostname(host)) return send(403, {{"error", "forbidden Host " + common::repr(host)}});
  if (request.method != "POST") return std::nullopt;
  const auto origin_header = request.header("Origin");
  if (!origin_header) return std::nullopt;
  // The page always posts from its own origin: http, an allowed host name and
  // the port this server is bound to. Pages served from another local port
  // are refused.
  const auto origin = detail::parse_origin(*origin_header);
  if (!origin || !allowed_hostname(origin->host) || origin->scheme != "http" || origin->port != bound_port_) {
    return send(403, {{"error", "forbidden Origin " + common::repr(*origin_header)}});
  }
  return std::nullopt;
}

HttpAnswer DashboardHandler::send(int status, const common::JsonObject& payload) const {
  HttpAnswer answer;
  answer.status = status;
  // Content-Length is taken from the finished text, so the non-finite numbers must be replaced
  // before it is written.
  answer.body = common::write_json(detail::finite_json(payload));
  answer.headers = {{"Content-Type", "application/json"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

// Joins the name to the assets folder as it stands, so the caller must limit it to known names;
// dispatch passes only index.html, app.js and style.css.
HttpAnswer DashboardHandler::serve_static(const std::string& name) const {
  std::string bytes;
  if (const int err = common::read_file(assets_dir_ / name, bytes)) {
    if (err == ENOENT) return send(404, {{"error", "no asset " + name}});
    throw common::os_error(err, assets_dir_ / name);
  }
  HttpAnswer answer;
  answer.headers = {{"Content-Type", asset_type(name)},
                    {"Cache-Control", "no-cache"},
                    {"Content-Length", std::to_string(bytes.size())}};
  // Moved last, because the Content-Length above needs the size while the bytes are still here.
  answer.body = std::move(bytes);
  return answer;
}

// The target is split while still escaped, so "%3F" in a path does not begin a query. The asset
// names and the "/api/" prefix are compared in that escaped form as well.
HttpAnswer DashboardHandler::dispatch(const HttpRequest& request, const nlohmann::json& body) {
  if (auto refused = guard(request)) return *refused;
  const auto target = detail::split_target(request.target);
  if (!target) return send(400, {{"error", "invalid request path"}});
  if (target->path == "/" || target->path == "/index.html") return serve_static("index.html");
  if (target->path.compare(0, 5, "/api/") != 0) {
    // The search finds nothing in an empty path; the minimum then gives the path's length, so
    // substr returns an empty name instead of throwing.
    const std::string name =
        target->path.substr(std::min(target->path.find_first_not_of('/'), target->path.size()));
    if (name == "app.js" || name == "style.css") return serve_static(name);
    return send(404, {{"error", "not found: " + target->path}});
  }
  const std::string path = detail::percent_decode(target->path, false);
  // An escape such as "%00" decodes to a NUL that std::string carries along, so the check has to
  // follow the decoding.
  if (holds_nul(path)) return send(400, {{"error", "invalid request path"}});
  const QueryMap query = detail::parse_query(target->query);
  for (const auto& [key, values] : query) {
    bool bad = holds_nul(key);
    for (const auto& value : values) bad = bad || holds_nul(value);
    if (bad) return send(400, {{"error", "invalid query parameter"}});
  }
  ApiAnswer answer;
  // Turns an exception from the API function into a 500 answer, so that it does not leave handle.
  try {
    answer = dispatch_(request.method, path, query, body);
  } catch (const std::exception& e) {
    answer = ApiAnswer{500, {{"error", std::string(e.what())}}};
  }
  return send(answer.status, answer.payload);
}

// The factory may run many times, so each handler gets copies of the function and the folder. The
// shared pointer keeps a handler alive as long as the function returned for its connection.
HttpHandlerFactory make_handler(ApiDispatch dispatch, std::filesystem::path assets_dir, int bound_port) {
  return [dispatch = std::move(dispatch), assets_dir = std::move(assets_dir), bound_port]() -> HttpHandler {
    auto handler = std::make_shared<DashboardHandler>(dispatch, assets_dir, bound_port);
    return [handler](const HttpRequest& request) { return handler->handle(request); };
  };
}

}  // namespace trevik::dashboard
