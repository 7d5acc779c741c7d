// The dashboard's JSON API: the route table (six fixed paths and six patterns
// naming a repository slug or a tool), the method check, and the handlers of
// the overview, repository, graph, log, file, search, tool and action routes.
//
// dispatch() never lets an ordinary error escape: a DashboardError answers its
// own status with {"error": message}; any other error answers 500 with its
// message after one standard-error line "dashboard: METHOD PATH: Type('msg')".
//
// Ownership and lifetime: one DashboardApi is made per serve() call and shared
// by every connection thread; its route table is read-only after
// construction. The MCP server component's process-wide services (query
// service, zoekt lifecycle, index children) are borrowed per request.
//
// Threads: dispatch() may run on several connection threads at once.
// Embedding-touching calls go through the single semantic worker gate.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "dashboard/boundary.hpp"

namespace trevik::dashboard {

// A handler-level failure carrying the HTTP status to answer with.
class DashboardError : public common::Error {
 public:
  DashboardError(int status, const std::string& message)
      : common::Error(message, nullptr, "DashboardError"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

using Handler = std::function<ApiAnswer(const QueryMap& query, const nlohmann::json& body)>;

struct Route {
  Handler handler;
  std::set<std::string> methods;
};

class DashboardApi {
 public:
  DashboardApi();

  // (status, payload) of one request; never throws an ordinary error.
  ApiAnswer dispatch(const std::string& method, const std::string& path, const QueryMap& query,
                     const nlohmann::json& body) const;

  // The route of a path, or DashboardError 404 "not found: <path>".
  Route route(const std::string& path) const;

 private:
  void add(const std::string& path, std::set<std::string> methods, Handler handler);
  // A patterned route bound to the slug or tool name of `path`, or none.
  std::optional<Route> resolve_dynamic(const std::string& path) const;

  std::map<std::string, Route> routes_;
};

}  // namespace trevik::dashboard
