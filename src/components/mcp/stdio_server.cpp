#include "components/mcp/stdio_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "common/file_io.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "components/mcp/json_convert.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "query/records.hpp"
#include "symbols/symbols.hpp"

namespace trevik::mcp {
namespace {

using Json = nlohmann::ordered_json;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
// The longest input line read; a longer one is answered as a line that is not
// JSON (parse error, id null).
constexpr std::size_t MAX_LINE_BYTES = std::size_t{16} << 20;

// A failure answered as a JSON-RPC error object.
struct RpcError {
  int code;
  std::string message;
};

std::string encode(const Json& message) {
  // Invalid UTF-8 in a value becomes U+FFFD rather than a broken line.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_line(const Json& id, const RpcError& error) {
  return encode(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error.code}, {"message", error.message}}}});
}

Json initialize(const Json& params) {
  std::string_view version = PROTOCOL_VERSIONS[0];
  if (const auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    const auto& asked = it->get_ref<const std::string&>();
    if (std::find(std::begin(PROTOCOL_VERSIONS), std::end(PROTOCOL_VERSIONS), asked) !=
        std::end(PROTOCOL_VERSIONS)) {
      version = asked;
    }
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

Json list_tools() {
  Json list = Json::array();
  for (const auto& tool : tools()) {
    list.push_back(Json{{"name", tool.name},
                        {"description", tool.doc},
                        {"inputSchema", detail::to_nlohmann<Json>(input_schema(tool))}});
  }
  return Json{{"tools", std::move(list)}};
}

Json text_result(const std::string& text, bool is_error) {
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

Json call(const Json& params) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    throw RpcError{INVALID_PARAMS, "tools/call needs a string 'name'"};
  nlohmann::json arguments = nlohmann::json::object();
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) throw RpcError{INVALID_PARAMS, "tools/call 'arguments' must be an object"};
    arguments = nlohmann::json::parse(it->dump());
  }
  try {
    const Json value = detail::to_nlohmann<Json>(call_tool(name->get<std::string>(), arguments));
    // An answer that says why it could not be given (an outline refused for
    // an untracked file, the status of an unknown repository) is a failure
    // the client must see as one, with its fields kept.
    const auto said_error = value.is_object() ? value.find("error") : value.end();
    const bool failed = value.is_object() && said_error != value.end() && said_error->is_string();
    Json result = text_result(encode(value), failed);
    if (value.is_object()) result["structuredContent"] = value;
    return result;
  } catch (const UnknownToolError& e) {
    throw RpcError{INVALID_PARAMS, e.what()};
  } catch (const ToolArgumentError& e) {
    throw RpcError{INVALID_PARAMS, e.what()};
  } catch (const query::CapabilityUnavailableError& e) {
    // The recovery is a command line the agent can pass on to the user; a
    // note says when it cannot help.
    const auto* noted = dynamic_cast<const detail::NotedCapabilityError*>(&e);
    Json result = text_result(noted ? e.what() + std::string("\n\nnote: ") + noted->note() : e.what(), true);
    result["structuredContent"] = Json{{"error", e.what()},
                                       {"capability", e.capability()},
                                       {"reason", e.reason()},
                                       {"recovery", e.recovery()}};
    if (noted) result["structuredContent"]["note"] = noted->note();
    return result;
  } catch (const detail::NotedSymbolNotFoundError& e) {
    Json result = text_result(e.what() + std::string("\n\nnote: ") + e.note(), true);
    result["structuredContent"] = Json{{"error", e.what()}, {"note", e.note()}};
    return result;
  } catch (const symbols::AmbiguousSymbolError& e) {
    // The choices are the answer: the agent passes one of them back.
    Json result = text_result(ambiguity_text(e), true);
    result["structuredContent"] = detail::to_nlohmann<Json>(ambiguity_json(e));
    return result;
  } catch (const std::exception& e) {
    return text_result(e.what(), true);
  }
}

Json dispatch(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call(params);
  throw RpcError{METHOD_NOT_FOUND, "Method not found: " + method};
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

std::optional<std::string> handle_line(std::string_view line) {
  if (line.empty() || common::is_all_space(line)) return std::nullopt;
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return error_line(nullptr, {PARSE_ERROR, "Parse error"});
  if (!message.is_object()) return error_line(nullptr, {INVALID_REQUEST, "Invalid Request"});

  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  const Json id = has_id && valid_id(*id_it) ? *id_it : Json(nullptr);
  const auto method = message.find("method");
  // A response to a request of ours (we send none): nothing to answer.
  if (method == message.end() && (message.contains("result") || message.contains("error")))
    return std::nullopt;

  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string() ||
      (has_id && !valid_id(*id_it))) {
    return error_line(id, {INVALID_REQUEST, "Invalid Request"});
  }
  if (!has_id) return std::nullopt;  // a notification

  Json params = Json::object();
  if (const auto it = message.find("params"); it != message.end()) {
    if (!it->is_object()) return error_line(id, {INVALID_PARAMS, "params must be an object"});
    params = *it;
  }
  try {
    return encode(
        Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", dispatch(method->get<std::string>(), params)}});
  } catch (const RpcError& e) {
    return error_line(id, e);
  } catch (const std::exception& e) {
    std::cerr << "trevik-mcp: " << method->get<std::string>() << ": " << e.what() << std::endl;
    return error_line(id, {INTERNAL_ERROR, std::string("Internal error: ") + e.what()});
  }
}

namespace {

// The protocol output: a private copy of the original standard output, with
// descriptor 1 pointed at standard error.
int take_protocol_output() {
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) throw common::os_error(errno, "<stdout>");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw common::os_error(errno, "<stdout>");
  return out;
}

// Writes one reply line on `out`; false when the output is gone.
bool send(int out, std::string reply) {
  reply.push_back('\n');
  try {
    common::write_all(out, reply, "<stdout>");
  } catch (const common::OSError&) {
    return false;  // the client went away
  }
  return true;
}

// Answers one input line on `out`; false when the output is gone.
bool answer(int out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto reply = handle_line(line);
  return !reply || send(out, std::move(*reply));
}

// The answer to a line longer than MAX_LINE_BYTES.
bool answer_too_long(int out) {
  return send(out, error_line(nullptr, {PARSE_ERROR, "Parse error: line longer than 16 MiB"}));
}

// Reads standard input line by line until its end, an interrupt or the loss
// of the output, and answers each line on `out`. A line longer than
// MAX_LINE_BYTES is answered with a parse error once and the rest of it, up
// to its line feed, is read and dropped; each read is scanned for line feeds
// in its new bytes only.
void serve_lines(int out) {
  std::string pending;
  bool discarding = false;  // inside a line that was too long
  char buffer[65536];
  const int wake = common::interrupt_fd();
  while (!common::interrupt_requested()) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw common::os_error(errno, "<stdin>");
    }
    if (common::interrupt_requested()) return;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw common::os_error(errno, "<stdin>");
    }
    if (n == 0) {
      if (!discarding) answer(out, pending);  // a last line without its line feed
      return;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(newline + 1)) {
      if (discarding) {
        discarding = false;
        continue;
      }
      if (pending.size() + newline > MAX_LINE_BYTES) {
        pending.clear();
        if (!answer_too_long(out)) return;
        continue;
      }
      pending.append(chunk.substr(0, newline));
      const bool delivered = answer(out, pending);
      pending.clear();
      if (!delivered || common::interrupt_requested()) return;
    }
    if (discarding) continue;
    if (pending.size() + chunk.size() > MAX_LINE_BYTES) {
      std::string().swap(pending);
      discarding = true;
      if (!answer_too_long(out)) return;
      continue;
    }
    pending.append(chunk);
  }
}

}  // namespace

int serve_stdio() {
  ::signal(SIGPIPE, SIG_IGN);
  const int out = take_protocol_output();
  common::install_interrupt_handlers();
  try {
    serve_lines(out);
  } catch (const common::Interrupted&) {
    // SIGTERM or SIGINT while a tool ran: stop like at the end of input.
  }
  shutdown();
  ::close(out);
  return 0;
}

}  // namespace trevik::mcp
