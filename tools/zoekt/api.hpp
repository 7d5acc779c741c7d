// The JSON API of the web server, apart from the HTTP transport: each
// handler takes the request body and answers a status and a JSON body.
#pragma once

#include <string>
#include <string_view>

#include "zoekt/shard_directory.hpp"

namespace trevik::zoekt {

struct ApiResponse {
  int status = 200;
  std::string body;
};

// POST /api/search: {"Q": text, "Opts": {"MaxDocDisplayCount": n,
// "MaxMatchDisplayCount": n, "NumContextLines": n}} -> {"Result": {...}}.
// A body or query that does not parse gives 400 {"Error": text}.
ApiResponse handle_search(std::string_view body, ShardDirectory& shards);
// POST /api/list: {"Q": text} -> {"List": {"Repos": [...] or null}}.
ApiResponse handle_list(std::string_view body, ShardDirectory& shards);
// GET /healthz: 200 while the shard folder can be read, else 500.
ApiResponse handle_health(ShardDirectory& shards);

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace trevik::zoekt
