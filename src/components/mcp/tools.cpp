// The declaration table of the ten tools, the input schemas derived from it,
// and argument checking for call_tool().
#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/slug.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/json_convert.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"

namespace trevik::mcp {
namespace {

using common::JsonValue;

// Checked arguments of one call, by parameter name, defaults filled in.
class Arguments {
 public:
  // Takes the object check_arguments built, which holds one entry for each declared parameter. The
  // accessors below rely on that: they look a name up with at(), which throws when the key is
  // absent.
  explicit Arguments(nlohmann::json values) : values_(std::move(values)) {}
  // For parameters that always hold a string. A null entry makes get() throw, so a parameter whose
  // default may be null has to be read through optional_text.
  std::string text(const char* name) const { return values_.at(name).get<std::string>(); }
  // Null means "not given": check_arguments stores the declared default for an omitted or null
  // optional argument. An empty string is not null and comes back as a present, empty value.
  std::optional<std::string> optional_text(const char* name) const {
    const auto& value = values_.at(name);
    return value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
  }
  // By now only the JSON kind has been checked, not the range: a limit of 0 or an offset of -5
  // reaches the tool's function as the caller sent it.
  std::int64_t integer(const char* name) const { return values_.at(name).get<std::int64_t>(); }
  // Keeps three states apart: true, false and not given. Folding null into false would turn an
  // omitted `scip` into a request to switch enrichment off.
  std::optional<bool> optional_boolean(const char* name) const {
    const auto& value = values_.at(name);
    return value.is_null() ? std::nullopt : std::optional(value.get<bool>());
  }

 private:
  // A JSON object keyed by parameter name, with defaults already merged in. Names the tool does
  // not declare are not in it.
  nlohmann::json values_;
};

using Runner = std::function<JsonValue(const Arguments&)>;

// Outline entries in one documentSymbols page unless the caller asks for
// another size: about 25 KB of JSON.
constexpr std::int64_t DOCUMENT_SYMBOLS_PAGE = 100;
// References in one findReferences page unless the caller asks for another
// size: about 25 KB of JSON.
constexpr std::int64_t REFERENCES_PAGE = 200;
// Entries of each list in one callHierarchy page unless the caller asks for
// another size: about 30 KB of JSON.
constexpr std::int64_t CALLS_PAGE = 50;
// Hits in one searchCode page unless the caller asks for another size: at
// most about 100 KB of JSON when every line is as long as zoekt lets it be.
constexpr std::int64_t SEARCH_PAGE = 50;

// Ties a declaration to the code that runs it. Listing needs only the spec, which tools() copies
// out; the runner is reached through call_tool alone, after the arguments have passed the spec's
// checks.
struct Tool {
  ToolSpec spec;
  Runner run;
};

// The name "repo" is also the key call_tool looks up to improve an error message, so a rename here
// has to be made there and in the runners too.
ToolParam repo_param() {
  return {.name = "repo", .type = "str", .description = "Repository slug, as `trevik list` shows it."};
}

// Shared by the four symbol tools, so that they describe the accepted spellings in the same words.
ToolParam symbol_param() {
  return {
      .name = "symbol",
      .type = "str",
      .description =
          "A SCIP symbol, a `syntax:` identifier, or a bare or dotted name (Greeter, app.Greeter.greet, "
          "Greeter#greet)."};
}

// The default of 0 makes a call without an offset answer the first page; a client goes on by
// sending back the nextOffset it was given.
ToolParam offset_param() {
  return {.name = "offset",
          .type = "int",
          .kind = ParamKind::INTEGER,
          .required = false,
          .default_value = 0,
          .description = "First entry of the page (the previous answer's nextOffset)."};
}

// `page` does two jobs: check_arguments fills it in when the caller sends no limit, and
// input_schema publishes it as the "default". A findReferences call without a limit therefore runs
// with the 200 its schema shows.
ToolParam limit_param(std::int64_t page, std::string description) {
  return {.name = "limit",
          .type = "int",
          .kind = ParamKind::INTEGER,
          .required = false,
          .default_value = page,
          .description = std::move(description)};
}

// Builds the table in the order tools/list reports it. Each spec is filled by position, so the
// order of its strings matters. Nothing at compile time ties the names a runner reads to the names
// declared beside it: a misspelt one shows up as an exception from at() when the tool is called.
std::vector<Tool> make_tools() {
  std::vector<Tool> tools;
  tools.push_back(
      {{"documentSymbols",
        "document_symbols",
        "Outline of one file: its declarations with kind and range, from SCIP data where the file has it, "
        "else from tree-sitter declarations.\n\n"
        "Positions are zero-based. A large outline comes in pages of `limit` entries: `total` counts them "
        "all, and `truncated` with `nextOffset` says where the next page starts. When no outline can be "
        "given, `error` says why and `coverage` shows the file's syntax state; for a folder, a `note` names "
        "its files that have an outline. Every answer carries the snapshot's `freshness`.",
        {repo_param(),
         {.name = "path", .type = "str", .description = "File path relative to the repository root."},
         offset_param(),
         limit_param(DOCUMENT_SYMBOLS_PAGE, "Largest number of entries in the page (at least 1).")}},
       [](const Arguments& a) {
         // Both numbers are present even when the client sent neither: such a call runs with
         // offset 0 and limit 100.
         return detail::document_symbols(a.text("repo"), a.text("path"), a.integer("offset"),
                                         a.integer("limit"));
       }});
  tools.push_back(
      {{"goToDefinition",
        "go_to_definition",
        "Definition locations of a symbol, by SCIP symbol, syntax identifier or name.\n\n"
        "A name that matches several symbols answers with the candidates (at most ten, with the total): "
        "pass one candidate's symbol back. A bare name prefers symbols defined in this repository over "
        "dependencies. A SCIP-covered file answers from SCIP data, others from tree-sitter declarations. "
        "A name may also separate with \"::\" or \"#\" (HashMap#put), leave out a generic type's "
        "arguments (Vec::push or Vec.push for Vec<T, A>.push), and be qualified by the module that holds "
        "it, its file or a folder of it (env::var, thread::spawn, util.aborted for util.ts, asyncio.Future "
        "for asyncio/futures.py), a PHP name by its namespace (\\App\\Models\\User::save), a Go name as "
        "Go writes it, by receiver or import path ((*Server).Serve, (*Stack[T]).Push, net/http.Server), "
        "a Rust method as a stack trace names it (<SpanData as Ord>::cmp), "
        "a C type with its keyword (struct malloc_chunk), a PHP method as PHP calls it (SSH2->login), and a method as it is "
        "called (execute(), execute(Runnable)), whose argument types or number choose among overloads "
        "(of(int, Month, int)), and a class as it is called or created, for the constructor that runs "
        "(ConcurrentHashMap(int), new ArrayBlockingQueue<>(10)). A Ruby class or module that several files open answers with each "
        "opening. A C "
        "function that only a prototype declares answers with the prototype and a `note`.",
        {repo_param(), symbol_param()}},
       [](const Arguments& a) { return detail::go_to_definition(a.text("repo"), a.text("symbol")); }});
  tools.push_back(
      {{"findReferences",
        "find_references",
        "Every occurrence of a symbol, from SCIP occurrence data.\n\n"
        "Positions are zero-based. Many references come in pages of `limit` locations: `total` counts "
        "them all, and `truncated` with `nextOffset` says where the next page starts. Fails with a "
        "capability error when the snapshot has no SCIP occurrence data, so missing data is never "
        "mistaken for no references.",
        {repo_param(), symbol_param(), offset_param(),
         limit_param(REFERENCES_PAGE, "Largest number of locations in the page (at least 1).")}},
       [](const Arguments& a) {
         return detail::find_references(a.text("repo"), a.text("symbol"), a.integer("offset"),
                                        a.integer("limit"));
       }});
  tools.push_back(
      {{"callHierarchy",
        "call_hierarchy",
        "Incoming and outgoing calls of a function or method, one level deep, from SCIP data.\n\n"
        "A name that matches a type and a function or value of the same name answers for the latter; "
        "a method may be named as it is called (compile(), compile(schema)). Outgoing calls include the "
        "instances the definition makes (Foo(...), new Foo()) and the functions it calls through a variable "
        "(decode = obj.decode) where the file is unchanged since the index run; there a function that is only "
        "named as a value (handler = noop, items.map(format)) is not a call. "
        "Positions are zero-based. Both lists come in pages of `limit` entries from the same `offset`: "
        "`incomingTotal` and `outgoingTotal` count them all, and `truncated` with `nextOffset` says where "
        "the next page starts.",
        {repo_param(), symbol_param(), offset_param(),
         limit_param(CALLS_PAGE, "Largest number of entries of each list in the page (at least 1).")}},
       [](const Arguments& a) {
         // One offset and one limit go in for two lists, so a client steps through incoming and
         // outgoing calls together and cannot page one of them alone.
         return detail::call_hierarchy(a.text("repo"), a.text("symbol"), a.integer("offset"),
                                       a.integer("limit"));
       }});
  tools.push_back(
      {{"typeHierarchy",
        "type_hierarchy",
        "Supertypes and subtypes of a type, one level deep, from SCIP relationship data.\n\n"
        "Some indexers (scip-typescript) list every ancestor of a class: an entry related only through "
        "another listed entry names it in `via`, so the entries whose `via` is null are the one level. A "
        "name that matches a type and a value of the same name answers for the type.",
        {repo_param(), symbol_param()}},
       [](const Arguments& a) { return detail::type_hierarchy(a.text("repo"), a.text("symbol")); }});
  tools.push_back(
      {{"getIndexStatus",
        "get_index_status",
        "Whether a repository is indexed and how fresh its snapshot is, with its last run, a run in flight, "
        "its navigation capabilities and its search coverage.\n\n"
        "Freshness compares the published commit with the working copy's HEAD (of `repo_path`, else the "
        "registered path). Never starts the search server.",
        {repo_param(),
         {.name = "repo_path",
          .type = "Optional[str]",
          .required = false,
          .description = "Working copy to compare with; defaults to the registered path."}}},
       [](const Arguments& a) { return get_index_status(a.text("repo"), a.optional_text("repo_path")); }});
  tools.push_back(
      {{"searchCode",
        "search_code",
        "Text search over the indexed repositories with zoekt's query language (regular expressions, "
        "\"phrases\", file:, lang:, case:yes, -negation, or).\n\n"
        "Answers one hit per matching line (one-based line numbers). With `repo`, only hits of that "
        "repository. Starts the zoekt web server when none runs. `total` counts zoekt's matches (a line "
        "may hold several), also those beyond the lines it shows; the lines zoekt shows come in pages of "
        "`limit`, and `nextOffset` says where the next page starts. An answer without hits whose query holds "
        "regular-expression operators (code pasted as a query) has a `note` with the quoted query that finds "
        "the text as written, where that text occurs.",
        {{.name = "query", .type = "str", .description = "zoekt query."},
         {.name = "repo",
          .type = "Optional[str]",
          .required = false,
          .description = "Repository slug to search in; all repositories when omitted."},
         offset_param(),
         limit_param(SEARCH_PAGE, "Largest number of hits in the page (at least 1).")}},
       [](const Arguments& a) {
         // `repo` is optional here, unlike in the other tools that declare it: an omitted or null
         // one arrives as nullopt and leaves the search open to all repositories.
         return detail::search_code(a.text("query"), a.optional_text("repo"), a.integer("offset"),
                                    a.integer("limit"));
       }});
  tools.push_back(
      {{"semanticSearch",
        "semantic_search_tool",
        "Natural-language search in one repository: vector, text and symbol hits fused by rank.\n\n"
        "Needs the repository's semantic index (built by `trevik index`); answers chunks with one-based "
        "line ranges, their fused score and the legs that found them, and a `note` when a later index run "
        "(indexRepo) left the semantic index behind. Starts the zoekt web server for the text leg when "
        "none runs; the `note` says so when it cannot, and the answer then holds no text hits.",
        {repo_param(),
         {.name = "query", .type = "str", .description = "What to look for, in plain words or code terms."},
         {.name = "limit",
          .type = "int",
          .kind = ParamKind::INTEGER,
          .required = false,
          .default_value = 10,
          .description = "Largest number of results (at least 1)."}}},
       [](const Arguments& a) {
         // This tool declares no offset, so a client that wants more than the default 10 results
         // asks again with a larger limit.
         return detail::semantic_search_tool(a.text("repo"), a.text("query"), a.integer("limit"));
       }});
  tools.push_back(
      {{"blastRadius",
        "blast_radius_tool",
        "Packages that depend on a package or on the package of a symbol, directly and transitively, "
        "across the indexed repositories.\n\n"
        "`symbol_or_package` is a package name as the dependency graph keeps it (\"npm lodash\", or "
        "\"lodash\" alone) or a symbol of the repository, whose package is used.",
        {repo_param(),
         {.name = "symbol_or_package",
          .type = "str",
          .description = "Package name, or a symbol (SCIP symbol, bare or dotted name)."}}},
       [](const Arguments& a) {
         // One string carries either a package name or a symbol; it is passed on as sent, and
         // telling the two apart is left to the called function.
         return detail::blast_radius_tool(a.text("repo"), a.text("symbol_or_package"));
       }});
  tools.push_back(
      {{"indexRepo",
        "index_repo_tool",
        "Start indexing a git repository in the background, without the semantic stage.\n\n"
        "Answers at once with the run's slug, pid and log; `alreadyRunning` when a run of that repository "
        "is in flight. Follow it with getIndexStatus.",
        {{.name = "repo_path", .type = "str", .description = "Path of the repository's working copy."},
         {.name = "scip",
          .type = "Optional[bool]",
          .kind = ParamKind::BOOLEAN,
          .required = false,
          .description = "Force SCIP enrichment on or off; the persisted choice when omitted."}}},
       [](const Arguments& a) {
         // The repository is named by a path under "repo_path", so the "repo" lookups in
         // call_tool's handlers find nothing for this tool and its errors pass through unchanged.
         return detail::index_repo_tool(a.text("repo_path"), a.optional_boolean("scip"));
       }});
  return tools;
}

// Built on first use and kept until the program ends. Initialization of a local static is
// thread-safe, and the table is const, so references into it stay valid.
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> table = make_tools();
  return table;
}

// Gives the JSON Schema name of a kind. The same word appears in the schema and in the
// mistyped-argument message, so the client reads one vocabulary in both.
const char* kind_name(ParamKind kind) {
  switch (kind) {
    case ParamKind::STRING: return "string";
    case ParamKind::INTEGER: return "integer";
    case ParamKind::BOOLEAN: return "boolean";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, which lets
  // the compiler warn when a new kind is added without a name.
  return "string";
}

// Checks the JSON type strictly and converts nothing: the string "5" is not an integer, and the
// number 1 is not a boolean.
bool has_kind(const nlohmann::json& value, ParamKind kind) {
  switch (kind) {
    case ParamKind::STRING: return value.is_string();
    // True for signed and unsigned integers, false for a number parsed as floating point: 10 is
    // accepted, 10.0 is refused.
    case ParamKind::INTEGER: return value.is_number_integer();
    case ParamKind::BOOLEAN: return value.is_boolean();
  }
  return false;
}

// The arguments checked against the declarations, defaults filled in.
Arguments check_arguments(const ToolSpec& spec, const nlohmann::json& arguments) {
  // find() with a key, used below and in call_tool's handlers, is meant for objects, so any other
  // JSON value is turned away first.
  if (!arguments.is_object()) throw ToolArgumentError("arguments must be a JSON object");
  // A pass of its own, so a missing parameter is reported before any mistyped one. With several
  // missing, the first in declaration order is named.
  for (const auto& param : spec.params) {
    // contains() is true for an explicit null. {"repo": null} therefore gets past this test and
    // fails the kind check below with "parameter 'repo' must be a string".
    if (param.required && !arguments.contains(param.name)) {
      throw ToolArgumentError("missing required parameter '" + param.name + "'");
    }
  }
  nlohmann::json checked = nlohmann::json::object();
  // Walks the declarations rather than the arguments, which gives each declared parameter an
  // entry. An argument that no parameter declares is not copied and raises no error.
  for (const auto& param : spec.params) {
    const auto found = arguments.find(param.name);
    // For an optional parameter null counts as omitted: {"limit": null} gives searchCode its
    // default of 50. For a required one null falls through to the kind check.
    if (found == arguments.end() || (found->is_null() && !param.required)) {
      // The default is stored without a kind check. A null default stays null, which the optional
      // accessors turn into nullopt.
      checked[param.name] = detail::to_nlohmann<nlohmann::json>(param.default_value);
      continue;
    }
    if (!has_kind(*found, param.kind)) {
      // The article follows the kind: "must be an integer", but "must be a string" and "must be a
      // boolean".
      throw ToolArgumentError("parameter '" + param.name + "' must be " +
                              (param.kind == ParamKind::INTEGER ? "an " : "a ") + kind_name(param.kind));
    }
    checked[param.name] = *found;
  }
  return Arguments(std::move(checked));
}

}  // namespace

// Copies the specs out once, in table order and without their runners. The vector is never changed
// afterwards, so find_tool can hand out pointers into it.
const std::vector<ToolSpec>& tools() {
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> out;
    for (const auto& tool : tool_table()) out.push_back(tool.spec);
    return out;
  }();
  return specs;
}

// Matches the whole name, case included. The pointer refers to the static list: the caller does
// not own it, and it stays valid until the program ends. An unknown name gives nullptr.
const ToolSpec* find_tool(std::string_view name) {
  const auto& specs = tools();
  const auto it = std::find_if(specs.begin(), specs.end(), [&](const ToolSpec& s) { return s.name == name; });
  return it == specs.end() ? nullptr : &*it;
}

// The short form of a tool's documentation: its first line, here the summary before the blank
// line. A doc string must therefore keep its summary free of line feeds, or the short form is cut
// off.
std::string description(const ToolSpec& tool) {
  const std::string doc = common::strip(tool.doc);
  const auto lines = common::splitlines(doc);
  // A blank doc may leave no lines at all, and front() on an empty vector is undefined, so the
  // empty case is answered first.
  return lines.empty() ? std::string() : common::strip(lines.front());
}

// Derives the schema from the same declarations check_arguments enforces, so the two cannot drift
// apart. The `limit` of findReferences, for example, becomes type "integer" with default 200 and
// stays out of "required".
common::JsonObject input_schema(const ToolSpec& tool) {
  common::JsonObject properties;
  common::JsonArray required;
  for (const auto& param : tool.params) {
    common::JsonObject property{{"type", kind_name(param.kind)}, {"description", param.description}};
    // Tests for null, not for a zero or empty value: the offset's default of 0 is published, while
    // a null default leaves the key out and the parameter shows as merely optional.
    if (!std::holds_alternative<std::nullptr_t>(param.default_value.variant())) {
      property.emplace_back("default", param.default_value);
    }
    properties.emplace_back(param.name, std::move(property));
    if (param.required) required.emplace_back(param.name);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Finds the tool, checks the arguments, then runs it. Failures of the first two steps have their
// own exception types, which the server answers as invalid parameters; failures of the run pass
// through the handlers below, where two kinds may gain a clearer message.
common::JsonValue call_tool(std::string_view name, const nlohmann::json& arguments) {
  const auto& table = tool_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Tool& t) { return t.spec.name == name; });
  if (it == table.end()) throw UnknownToolError("no such tool: " + std::string(name));
  // Stands outside the try block, so a refused argument leaves with its own message and is not
  // reworded by the handlers.
  const Arguments checked = check_arguments(it->spec, arguments);
  try {
    return it->run(checked);
  } catch (const configuration::InvalidValueError& e) {
    // A repository named by its path or with capitals: the refusal, of its
    // own type, says which slug to pass.
    const auto repo = arguments.find("repo");
    // Reads the arguments as sent. With no repository, a null one or a valid slug, the refused
    // value must be something else, so no hint is added; a bare throw passes on the same exception
    // object with its type intact.
    if (repo == arguments.end() || !repo->is_string() || common::is_valid_slug(repo->get<std::string>())) throw;
    // Appends the hint after the original text and hands on the original cause, so the new
    // exception loses nothing the first one said.
    throw configuration::InvalidValueError(
        std::string(e.what()) + "; " + detail::misnamed_repo_hint(repo->get<std::string>()), e.cause());
  } catch (const common::SqliteError&) {
    // SQLite's own text ("file is not a database") names no file: where the
    // repository's snapshot is the file it cannot read, the refusal names it.
    const auto repo = arguments.find("repo");
    // `repo` may be absent, as in indexRepo, or null, as in a searchCode call over all
    // repositories. There is then no snapshot to name, and SQLite's error goes on as it is.
    if (repo == arguments.end() || !repo->is_string()) throw;
    const auto unreadable = unreadable_snapshot_message(repo->get<std::string>());
    // No message means this repository's snapshot was not found to be the unreadable file; naming
    // it would mislead, so the first error is kept.
    if (!unreadable) throw;
    // current_exception() is taken while the SQLite error is still being handled, which keeps that
    // error attached as the cause behind the message that names the file.
    throw ToolError(*unreadable, std::current_exception());
  }
}

}  // namespace trevik::mcp
