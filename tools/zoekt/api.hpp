// The JSON API of the web server, apart from the HTTP transport: each
// handler takes the request body and answers a status and a JSON body.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zoekt/shard_directory.hpp"

namespace trevik::zoekt {

// Takes the next pieces of an answer's body, to be sent one after another;
// false when they cannot be sent (the client is gone), after which nothing
// more is written.
using BodyWriter = std::function<bool(std::span<const std::string_view>)>;

struct ApiResponse {
  int status = 200;
  std::string body;
  // When set, the body is this function's output instead of `body`: it
  // writes the answer piece by piece as it is made, and returns false when
  // a write failed. It owns what it needs and may run after the handler returns.
  std::function<bool(const BodyWriter&)> stream;
};

// POST /api/search: {"Q": text, "Opts": {"MaxDocDisplayCount": n,
// "MaxMatchDisplayCount": n, "NumContextLines": n}} -> {"Result": {...}},
// streamed: the files are ranked first, then their lines are read and
// rendered on several threads while the text so far is written out in
// order, never held as one document.
// A body or query that does not parse gives 400 {"Error": text}.
ApiResponse handle_search(std::string_view body, ShardDirectory& shards);
// POST /api/list: {"Q": text} -> {"List": {"Repos": [...] or null}}.
ApiResponse handle_list(std::string_view body, ShardDirectory& shards);
// GET /healthz: 200 while the shard folder can be read, else 500.
ApiResponse handle_health(ShardDirectory& shards);

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);

}  // namespace trevik::zoekt
