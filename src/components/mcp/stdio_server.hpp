// The MCP stdio server behind `trevik-mcp`: JSON-RPC 2.0, one message per
// line on standard input, one answer per request line on the protocol
// output, nothing else there.
//
// Methods: "initialize" (answers the client's protocol version when this
// server supports it, else its latest, and advertises tools), "ping",
// "tools/list" (the ten tools with schemas from the declaration table) and
// "tools/call". A tool's failure is a result with "isError": true and its
// message; an unknown tool or a missing or mistyped argument is error
// -32602. Notifications (no "id") are never answered, and neither are
// responses the client sends. Errors: -32700 for a line that is not JSON,
// -32600 for anything that is not a request object (batches included),
// -32601 for an unknown method, -32602 for bad parameters, -32603 for an
// unexpected failure. Ids are echoed as sent.
//
// Threads: requests are answered one after another on the calling thread.
// Errors: handle_line never raises an ordinary error (it answers with one);
// common::Interrupted passes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/version.hpp"

namespace trevik::mcp {

// Protocol revisions this server speaks, newest first; the first is the one
// it answers a client that asks for another.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view SERVER_NAME = "trevik-mcp";
inline constexpr std::string_view SERVER_VERSION = common::VERSION;

// The answer line (without its line feed) to one input line; none for a
// notification, a response, or a blank line.
std::optional<std::string> handle_line(std::string_view line);

// Serves the program: moves standard output out of reach (descriptor 1
// becomes a copy of standard error, so nothing a library or child writes can
// corrupt the protocol stream), installs the SIGINT/SIGTERM handling, reads
// standard input until its end or a signal, and stops the zoekt web server
// it started. Returns the exit status (0).
int serve_stdio();

}  // namespace trevik::mcp
