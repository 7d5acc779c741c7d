// The route handlers of the dashboard's API, one group per file, and the
// helpers they share. Seen only by src/dashboard and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/json_writer.hpp"
#include "dashboard/api.hpp"

namespace trevik::dashboard::handlers {

// Tool console (tools.cpp).
ApiAnswer tool_catalog(const QueryMap& query, const nlohmann::json& body);
ApiAnswer tool_invoke(const std::string& name, const QueryMap& query, const nlohmann::json& body);

// Overview and repository rows (repos.cpp).
ApiAnswer overview(const QueryMap& query, const nlohmann::json& body);
ApiAnswer repos(const QueryMap& query, const nlohmann::json& body);

// Repository detail and the dependency graph (detail.cpp).
ApiAnswer repo_detail(const std::string& slug, const QueryMap& query, const nlohmann::json& body);
ApiAnswer graph(const QueryMap& query, const nlohmann::json& body);

// Log tail and source slice (files.cpp).
ApiAnswer log_tail(const std::string& slug, const QueryMap& query, const nlohmann::json& body);
ApiAnswer source_slice(const std::string& slug, const QueryMap& query, const nlohmann::json& body);
// The files of the published snapshot: {"commit", "files": [{"path",
// "language", "state"}] in path order (at most FILE_LIST_LIMIT), "total"};
// 404 when nothing is published.
ApiAnswer file_list(const std::string& slug, const QueryMap& query, const nlohmann::json& body);

// Search page (search.cpp).
ApiAnswer search(const QueryMap& query, const nlohmann::json& body);

// Operator actions (actions.cpp).
ApiAnswer index_action(const QueryMap& query, const nlohmann::json& body);
ApiAnswer reindex_action(const std::string& slug, const QueryMap& query, const nlohmann::json& body);
ApiAnswer forget_action(const std::string& slug, const QueryMap& query, const nlohmann::json& body);

// Runs an embedding-touching call on the single semantic worker behind its
// one permit: DashboardError 503 when another such call is in flight, 504
// when the wait runs out (the call runs on and keeps the permit) (search.cpp).
inline constexpr std::chrono::duration<double> SEMANTIC_TIMEOUT{20.0};
common::JsonValue guarded_semantic(const std::function<common::JsonValue()>& call,
                                   std::chrono::duration<double> timeout = SEMANTIC_TIMEOUT);

}  // namespace trevik::dashboard::handlers
