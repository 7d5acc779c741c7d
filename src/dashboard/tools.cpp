// The tool console: the catalog of the MCP component's ten tools and their
// invocation with the request body as arguments.
#include <chrono>
#include <cmath>
#include <set>

#include "dashboard/handlers_internal.hpp"
#include "interfaces/mcp.hpp"
#include "symbols/symbols.hpp"

namespace trevik::dashboard::handlers {
namespace {

// Parameters that always show as text, whatever their declared type.
const std::set<std::string> TEXT_PARAMS = {"repo_path", "repo",  "path",
                                           "symbol",    "query", "symbol_or_package"};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return std::round(ms * 10.0) / 10.0;
}

}  // namespace

ApiAnswer tool_catalog(const QueryMap&, const nlohmann::json&) {
  common::JsonArray tools;
  for (const auto& tool : mcp::tools()) {
    common::JsonArray params;
    for (const auto& param : tool.params) {
      const std::string type = TEXT_PARAMS.count(param.name) || param.type.empty() ? "str" : param.type;
      params.push_back(
          common::JsonObject{{"name", param.name},
                             {"type", type},
                             {"required", param.required},
                             {"default", param.required ? common::JsonValue() : param.default_value}});
    }
    tools.push_back(
        common::JsonObject{{"name", tool.name}, {"description", mcp::description(tool)}, {"params", params}});
  }
  return {200, {{"tools", std::move(tools)}}};
}

ApiAnswer tool_invoke(const std::string& name, const QueryMap&, const nlohmann::json& body) {
  const mcp::ToolSpec* tool = mcp::find_tool(name);
  if (!tool) throw DashboardError(404, "no such tool: " + name);
  nlohmann::json arguments = nlohmann::json::object();
  for (const auto& param : tool->params) {
    const bool present = body.contains(param.name);
    if (param.required && !present)
      throw DashboardError(400, "missing required parameter '" + param.name + "'");
    if (present) arguments[param.name] = body[param.name];
  }
  auto call = [&] {
    try {
      return mcp::call_tool(name, arguments);
    } catch (const mcp::ToolArgumentError& e) {
      throw DashboardError(400, e.what());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  common::JsonValue result;
  try {
    result = name == "semanticSearch" ? guarded_semantic(call) : call();
  } catch (const symbols::AmbiguousSymbolError& e) {
    // A name with several matches is the caller's to narrow: the candidates
    // are the answer, under a client-error status.
    return {409, mcp::ambiguity_json(e)};
  }
  const double elapsed = elapsed_ms(start);
  return {200, {{"result", std::move(result)}, {"elapsedMs", elapsed}}};
}

}  // namespace trevik::dashboard::handlers
