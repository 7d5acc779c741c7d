// The MCP server component: the ten tools that AI agents call through the
// `trevik-mcp` program and that the dashboard's tool console invokes by name,
// and the services the dashboard borrows from the component (the query
// service, the zoekt web-server lifecycle, snapshot connections, the state of
// an index run in flight, and the start of a detached index run).
//
// One declaration table describes the tools: their names, documentation and
// parameters in declaration order. The dashboard's catalog and the stdio
// server's input schemas are both read from it, and call_tool() checks and
// converts arguments by it, so the two doors never disagree.
//
// Ownership and lifetime: the query service (with its snapshot connection
// cache), the zoekt lifecycle and the handles of spawned index children are
// process-wide objects, made on first use and kept for the life of the
// process. shutdown() stops the zoekt web server this process started (the
// lifecycle also does so at normal exit). A connection handed out by
// scip_conn_or_none() is shared: the caller's copy keeps it open after the
// cache lets go of it; the caller never closes it.
//
// Threads: every function here may be called from several threads at once
// (the dashboard's request threads, its semantic worker, the stdio server).
// Starting the zoekt web server is serialised, so concurrent callers of
// zoekt().ensure_running() share one server; spawn_index() is serialised per
// repository, so two concurrent requests start one run.
//
// Files: read paths (status, run state, tools other than indexRepo) never
// create the data directory's "registry.db"; a missing registry reads as an
// empty one.
//
// Errors: call_tool() raises UnknownToolError and ToolArgumentError for a bad
// call, ToolError when a tool refuses its request, and lets the system's own
// errors through unchanged (fennick::IndexNotFoundError for a repository with
// nothing published, symbols::SymbolNotFoundError, AmbiguousSymbolError,
// query::CapabilityUnavailableError, search::ZoektUnavailableError, the
// semantic index's NoSemanticIndexError, configuration::InvalidValueError for
// a name that is no slug, ...). The stdio server answers a bad call with a
// protocol error and every other failure as a tool result marked as an error;
// the dashboard maps them to HTTP statuses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json_writer.hpp"

namespace trevik::common {
class Database;
}
namespace trevik::query {
class QueryService;
}
namespace trevik::search {
class ZoektLifecycle;
}
namespace trevik::symbols {
class AmbiguousSymbolError;
}

namespace trevik::mcp {

// No tool has this name (names are exact and case-sensitive).
TREVIK_DEFINE_ERROR(UnknownToolError, common::Error);
// An argument is missing ("missing required parameter 'repo'") or has the
// wrong JSON type ("parameter 'limit' must be an integer").
TREVIK_DEFINE_ERROR(ToolArgumentError, common::ValueError);
// A tool refused its request (a path that is no git work tree, ...).
TREVIK_DEFINE_ERROR(ToolError, common::Error);

// ---------------------------------------------------------------- tools

// JSON type of an argument.
enum class ParamKind { STRING, INTEGER, BOOLEAN };

struct ToolParam {
  // Lower snake case, as declared ("repo_path", "symbol_or_package").
  std::string name;
  // The declared type as written: "str", "int", "bool", "Optional[str]",
  // "Optional[bool]".
  std::string type;
  ParamKind kind = ParamKind::STRING;
  // True exactly when the parameter has no default.
  bool required = true;
  // The default value; null when there is none or the default is None.
  common::JsonValue default_value{};
  // One line for the input schema.
  std::string description;
};

struct ToolSpec {
  // MCP tool name, lower camel case ("goToDefinition").
  std::string name;
  // The component's function that implements it ("go_to_definition").
  std::string function;
  // Documentation text; its first line is the tool's description.
  std::string doc;
  // Parameters in declaration order.
  std::vector<ToolParam> params;
};

// The ten tools, in catalog order: documentSymbols, goToDefinition,
// findReferences, callHierarchy, typeHierarchy, getIndexStatus, searchCode,
// semanticSearch, blastRadius, indexRepo.
const std::vector<ToolSpec>& tools();

// The tool of that exact name, or null.
const ToolSpec* find_tool(std::string_view name);

// The first line of the tool's documentation, trimmed.
std::string description(const ToolSpec& tool);

// JSON Schema of the tool's arguments: {"type": "object", "properties":
// {name: {"type", "description"[, "default"]}}, "required": [names]}.
common::JsonObject input_schema(const ToolSpec& tool);

// Runs the tool `name` with `arguments`, a JSON object of parameter name to
// value. The first parameter without a default that is absent (in declaration
// order) raises ToolArgumentError "missing required parameter '<name>'"; a
// value of the wrong JSON type raises ToolArgumentError; null for a parameter
// with a default means the default; keys that name no parameter are ignored.
// Answers the tool's result, a JSON object whose navigation answers carry the
// records' fields and the snapshot's freshness.
common::JsonValue call_tool(std::string_view name, const nlohmann::json& arguments);

// The answer to a name that matches several symbols, as both doors give it:
// {"error": the error's message, "query", "total": every match,
//  "candidates": [{"symbol", "qualifiedName", "kind", "path", "line",
//  "definedInRepository"}]}
// with at most symbols::CANDIDATE_LIMIT candidates in the error's order;
// "path" and the zero-based "line" are the candidate's definition (null for a
// symbol the repository does not define).
common::JsonObject ambiguity_json(const symbols::AmbiguousSymbolError& error);
// The same as text for an agent: the message, then one line per candidate
// with its symbol, qualified name, kind and "path:line" (one-based), and how many more
// matches there are when the list is bounded.
std::string ambiguity_text(const symbols::AmbiguousSymbolError& error);

// ------------------------------------------------- services of the component

// The process-wide query service over the data directory's published
// snapshots.
query::QueryService& service();

// The process-wide zoekt web-server lifecycle on the data directory's ".zoekt"
// folder, its pid file and log in the data directory.
search::ZoektLifecycle& zoekt();

// The base URL of a healthy zoekt web server that already runs, or none; never
// starts one and never raises.
std::optional<std::string> zoekt_base_url_or_none();

// A read-only connection to the published snapshot of `repo` (the name as the
// client sent it), usable on the calling thread; null when `repo` breaks the
// slug rule or has nothing published.
std::shared_ptr<common::Database> scip_conn_or_none(std::string_view repo);

// When the published snapshot of `slug` is a file SQLite cannot read (not a
// database, or cut short), the message that names the file and the command
// that builds a new one; none when there is no snapshot, it reads, or
// `slug` is no slug. SQLite's own text ("file is not a database") names no
// file: callers that catch its error on a snapshot answer this instead.
std::optional<std::string> unreadable_snapshot_message(std::string_view slug);

// {"indexing": the state of an index run of `slug` in flight, or null}. The
// state object holds "state" ("running", "starting", "failed-at-startup" or
// "abandoned"), "pid", "exitCode" and "log"; `indexed` is the caller's
// judgement that a snapshot is published. Reaps a child this process started
// for the slug once it has ended.
common::JsonObject indexing_fields(std::string_view slug, bool indexed);

// The getIndexStatus tool: whether `repo` is indexed and how fresh its
// snapshot is (against `repo_path`, else the registered path), its registry
// record, the run in flight, the snapshot's capabilities, and search
// coverage (documents the running zoekt server holds against the tracked
// files of the indexed commit). Never starts a zoekt server. Raises
// configuration::InvalidValueError for a name that is no slug.
common::JsonValue get_index_status(std::string_view repo,
                                   const std::optional<std::string>& repo_path = std::nullopt);

struct SpawnIndexOptions {
  // Run the semantic stage (the indexRepo tool never does).
  bool semantic = false;
  // Force SCIP enrichment on or off; none keeps the persisted choice.
  std::optional<bool> scip{};
};

// Starts `trevik index` on `path` as a detached child (its own session,
// stdout to /dev/null, stderr to the slug's index log) after writing the
// launch record, and answers at once:
//   {"started": true, "slug", "path", "pid", "log"}       a run was started
//   {"alreadyRunning": true, "slug", "state", "pid", "log"} one is in flight
//   {"error": message}                                     refused
// The path is made absolute once; a path outside every git work tree or
// without a usable slug is refused. Serialised per slug.
common::JsonObject spawn_index(std::string_view path, const SpawnIndexOptions& options = {});

// Stops the zoekt web server this process started, if any. Idempotent.
void shutdown();

}  // namespace trevik::mcp
