/*
 * Turns a request path into a handler call, and the outcome into a status with a JSON payload. A
 * path is looked up first among the fixed routes, by exact match, and then cut into segments for
 * the routes that carry a slug or a tool name. The method is compared only once a route is found,
 * so an unknown path answers 404 whatever the method. Handlers report refusals by throwing, and
 * dispatch turns those exceptions into answers.
 */
#include "dashboard/api.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/text.hpp"
#include "dashboard/handlers_internal.hpp"

namespace trevik::dashboard {
namespace {

// The error's type name as a reader knows it: the system's own name for its
// errors, the demangled C++ name for any other.
std::string type_name_of(const std::exception& error) {
  if (const auto* own = dynamic_cast<const common::Error*>(&error)) return own->type_name();
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter; when it fails,
  // the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

// The path as one log line can hold it: control characters escaped as in the
// quoted form, without the quotes.
std::string loggable(const std::string& path) {
  const std::string quoted = common::repr(path);
  return quoted.substr(1, quoted.size() - 2);
}

// Slashes at both ends are dropped before the split, so "/api/repos/x/" gives api, repos, x and
// still fits the repository pattern. A path of slashes alone gives one segment, which fits no
// pattern.
std::vector<std::string> split_segments(const std::string& path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return {""};
  const auto last = path.find_last_not_of('/');
  return common::split(path.substr(first, last - first + 1), "/");
}

}  // namespace

DashboardApi::DashboardApi() {
  add("/api/overview", {"GET"}, handlers::overview);
  add("/api/repos", {"GET"}, handlers::repos);
  add("/api/graph", {"GET"}, handlers::graph);
  add("/api/repos/index", {"POST"}, handlers::index_action);
  add("/api/search", {"GET"}, handlers::search);
  add("/api/tools", {"GET"}, handlers::tool_catalog);
}

void DashboardApi::add(const std::string& path, std::set<std::string> methods, Handler handler) {
  routes_[path] = Route{std::move(handler), std::move(methods)};
}

std::optional<Route> DashboardApi::resolve_dynamic(const std::string& path) const {
  const auto segments = split_segments(path);
  // The captured name is held by value, because the route outlives the segments it was cut from.
  auto bind = [](auto handler, std::string captured, const char* method) {
    return Route{[handler, captured](const QueryMap& query, const nlohmann::json& body) {
                   return handler(captured, query, body);
                 },
                 {method}};
  };
  if (segments.size() >= 3 && segments[0] == "api" && segments[1] == "repos") {
    const std::string& slug = segments[2];
    if (segments.size() == 3) return bind(handlers::repo_detail, slug, "GET");
    if (segments.size() == 4) {
      if (segments[3] == "log") return bind(handlers::log_tail, slug, "GET");
      if (segments[3] == "file") return bind(handlers::source_slice, slug, "GET");
      if (segments[3] == "files") return bind(handlers::file_list, slug, "GET");
      if (segments[3] == "reindex") return bind(handlers::reindex_action, slug, "POST");
      if (segments[3] == "forget") return bind(handlers::forget_action, slug, "POST");
    }
  }
  if (segments.size() == 4 && segments[0] == "api" && segments[1] == "tools" && segments[3] == "invoke") {
    return bind(handlers::tool_invoke, segments[2], "POST");
  }
  return std::nullopt;
}

Route DashboardApi::route(const std::string& path) const {
  // Fixed paths win over patterns: "/api/repos/index" is the index action, although its three
  // segments would also fit a repository with the slug index.
  if (const auto it = routes_.find(path); it != routes_.end()) return it->second;
  if (auto dynamic = resolve_dynamic(path)) return *dynamic;
  throw DashboardError(404, "not found: " + path);
}

ApiAnswer DashboardApi::dispatch(const std::string& method, const std::string& path, const QueryMap& query,
                                 const nlohmann::json& body) const {
  try {
    const Route found = route(path);
    if (!found.methods.count(method)) throw DashboardError(405, "method " + method + " not allowed");
    return found.handler(query, body);
  } catch (const DashboardError& e) {
    // Caught ahead of the general clause, so a refusal keeps its own status and writes no log
    // line.
    return {e.status(), {{"error", std::string(e.what())}}};
  } catch (const std::exception& e) {
    const std::string line = "dashboard: " + method + " " + loggable(path) + ": " + type_name_of(e) + "(" +
                             common::repr(e.what()) + ")\n";
    // The whole line goes out in one call, so lines from several connection threads do not mix.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return {500, {{"error", std::string(e.what())}}};
  }
}

}  // namespace trevik::dashboard
