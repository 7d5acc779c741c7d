// The MCP component in process: the declaration table and its schemas,
// argument checking, the navigation tools on a published snapshot, index
// status and run state, snapshot connections and the blast radius.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "fennick/fennick.hpp"
#include "interfaces/mcp.hpp"
#include "components/mcp/stdio_server.hpp"
#include "jobs/launch_record.hpp"
#include "query/records.hpp"
#include "query/scenario.hpp"
#include "support/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::mcp {
namespace {

using nlohmann::json;
using query::fixture::DataHome;

// The service and its connection cache are process-wide, so every test of
// the process shares one data directory, removed when the process ends.
DataHome& home() {
  static DataHome shared;
  return shared;
}

// Writes the value as the product serialises it and parses that text with the test's JSON library,
// so expectations compare what a reader of the output would get.
json to_json(const common::JsonValue& value) { return json::parse(common::write_json(value)); }

// Calls a tool directly, without the protocol around it. A refusal therefore arrives as a typed
// C++ exception, which the tests catch by class; definition_result goes through handle_line
// instead and sees the same refusal as an error result.
json call(std::string_view tool, const json& arguments) { return to_json(call_tool(tool, arguments)); }

// goToDefinition's answer over the protocol: a refusal with its text and
// note as an agent reads them.
json definition_result(const std::string& repo, const std::string& name) {
  // This is a JSON-RPC request as one line of text. The handler returns an optional, and value()
  // throws if a request that carries an id gets no answer, which fails the test instead of reading
  // an empty one.
  const json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "goToDefinition"}, {"arguments", {{"repo", repo}, {"symbol", name}}}}}};
  return json::parse(handle_line(request.dump()).value())["result"];
}

class McpComponentTest : public ::testing::Test {
 protected:
  // Each test starts with no registry, whatever rows an earlier test of the
  // process wrote into the shared data directory.
  void SetUp() override {
    // Every test can count on the demo snapshot being there. A test that also needs a registry row
    // opens a Registry itself, mostly in a block of its own so that the connection is closed
    // before a tool reads the file.
    home().ensure("demo", query::fixture::main_scenario());
    // SQLite may keep recent writes in the -wal file and its index in -shm, so the three files go
    // together: a log left behind would not belong to the next database at this path. Removing a
    // file that does not exist is no error for this call.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(registry_path().string() + suffix);
  }
  std::filesystem::path registry_path() const { return home().path() / "registry.db"; }
};

TEST_F(McpComponentTest, TableListsTheTenToolsInCatalogOrderWithObjectSchemas) {
  std::vector<std::string> names;
  std::vector<std::string> functions;
  // Names and functions are collected into vectors, so the comparisons below check the order of
  // the table as well as its contents. A new tool must be added to both lists at the same
  // position.
  for (const auto& tool : tools()) {
    names.push_back(tool.name);
    functions.push_back(tool.function);
    const json schema = to_json(input_schema(tool));
    EXPECT_EQ(schema["type"], "object") << tool.name;
    EXPECT_EQ(schema["properties"].size(), tool.params.size()) << tool.name;
    EXPECT_FALSE(description(tool).empty()) << tool.name;
    EXPECT_EQ(description(tool).find('\n'), std::string::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"documentSymbols", "goToDefinition", "findReferences",
                                             "callHierarchy", "typeHierarchy", "getIndexStatus", "searchCode",
                                             "semanticSearch", "blastRadius", "indexRepo"}));
  EXPECT_EQ(functions,
            (std::vector<std::string>{"document_symbols", "go_to_definition", "find_references",
                                      "call_hierarchy", "type_hierarchy", "get_index_status", "search_code",
                                      "semantic_search_tool", "blast_radius_tool", "index_repo_tool"}));

  // A parameter with a default is left out of "required": limit has the default 10, so only repo
  // and query remain, in the order of their declaration.
  const json semantic = to_json(input_schema(*find_tool("semanticSearch")));
  EXPECT_EQ(semantic["required"], json({"repo", "query"}));
  EXPECT_EQ(semantic["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(semantic["properties"]["limit"]["default"], 10);
  const json status = to_json(input_schema(*find_tool("getIndexStatus")));
  EXPECT_EQ(status["required"], json({"repo"}));
  // An optional parameter without a meaningful default shows none in the schema, so repo_path may
  // be left out but the schema does not say that it is null.
  EXPECT_FALSE(status["properties"]["repo_path"].contains("default"));
  EXPECT_EQ(find_tool("indexRepo")->params[1].type, "Optional[bool]");
  // The lookup compares case, so a name that differs only in its capitals yields a null pointer.
  // The dereferences above rely on their names being exact.
  EXPECT_EQ(find_tool("documentsymbols"), nullptr);
}

// The table covers the three ways in which arguments fail: a parameter that is missing, one of the
// wrong type and a query without content. One message is raised for each call, and its exact
// wording is what the caller reads.
TEST_F(McpComponentTest, ArgumentsAreCheckedAgainstTheDeclarations) {
  struct Case {
    const char* label;
    const char* tool;
    json arguments;
    const char* message;
  };
  // Values are refused, not converted: the text "3" is no integer, the text "no" is no boolean,
  // and a null given for a required parameter counts as a wrong type rather than as missing. When
  // both repo and symbol are absent, the message names repo, the one declared first.
  const Case cases[] = {
      {"two missing: the first in declaration order", "goToDefinition", json::object(),
       "missing required parameter 'repo'"},
      {"camel case key does not name the parameter",
       "blastRadius",
       {{"repo", "demo"}, {"symbolOrPackage", "x"}},
       "missing required parameter 'symbol_or_package'"},
      {"number for a string",
       "documentSymbols",
       {{"repo", "demo"}, {"path", 5}},
       "parameter 'path' must be a string"},
      {"null for a required parameter",
       "documentSymbols",
       {{"repo", nullptr}, {"path", "x"}},
       "parameter 'repo' must be a string"},
      {"numeric text for an integer",
       "semanticSearch",
       {{"repo", "demo"}, {"query", "q"}, {"limit", "3"}},
       "parameter 'limit' must be an integer"},
      {"text for a boolean",
       "indexRepo",
       {{"repo_path", "/x"}, {"scip", "no"}},
       "parameter 'scip' must be a boolean"},
      {"arguments not an object", "getIndexStatus", json::array(), "arguments must be a JSON object"},
      // No hits would read as nothing matching.
      {"blank text query", "searchCode", {{"query", " \t"}}, "parameter 'query' must not be empty"},
      {"empty semantic query",
       "semanticSearch",
       {{"repo", "demo"}, {"query", ""}},
       "parameter 'query' must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(test_support::raised_message<ToolArgumentError>([&] { call_tool(c.tool, c.arguments); },
                                                              "ToolArgumentError"),
              c.message);
  }
  // An unknown tool has an error class of its own, so a caller can tell a wrong tool name from
  // wrong arguments. Capitals count here too: GoToDefinition is not goToDefinition.
  EXPECT_EQ(test_support::raised_message<UnknownToolError>(
                [] { call_tool("GoToDefinition", json::object()); }, "UnknownToolError"),
            "no such tool: GoToDefinition");
}

// Walks through the five navigation tools on the demo snapshot and checks the shape of each
// answer, the record of how fresh the snapshot is, and the notes that explain an entry left out of
// a list.
TEST_F(McpComponentTest, NavigationToolsAnswerWithRecordsAndFreshness) {
  // An extra key is ignored.
  const json outline = call("documentSymbols", {{"repo", "demo"}, {"path", "src/app.py"}, {"extra", true}});
  EXPECT_EQ(outline["path"], "src/app.py");
  ASSERT_TRUE(outline["entries"].is_array());
  ASSERT_FALSE(outline["entries"].empty());
  EXPECT_EQ(outline["entries"][0]["symbol"], query::fixture::GREETER);
  EXPECT_EQ(outline["entries"][0]["range"]["start"], json({{"line", 0}, {"character", 0}}));
  EXPECT_TRUE(outline["error"].is_null());
  EXPECT_EQ(outline["freshness"]["commit"], "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(outline["freshness"]["generation"], "gen-1");
  EXPECT_EQ(outline["freshness"]["freshness"], "fresh");
  EXPECT_EQ(outline["freshness"]["generatedAt"], "2026-12-14T05:06:07+00:00");

  // This file has no SCIP data, so its outline comes from the syntax parser. The answer says so in
  // "source", and gives the unit in which its columns are counted.
  const json syntax_outline = call("documentSymbols", {{"repo", "demo"}, {"path", "src/plain.py"}});
  ASSERT_FALSE(syntax_outline["entries"].empty());
  EXPECT_EQ(syntax_outline["entries"][0]["source"], "tree-sitter");
  EXPECT_EQ(syntax_outline["positionEncoding"], "utf-8");

  const json definition = call("goToDefinition", {{"repo", "demo"}, {"symbol", "Greeter"}});
  EXPECT_EQ(definition["symbol"], query::fixture::GREETER);
  // The assertion ends the test when the list has another size. Without it, the indexing below
  // would read an element that does not exist, which is undefined for a constant JSON array.
  ASSERT_EQ(definition["locations"].size(), 1u);
  EXPECT_EQ(definition["locations"][0]["path"], "src/app.py");
  // A location that comes from SCIP carries no "source" key. The key marks an answer taken from
  // the syntax parser instead.
  EXPECT_FALSE(definition["locations"][0].contains("source"));

  const json references = call("findReferences", {{"repo", "demo"}, {"symbol", query::fixture::HELPER}});
  EXPECT_FALSE(references["locations"].empty());
  const json types = call("typeHierarchy", {{"repo", "demo"}, {"symbol", query::fixture::CHILD}});
  EXPECT_FALSE(types["supertypes"].empty());
  // A supertype of another package has no location, so no entry: the note
  // names it.
  EXPECT_EQ(types["note"],
            "supertypes that the repository's indexed files do not define have no location and no entry: " +
                query::fixture::EXTERNAL);
  EXPECT_FALSE(call("typeHierarchy", {{"repo", "demo"}, {"symbol", query::fixture::TWICE}}).contains("note"));
  const json calls = call("callHierarchy", {{"repo", "demo"}, {"symbol", query::fixture::HELPER}});
  EXPECT_TRUE(calls.contains("incoming") && calls.contains("outgoing"));
}

TEST_F(McpComponentTest, TypeHierarchyNamesTheListedTypeAnEntryIsReachedThrough) {
  // Each class's relationship list names every ancestor: Leaf's are Block,
  // Parent and Node. An entry reached through another listed one names the
  // nearest of them.
  home().ensure("kinds", query::fixture::kinds_scenario());
  using query::fixture::BLOCK, query::fixture::LEAF, query::fixture::NODE, query::fixture::PARENT;
  // Reduces each entry to its symbol and the type it is reached through. A missing "via" key
  // becomes the text "<no via>", so it cannot pass for the null that marks a direct relation.
  const auto via = [](const json& entries) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : entries) out.emplace_back(e["symbol"]["symbol"], e.value("via", json("<no via>")));
    return out;
  };
  using Vias = std::vector<std::pair<std::string, json>>;
  const json block = call("typeHierarchy", {{"repo", "kinds"}, {"symbol", "Block"}});
  // Block's own list names both Parent and Node, but Parent's list names Node as well. Parent is
  // thus direct, with a null via, and Node is reported as reached through Parent.
  EXPECT_EQ(via(block["supertypes"]), (Vias{{PARENT, nullptr}, {NODE, PARENT}}));
  EXPECT_EQ(via(block["subtypes"]), (Vias{{LEAF, nullptr}}));
  const json node = call("typeHierarchy", {{"repo", "kinds"}, {"symbol", "Node"}});
  // The same rule applies downwards. Parent is directly below Node, Block is reached through
  // Parent, and Leaf through Block and not through Parent, since Block is the nearer of the two.
  EXPECT_EQ(via(node["subtypes"]), (Vias{{PARENT, nullptr}, {BLOCK, PARENT}, {LEAF, BLOCK}}));
  const json leaf = call("typeHierarchy", {{"repo", "kinds"}, {"symbol", "Leaf"}});
  EXPECT_EQ(via(leaf["supertypes"]), (Vias{{BLOCK, nullptr}, {PARENT, BLOCK}, {NODE, PARENT}}));
}

TEST_F(McpComponentTest, ReferencesOfAClassNameItsConstructorWhereNewCallsIt) {
  // scip-typescript records `new Node()` as an occurrence of Node's
  // constructor: the class's references say where those are.
  home().ensure("kinds", query::fixture::kinds_scenario());
  // The two occurrences that the note counts are the definition of the constructor and one place
  // that creates an instance. Asking for the constructor itself must then return the same total,
  // so the note and the answer it points to agree.
  const json node = call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::NODE}});
  EXPECT_EQ(node["note"], "the places that create an instance (new Node(...)) are occurrences of its constructor, not "
                          "of the class: findReferences of " +
                              query::fixture::NODE_CONSTRUCTOR + " lists them (2 with its definition)");
  EXPECT_EQ(call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::NODE_CONSTRUCTOR}})["total"], 2);
  // A class without a constructor of its own, a function: no note.
  EXPECT_FALSE(call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::LEAF}}).contains("note"));
  EXPECT_FALSE(call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::BUILD_FN}}).contains("note"));
}

TEST_F(McpComponentTest, ReferencesAndCallersOfAPythonInitializerNameTheCallsOfItsClass) {
  // scip-python records Queue(8) as an occurrence of the class, so its
  // __init__ has no reference but its definition and no caller.
  const auto py = [](const std::string& descriptors) { return "scip-python python q 1.0 `q`/" + descriptors; };
  using test_support::ConverterOccurrence;
  // This index describes a small Python file by positions alone. Queue is created once inside
  // main, while Plain is defined and never used, which gives one class that needs the note and one
  // that does not.
  test_support::ConverterIndex index;
  index.symbols = {{.symbol = py("Queue#"), .kind = 7, .display_name = "Queue"},
                   {.symbol = py("Queue#__init__()."), .kind = 26, .display_name = "__init__"},
                   {.symbol = py("Plain#__init__()."), .kind = 26, .display_name = "__init__"}};
  index.documents = {
      {.relative_path = "q.py",
       .occurrences = {{.range = {0, 6, 11}, .symbol = py("Queue#"), .symbol_roles = 1, .enclosing_range = {0, 0, 2, 0}},
                       {.range = {1, 8, 16},
                        .symbol = py("Queue#__init__()."),
                        .symbol_roles = 1,
                        .enclosing_range = {1, 4, 2, 0}},
                       {.range = {3, 6, 11}, .symbol = py("Plain#"), .symbol_roles = 1, .enclosing_range = {3, 0, 5, 0}},
                       {.range = {4, 8, 16},
                        .symbol = py("Plain#__init__()."),
                        .symbol_roles = 1,
                        .enclosing_range = {4, 4, 5, 0}},
                       {.range = {6, 4, 8}, .symbol = py("main()."), .symbol_roles = 1, .enclosing_range = {6, 0, 8, 0}},
                       {.range = {7, 11, 16}, .symbol = py("Queue#"), .symbol_roles = 8}}}};
  query::fixture::SnapshotContents spec;
  spec.scip = std::move(index);
  spec.files = {{.file_path = "q.py"}};
  home().ensure("queues", spec);
  const std::string note = "the places that make an instance (Queue(...)) are occurrences of the class, not of "
                           "__init__: findReferences of " + py("Queue#") +
                           " lists them among its 2 occurrences, and callHierarchy of it their callers";
  // Both tools must give the same note, because both would otherwise answer with an empty or
  // nearly empty list that reads as if nothing ever made a Queue.
  for (const char* tool : {"findReferences", "callHierarchy"}) {
    SCOPED_TRACE(tool);
    const json answer = call(tool, {{"repo", "queues"}, {"symbol", "Queue.__init__"}});
    EXPECT_EQ(answer["symbol"], py("Queue#__init__()."));
    // Reading the note with an empty default turns a missing note into a plain mismatch instead of
    // an exception that would hide the answer.
    EXPECT_EQ(answer.value("note", ""), note);
    // A class that nothing calls, and a method other than __init__: no note.
    EXPECT_FALSE(call(tool, {{"repo", "queues"}, {"symbol", "Plain.__init__"}}).contains("note"));
    EXPECT_FALSE(call(tool, {{"repo", "queues"}, {"symbol", "main"}}).contains("note"));
  }
}

TEST_F(McpComponentTest, UsesResolvedToAnInstalledCopyOfTheModuleAreNamed) {
  // The repository defines src.pkg.inst's install; the file that calls it
  // uses the installed package's pkg.inst install.
  home().ensure("kinds", query::fixture::kinds_scenario());
  // The count in brackets is the number of uses that went to the copy. The two answers below hold
  // none of them: the references are one in total, and there is no incoming call at all.
  const std::string note = "the indexer resolved other uses of this name to " + query::fixture::COPY_INSTALL +
                           ", a copy of its module outside the repository (an installed package, as when a src/ "
                           "layout's package is also installed): findReferences and callHierarchy of that symbol "
                           "list them (1)";
  // Without the note, a total of one and no caller would look like a function that nobody uses,
  // although the repository does call it by this name.
  const json references = call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::SRC_INSTALL}});
  EXPECT_EQ(references["total"], 1);
  EXPECT_EQ(references.value("note", ""), note);
  const json calls = call("callHierarchy", {{"repo", "kinds"}, {"symbol", query::fixture::SRC_INSTALL}});
  EXPECT_EQ(calls["incomingTotal"], 0);
  EXPECT_EQ(calls.value("note", ""), note);
  // The copy's own uses, and a symbol used beyond the files that define it:
  // no note.
  EXPECT_FALSE(call("findReferences", {{"repo", "kinds"}, {"symbol", query::fixture::COPY_INSTALL}}).contains("note"));
  EXPECT_FALSE(call("callHierarchy", {{"repo", "kinds"}, {"symbol", query::fixture::BUILD_FN}}).contains("note"));
}

TEST_F(McpComponentTest, DefinitionsOutsideTheRepositorySaySo) {
  // A symbol of another package, used but never defined here: the empty
  // list says why it is empty.
  const std::string outside =
      "not defined in the repository's indexed files (it comes from a dependency or the standard "
      "library, or the indexer could not place its definition), so the snapshot has no definition "
      "location for it; findReferences and callHierarchy answer where the repository uses it";
  // Asked by its full symbol string, a symbol of another package is known, so the tool answers
  // with an empty list and a note. Asked by name, as in the loop below, it has no candidate and
  // the tool refuses. Both carry the same explanation, which is why that text is built once.
  json exact = call("goToDefinition", {{"repo", "demo"}, {"symbol", query::fixture::EXTERNAL}});
  EXPECT_EQ(exact["symbol"], query::fixture::EXTERNAL);
  EXPECT_EQ(exact["locations"], json::array());
  EXPECT_EQ(exact["note"], "this symbol is " + outside);
  EXPECT_FALSE(call("goToDefinition", {{"repo", "demo"}, {"symbol", query::fixture::GREETER}}).contains("note"));

  // Its name has no definition candidate, yet findReferences answers for
  // it: the refusal names the symbol.
  for (const std::string name : {"External", "ext.External", "ext::External"}) {
    // The three spellings are the bare name, the dotted one and the one with double colons. Each
    // must lead to the same external symbol, and the refusal repeats the spelling that the caller
    // used.
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] { call_tool("goToDefinition", {{"repo", "demo"}, {"symbol", name}}); },
                  "SymbolNotFoundError"),
              "no symbol named '" + name +
                  "' in this index (searched SCIP definitions and syntax declarations); '" + name +
                  "' names " + query::fixture::EXTERNAL + ", " + outside);
    // The refusal promises that findReferences answers for this name, so the test keeps that
    // promise to account with the very same text.
    EXPECT_EQ(call("findReferences", {{"repo", "demo"}, {"symbol", name}})["symbol"], query::fixture::EXTERNAL);
  }
  // A name of nothing keeps the plain refusal.
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [&] { call_tool("goToDefinition", {{"repo", "demo"}, {"symbol", "NoSuchName"}}); },
                "SymbolNotFoundError"),
            "no symbol named 'NoSuchName' in this index (searched SCIP definitions and syntax declarations)");
  // Over the protocol, the refusal of a name of nothing notes which names the
  // index declares; that of a dependency's symbol says what it names instead.
  const auto answer = [](const std::string& name) { return definition_result("demo", name); };
  // The fixture holds a file whose parse is partial, where a declaration
  // may be missing.
  const std::string note =
      "goToDefinition finds the functions, methods, types and modules or namespaces that the code "
      "declares; variables and constants (unless bound to a function), fields, enum members and macros "
      "(vec!, #define) are not declarations here, and searchCode finds where such a name is written; 1 file "
      "of the index parsed only in part (the grammar could not read all of it, often for a macro), and "
      "declarations in it may be missing";
  // The name of a macro is a typical thing to ask for in vain, because macros are not among the
  // declarations that the index holds. The note says so and sends the reader to searchCode.
  const json nothing = answer("vec!");
  const std::string refusal =
      "no symbol named 'vec!' in this index (searched SCIP definitions and syntax declarations)";
  // A refusal travels twice. The text for the reader joins the message and the note with a blank
  // line between them, while the structured form keeps them under separate keys, so a program need
  // not split the text.
  EXPECT_EQ(nothing["isError"], true);
  EXPECT_EQ(nothing["content"][0]["text"], refusal + "\n\nnote: " + note);
  EXPECT_EQ(nothing["structuredContent"], json({{"error", refusal}, {"note", note}}));
  const json external = answer("External");
  EXPECT_EQ(external["isError"], true);
  EXPECT_FALSE(external.contains("structuredContent")) << external.dump();
}

TEST_F(McpComponentTest, ANameThatScipMakesLocalNamesItsSyntaxDeclarations) {
  // Compiled code makes a namespace of a closure, and scip-typescript gives
  // the functions declared in it local symbols only:
  //   var Disposable; (function (Disposable) { function dispose() {...}
  //   Disposable.dispose = dispose; })(Disposable || (Disposable = {}));
  // The file has SCIP definitions, so its declarations are no candidates.
  const auto ts = [](const std::string& descriptors) { return "scip-typescript npm rpc 1.0 " + descriptors; };
  // The first file holds a variable with a global symbol and a function that has only the local
  // symbol "local 1". The second holds a method with a global symbol. A local symbol bears no name
  // that can be looked up, so the function can be found through its syntax declaration only.
  test_support::ConverterIndex index;
  index.documents = {
      {.relative_path = "disposable.js",
       .occurrences = {{.range = {0, 4, 14}, .symbol = ts("`disposable.js`/Disposable."), .symbol_roles = 1},
                       {.range = {2, 13, 20}, .symbol = "local 1", .symbol_roles = 1, .enclosing_range = {2, 4, 4, 5}}}},
      {.relative_path = "factory.js",
       .occurrences = {{.range = {1, 4, 11},
                        .symbol = ts("`factory.js`/Factory#dispose()."),
                        .symbol_roles = 1,
                        .enclosing_range = {1, 4, 3, 5}}}}};
  query::fixture::SnapshotContents spec;
  spec.scip = std::move(index);
  spec.files = {{.file_path = "disposable.js"}, {.file_path = "factory.js"}};
  // Builds a method that spans three lines, from column 4 of its first line to column 5 of its
  // last. The selection is seven columns wide because "release" and "dispose" both have seven
  // letters; a name of another length would need another width.
  const auto method = [](const char* id, const char* path, const char* name, const char* qualified,
                         std::int64_t line, std::int64_t column) {
    return query::fixture::Declaration{.symbol = id,
                                       .file_path = path,
                                       .name = name,
                                       .qualified_name = qualified,
                                       .kind = "METHOD",
                                       .declaration = {line, 4, line + 2, 5},
                                       .selection = {line, column, line, column + 7}};
  };
  // The declaration of release covers the same span, {2, 4, 4, 5}, as the definition of "local 1"
  // in the SCIP data. That match is what makes the two the same function.
  spec.declarations = {method("syntax:release", "disposable.js", "release", "release", 2, 13),
                       method("syntax:factory-dispose", "factory.js", "dispose", "Factory.dispose", 1, 4)};
  home().ensure("closures", spec);
  const auto answer = [](const std::string& name) { return definition_result("closures", name); };
  const json release = answer("release");
  EXPECT_EQ(release["isError"], true);
  EXPECT_EQ(release["structuredContent"]["error"],
            "no symbol named 'release' in this index (searched SCIP definitions and syntax declarations)");
  EXPECT_EQ(release["structuredContent"].value("note", ""),
            "the SCIP data gives a declaration of this name no definition (an indexer may make a declaration "
            "local, as scip-typescript does the functions in the closure of a compiled namespace, or leave its "
            "definition out), and a file that SCIP covers offers no syntax candidates, so it is no definition "
            "candidate: syntax:release (release, disposable.js:3); goToDefinition of such an identifier answers "
            "its declaration");
  // So is one named by its module, as a qualified name names it.
  EXPECT_THAT(answer("disposable.release")["structuredContent"].value("note", ""),
              ::testing::HasSubstr("no definition candidate: syntax:release (release, disposable.js:3)"));
  // The identifier answers; a name that a SCIP symbol bears answers with it,
  // and one that nothing declares keeps the note on what declarations are.
  EXPECT_EQ(call("goToDefinition", {{"repo", "closures"}, {"symbol", "syntax:release"}})["locations"][0]["path"],
            "disposable.js");
  // Here the name has a global SCIP symbol, the method of Factory, so it is answered without a
  // refusal or a note.
  EXPECT_EQ(call("goToDefinition", {{"repo", "closures"}, {"symbol", "dispose"}})["symbol"],
            ts("`factory.js`/Factory#dispose()."));
  EXPECT_THAT(answer("missing")["structuredContent"].value("note", ""),
              ::testing::StartsWith("goToDefinition finds the functions, methods, types"));
}

TEST_F(McpComponentTest, ScipToolsTakeTheDeclarationThatAReExportingVariableNames) {
  // loads = decoder.loads makes `loads` ambiguous between the function and
  // the variable; goToDefinition answers the function, and so do the tools
  // that need SCIP data, rather than list both.
  test_support::GitRepo repo;
  // The files are really committed, so the positions in the index below must match this text. In
  // the second line of the first file, "loads = decoder." takes 16 columns, which puts the
  // function's name at columns 16 to 21.
  const std::string head = repo.commit_files(
      {{"pkg/__init__.py", "from pkg import decoder\nloads = decoder.loads\n"},
       {"pkg/decoder.py", "def loads(s):\n    return s\n\n\ndef load(f):\n    return loads(f)\n"}});
  // Makes a symbol of the Python package pkg. The variable and the function get different
  // descriptors, "pkg/loads." and "`pkg.decoder`/loads().", and it is the bare name loads that
  // fits both.
  const auto ts = [](const std::string& descriptors) { return "scip-python python pkg 1.0 " + descriptors; };
  const std::string loads = ts("`pkg.decoder`/loads().");
  test_support::ConverterIndex index;
  index.documents = {
      {.relative_path = "pkg/__init__.py",
       .occurrences = {{.range = {1, 0, 5}, .symbol = ts("pkg/loads."), .symbol_roles = 1},
                       {.range = {1, 16, 21}, .symbol = loads, .symbol_roles = 8}}},
      {.relative_path = "pkg/decoder.py",
       .occurrences = {{.range = {0, 4, 9}, .symbol = loads, .symbol_roles = 1, .enclosing_range = {0, 0, 1, 12}},
                       {.range = {4, 4, 8}, .symbol = ts("`pkg.decoder`/load()."), .symbol_roles = 1,
                        .enclosing_range = {4, 0, 5, 19}},
                       {.range = {5, 11, 16}, .symbol = loads, .symbol_roles = 8}}}};
  query::fixture::SnapshotContents spec;
  spec.repo = repo.root();
  spec.scip = std::move(index);
  home().publish("aliased", spec, {.commit_sha = head});
  {
    // The row names the real working copy and the commit that the snapshot was published for. The
    // block closes this connection before the tools open the registry.
    registry::Registry reg(registry_path());
    reg.upsert("aliased", repo.root().string(), "python", head, registry::INDEXED_STATUS);
  }
  // Each of the three tools is asked with the bare name and must settle on the function. An
  // ambiguity error would be raised by the call and fail the test.
  EXPECT_EQ(call("goToDefinition", {{"repo", "aliased"}, {"symbol", "loads"}})["symbol"], loads);
  const json calls = call("callHierarchy", {{"repo", "aliased"}, {"symbol", "loads"}});
  EXPECT_EQ(calls["symbol"], loads);
  // The one caller is load.
  EXPECT_EQ(calls["incomingTotal"], 1);
  // The three references are the definition, the right-hand side of the assignment and the call in
  // load. The definition of the variable is not among them, since it belongs to the other symbol.
  EXPECT_EQ(call("findReferences", {{"repo", "aliased"}, {"symbol", "loads"}})["total"], 3);
}

TEST_F(McpComponentTest, LongAnswersComeInPages) {
  struct Case {
    const char* tool;
    json arguments;
    const char* list;  // the paged member
  };
  // The two tools differ in the name of the paged member only, so one loop checks the rules of
  // paging for both: total, more, truncated and nextOffset.
  const Case cases[] = {
      {"documentSymbols", {{"repo", "demo"}, {"path", "src/app.py"}}, "entries"},
      {"findReferences", {{"repo", "demo"}, {"symbol", query::fixture::HELPER}}, "locations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const json whole = call(c.tool, c.arguments);
    const std::int64_t total = whole["total"];
    // With fewer than two items a page of one would already be the whole list, and the loop below
    // would prove nothing about following pages.
    ASSERT_GE(total, 2);
    EXPECT_EQ(whole[c.list].size(), static_cast<std::size_t>(total));
    EXPECT_EQ(whole["truncated"], false);
    EXPECT_TRUE(whole["nextOffset"].is_null());
    // Pages of one item, followed by nextOffset, give the whole list.
    json paged = json::array();
    // The offset is kept as JSON so that the null which ends the pages can be stored in the same
    // variable as the numbers before it.
    json next = 0;
    while (!next.is_null()) {
      json arguments = c.arguments;
      arguments["offset"] = next;
      arguments["limit"] = 1;
      const json page = call(c.tool, arguments);
      // A page without an item ends the test here. That also bounds the loop: if nextOffset never
      // became null, the offset would run past the end, where pages are empty.
      ASSERT_EQ(page[c.list].size(), 1u);
      EXPECT_EQ(page["total"], total);
      // "More" counts what follows this page. With a total of 3, the page at offset 0 reports 2,
      // and the one at offset 2 reports 0 and has no next offset.
      EXPECT_EQ(page["more"], total - page["offset"].get<std::int64_t>() - 1);
      EXPECT_EQ(page["truncated"], !page["nextOffset"].is_null());
      paged.push_back(page[c.list][0]);
      next = page["nextOffset"];
    }
    EXPECT_EQ(paged, whole[c.list]);
    json beyond_arguments = c.arguments;
    // An offset past the end is an empty page and no error, and it is not marked as truncated
    // because nothing follows it. The value only has to exceed the totals of the demo snapshot.
    beyond_arguments["offset"] = 1000;
    const json beyond = call(c.tool, beyond_arguments);
    EXPECT_TRUE(beyond[c.list].empty());
    EXPECT_EQ(beyond["truncated"], false);
    // These are the values just outside the allowed ranges: an offset starts at 0, and a limit
    // starts at 1.
    for (const auto& bad : {json{{"offset", -1}}, json{{"limit", 0}}}) {
      json arguments = c.arguments;
      arguments.update(bad);
      EXPECT_THROW(call_tool(c.tool, arguments), ToolArgumentError) << bad;
    }
  }
  // Compact outline entries: what identifies and places a declaration,
  // nothing more.
  const json outline = call(cases[0].tool, cases[0].arguments);
  for (const auto& entry : outline["entries"]) {
    for (const char* dropped : {"selectionRange", "parentSymbol", "positionEncoding"}) {
      EXPECT_FALSE(entry.contains(dropped)) << dropped;
    }
  }
}

TEST_F(McpComponentTest, CallHierarchyPagesBothListsAlike) {
  const json request = {{"repo", "demo"}, {"symbol", query::fixture::HELPER}};
  const json whole = call("callHierarchy", request);
  EXPECT_EQ(whole["incomingTotal"], whole["incoming"].size());
  EXPECT_EQ(whole["outgoingTotal"], whole["outgoing"].size());
  // Three entries in two lists mean that one list has at least two, so more than one page is
  // needed whichever list is the longer.
  ASSERT_GE(whole["incoming"].size() + whole["outgoing"].size(), 3u);
  EXPECT_EQ(whole["truncated"], false);
  // Pages of one entry of each list, followed by nextOffset, give both lists.
  json incoming = json::array();
  json outgoing = json::array();
  json next = 0;
  int pages = 0;
  // One offset moves through both lists together. With two callers and one callee, the first page
  // holds one of each and the second holds a caller and an empty list of callees, so the shorter
  // list must not end the paging.
  while (!next.is_null()) {
    json arguments = request;
    arguments["offset"] = next;
    arguments["limit"] = 1;
    const json page = call("callHierarchy", arguments);
    EXPECT_LE(page["incoming"].size(), 1u);
    EXPECT_LE(page["outgoing"].size(), 1u);
    for (const auto& entry : page["incoming"]) incoming.push_back(entry);
    for (const auto& entry : page["outgoing"]) outgoing.push_back(entry);
    next = page["nextOffset"];
    // This stops the test if nextOffset never becomes null. Unlike in the test above, a page may
    // rightly be empty in one of its lists, so an empty list cannot serve as the sign of an error.
    ASSERT_LT(++pages, 100);
  }
  // The number of pages is the length of the longer list, which shows that no empty page is added
  // after the last entry.
  EXPECT_EQ(pages, std::max(whole["incoming"].size(), whole["outgoing"].size()));
  EXPECT_EQ(incoming, whole["incoming"]);
  EXPECT_EQ(outgoing, whole["outgoing"]);
  json bad = request;
  bad["limit"] = 0;
  EXPECT_THROW(call_tool("callHierarchy", bad), ToolArgumentError);
}

TEST_F(McpComponentTest, OutlinePathsAreTakenRelativeToTheRepositoryRoot) {
  {
    registry::Registry reg(registry_path());
    // The root is only a name here, as the test creates no such directory. The expectations
    // therefore concern how a path is worked out against the registered root, not whether a file
    // is found on the disk.
    reg.upsert("demo", "/work/demo", "python", "0123456789abcdef0123456789abcdef01234567",
               registry::INDEXED_STATUS);
  }
  struct Case {
    const char* label;
    const char* path;
    const char* answered;  // the path the answer names; null: refused
  };
  // A path is judged by where it ends up. "src/../src/app.py" stays inside and is accepted,
  // whereas "src/../../demo/src/app.py" climbs out of the root and is refused, even though the
  // folder it then enters is called demo. "/work/demo2" begins with the same characters as the
  // root but is another folder, so the comparison must go by whole path components.
  const Case cases[] = {
      {"as the snapshot names it", "src/app.py", "src/app.py"},
      {"with a leading ./", "./src/app.py", "src/app.py"},
      {"through a .. inside the repository", "src/../src/app.py", "src/app.py"},
      {"absolute inside the registered working copy", "/work/demo/src/app.py", "src/app.py"},
      {"absolute through a trailing separator's root", "/work/demo//src/./app.py", "src/app.py"},
      {"leaving the root", "../other/app.py", nullptr},
      {"leaving it further down", "src/../../demo/src/app.py", nullptr},
      {"absolute elsewhere", "/etc/passwd", nullptr},
      {"absolute in a sibling with the same prefix", "/work/demo2/src/app.py", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json arguments = {{"repo", "demo"}, {"path", c.path}};
    // A null in the table stands for a refusal. The message repeats the path as the caller wrote
    // it, not in a normalised form, so it can be recognised.
    if (c.answered == nullptr) {
      EXPECT_EQ(test_support::raised_message<ToolError>([&] { call_tool("documentSymbols", arguments); },
                                                        "ToolError"),
                common::repr(c.path) + " is outside the repository demo; paths are relative to its root");
      continue;
    }
    const json outline = call("documentSymbols", arguments);
    // The answer gives the path in the form the snapshot uses, however it was written in the
    // request.
    EXPECT_EQ(outline["path"], c.answered);
    EXPECT_TRUE(outline["error"].is_null()) << outline["error"];
    EXPECT_FALSE(outline["entries"].empty());
  }
}

TEST_F(McpComponentTest, AnUnknownRepositoryIsRefusedWithTheRegisteredSlugs) {
  {
    registry::Registry reg(registry_path());
    reg.upsert("demo", "/work/demo", "python", "0123456789abcdef0123456789abcdef01234567",
               registry::INDEXED_STATUS);
  }
  // The one message must come from each tool below, with the registered slugs in it, so that the
  // caller can choose the right one at once. The absolute path in one of the requests shows that
  // the repository is looked up before the path is judged.
  const std::string expected = "unknown repository 'nope'; registered: demo";
  for (const auto& request : {std::pair{"searchCode", json{{"query", "x"}, {"repo", "nope"}}},
                              std::pair{"semanticSearch", json{{"query", "x"}, {"repo", "nope"}}},
                              std::pair{"documentSymbols", json{{"path", "x"}, {"repo", "nope"}}},
                              std::pair{"documentSymbols", json{{"path", "/work/nope/x"}, {"repo", "nope"}}},
                              std::pair{"goToDefinition", json{{"symbol", "x"}, {"repo", "nope"}}},
                              std::pair{"findReferences", json{{"symbol", "x"}, {"repo", "nope"}}},
                              std::pair{"callHierarchy", json{{"symbol", "x"}, {"repo", "nope"}}},
                              std::pair{"typeHierarchy", json{{"symbol", "x"}, {"repo", "nope"}}}}) {
    SCOPED_TRACE(request.first);
    EXPECT_EQ(test_support::raised_message<ToolError>([&] { call_tool(request.first, request.second); },
                                                      "ToolError"),
              expected);
  }
  // The status tool differs from the rest: it answers with "indexed" false and puts the message
  // into "error", because asking whether a repository is indexed is a fair question about an
  // unknown one.
  const json status = call("getIndexStatus", {{"repo", "nope"}});
  EXPECT_EQ(status["indexed"], false);
  EXPECT_EQ(status["error"], expected);
  EXPECT_EQ(status["registeredRepos"], json({"demo"}));
  // Without a registry file there are no slugs to suggest, and the end of the message changes to
  // name the tool that registers a repository.
  std::filesystem::remove(registry_path());
  EXPECT_EQ(test_support::raised_message<ToolError>(
                [&] {
                  call_tool("semanticSearch", {{"query", "x"}, {"repo", "nope"}});
                },
                "ToolError"),
            "unknown repository 'nope'; no repository is registered (indexRepo indexes one)");
}

TEST_F(McpComponentTest, ARepositoryNamedByItsPathOrCapitalsIsRefusedWithTheSlugToPass) {
  {
    registry::Registry reg(registry_path());
    // Two repositories are registered, so a hint has to pick the right one and the fallback has to
    // list both.
    reg.upsert("demo", "/work/demo", "python", "0123456789abcdef0123456789abcdef01234567",
               registry::INDEXED_STATUS);
    reg.upsert("other", "/work/other", "go", "0123456789abcdef0123456789abcdef01234567", registry::INDEXED_STATUS);
  }
  // The rule for slugs is taken from the product's own function, so that a change of its wording
  // does not break this test. The hints are written out because they are what is checked here.
  const std::string rule = ": " + common::slug_rule_text() + "; ";
  // A hint is looked for in steps. A path that names a registered working copy gives that copy's
  // slug, also with a trailing slash or a "./" inside. Otherwise the text, or the last folder of a
  // path, is compared as a slug would be spelled: Demo gives demo, and /elsewhere/Other gives
  // other. When neither fits, the registered slugs are listed.
  const std::pair<std::string, std::string> cases[] = {
      {"/work/demo/", "pass demo (the slug registered for /work/demo)"},
      {"/work/./demo", "pass demo (the slug registered for /work/demo)"},
      {"Demo", "pass demo (the registered slug that name spells)"},
      {"/elsewhere/Other", "pass other (the registered slug that name spells)"},
      {"No Such", "registered: demo, other"},
  };
  for (const auto& [repo, hint] : cases) {
    SCOPED_TRACE(repo);
    const std::string expected = "invalid repository slug " + common::repr(repo) + rule + hint;
    // These texts are no slugs at all, so the error is the one for an invalid value and not the
    // one for an unknown repository. The status tool raises it as well, although it answers for an
    // unknown name that is well formed.
    for (const auto& request : {std::pair{"goToDefinition", json{{"symbol", "x"}, {"repo", repo}}},
                                std::pair{"documentSymbols", json{{"path", "x"}, {"repo", repo}}},
                                std::pair{"searchCode", json{{"query", "x"}, {"repo", repo}}},
                                std::pair{"getIndexStatus", json{{"repo", repo}}}}) {
      SCOPED_TRACE(request.first);
      EXPECT_EQ(test_support::raised_message<configuration::InvalidValueError>(
                    [&] { call_tool(request.first, request.second); }, "InvalidValueError"),
                expected);
    }
  }
}

TEST_F(McpComponentTest, ARepositoryWhoseFirstRunIsInFlightIsRefusedAsNotIndexedYet) {
  // Started, not yet registered: not an unknown name.
  jobs::write_launch_record("soon", configuration::index_log("soon"));
  // The message is checked at its beginning and its end. What stands between them is left open, so
  // the test does not depend on details of the run in flight.
  const std::string prefix = "repository 'soon' is not indexed yet; an index run of soon is starting";
  const std::string tail = ": nothing of it is published until it ends, and getIndexStatus says when it is indexed";
  for (const auto& request : {std::pair{"goToDefinition", json{{"symbol", "x"}, {"repo", "soon"}}},
                              std::pair{"searchCode", json{{"query", "x"}, {"repo", "soon"}}}}) {
    SCOPED_TRACE(request.first);
    const std::string message = test_support::raised_message<ToolError>(
        [&] { call_tool(request.first, request.second); }, "ToolError");
    EXPECT_THAT(message, ::testing::StartsWith(prefix));
    EXPECT_THAT(message, ::testing::EndsWith(tail));
  }
  // The status does not throw for a repository that is still being indexed: the same text appears
  // in its "error".
  const json status = call("getIndexStatus", {{"repo", "soon"}});
  EXPECT_THAT(status["error"].get<std::string>(), ::testing::StartsWith(prefix));
  // Registered by its run, nothing published yet: the missing snapshot, with
  // the run in flight.
  {
    // The row now exists with the status "indexing" and no commit. From here on the name is known,
    // and what is missing is the published snapshot.
    registry::Registry reg(registry_path());
    reg.upsert("soon", "/work/soon", "python", "", "indexing");
  }
  // The launch record is written again so that it is newer than the row just stored. A record
  // older than the row would not count as a run that is starting.
  jobs::write_launch_record("soon", configuration::index_log("soon"));
  const std::string message = test_support::raised_message<fennick::IndexNotFoundError>(
      [&] { call_tool("documentSymbols", {{"repo", "soon"}, {"path", "x.py"}}); }, "IndexNotFoundError");
  EXPECT_THAT(message, ::testing::StartsWith("no published index for local/soon@main\n\nnote: an index run of soon is "));
  EXPECT_THAT(message, ::testing::EndsWith(tail));
  // Without a run in flight, as before.
  jobs::clear_job_files("soon");
  // With the job files cleared nothing is in flight, and the message must stand alone, without the
  // note. That shows that the note came from the launch record and not from the status in the row.
  EXPECT_EQ(test_support::raised_message<fennick::IndexNotFoundError>(
                [&] { call_tool("documentSymbols", {{"repo", "soon"}, {"path", "x.py"}}); }, "IndexNotFoundError"),
            "no published index for local/soon@main");
}

TEST_F(McpComponentTest, StatusNamesScipAndSyntaxCapabilitiesApart) {
  // No SCIP index is set in this snapshot, only one file and one syntax declaration. It stands for
  // a repository in a language that was parsed but not indexed any further.
  query::fixture::SnapshotContents syntax_only;
  syntax_only.files = {{.file_path = "main.go"}};
  syntax_only.declarations = {{.symbol = "syntax:main",
                               .file_path = "main.go",
                               .name = "main",
                               .qualified_name = "main.main",
                               .kind = "METHOD"}};
  home().ensure("plain-go", syntax_only);
  struct Case {
    const char* slug;
    json expected;
  };
  // The upper level says what works from either source, and "scip" says what works from SCIP data
  // alone. For plain-go, outlines and definitions are true above and false below, because syntax
  // provides them; references are false on both levels, since syntax cannot give them.
  const Case cases[] = {
      {"plain-go",
       {{"outlines", true},
        {"definitions", true},
        {"references", false},
        {"scip",
         {{"outlines", false},
          {"definitions", false},
          {"references", false},
          {"calls", false},
          {"types", false}}}}},
      {"demo",
       {{"outlines", true},
        {"definitions", true},
        {"references", true},
        {"scip",
         {{"outlines", true},
          {"definitions", true},
          {"references", true},
          {"calls", true},
          {"types", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    const json capabilities = call("getIndexStatus", {{"repo", c.slug}})["capabilities"];
    // Only the keys of the table are compared, so the status may hold others. The value under
    // "scip" is compared as a whole, so a capability added there has to be added to the table too.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(capabilities[key], value) << key;
    EXPECT_EQ(capabilities["syntax"]["outlines"], true);
    EXPECT_EQ(capabilities["syntax"]["definitions"], true);
  }
}

// Each kind of failure keeps its own error class: a snapshot that was never published, a name that
// the index does not know, and a text that is no slug. The protocol layer and the callers choose
// their answer by that class.
TEST_F(McpComponentTest, ToolFailuresAreTheSystemsOwnErrors) {
  // Registered but never published: the missing snapshot, not an unknown name.
  {
    registry::Registry reg(registry_path());
    reg.upsert("never-indexed", "/work/never-indexed", "python", "", registry::INDEXED_STATUS);
  }
  // A row in the registry is enough to make the repository known. The error is then the one for a
  // missing index, not the one for an unknown repository.
  EXPECT_THROW(call_tool("goToDefinition", {{"repo", "never-indexed"}, {"symbol", "x"}}),
               fennick::IndexNotFoundError);
  EXPECT_THROW(call_tool("goToDefinition", {{"repo", "demo"}, {"symbol", "NoSuchName"}}),
               symbols::SymbolNotFoundError);
  // The slug is checked before anything is looked up, so a name with ".." in it is an invalid
  // value and not a missing snapshot.
  EXPECT_THROW(call_tool("documentSymbols", {{"repo", "../demo"}, {"path", "x"}}),
               configuration::InvalidValueError);
  EXPECT_THROW(call_tool("getIndexStatus", {{"repo", "Not A Slug"}}), configuration::InvalidValueError);
}

// SQLite's own text for a snapshot it cannot read ("file is not a
// database") names no file: the tools and the status name the snapshot and
// the command that builds a new one, and the status still tells the rest.
TEST_F(McpComponentTest, AnUnreadableSnapshotIsNamedWithItsRemedy) {
  // Publishing returns the path of the snapshot file, which the test needs twice: to overwrite the
  // file and to expect its name in the message.
  const std::filesystem::path snapshot = home().publish("broken", query::fixture::main_scenario());
  {
    registry::Registry reg(registry_path());
    reg.upsert("broken", "/work/broken", "python", "", registry::INDEXED_STATUS);
  }
  // The file keeps a plausible size, but its first bytes are not the header of a SQLite database.
  // SQLite reports that on first use as "file is not a database", the reason quoted in the message
  // below.
  test_support::write_file(snapshot, std::string(4096, 'x'));
  const std::string message = "the published snapshot of broken, " + snapshot.string() +
                              ", cannot be read (file is not a database); run `trevik reindex broken` to "
                              "build a new one";
  EXPECT_EQ(test_support::raised_message<ToolError>(
                [] { call_tool("documentSymbols", {{"repo", "broken"}, {"path", "pkg/mod.py"}}); }, "ToolError"),
            message);
  EXPECT_EQ(test_support::raised_message<ToolError>(
                [] { call_tool("goToDefinition", {{"repo", "broken"}, {"symbol", "Name"}}); }, "ToolError"),
            message);

  // The status still answers from the registry and says that the repository is indexed. Only what
  // has to be read from the snapshot is missing: the capabilities are null, which differs from a
  // list of capabilities that are all false.
  const json status = call("getIndexStatus", {{"repo", "broken"}});
  EXPECT_EQ(status["error"], message);
  EXPECT_EQ(status["indexed"], true);
  EXPECT_EQ(status["registry"]["path"], "/work/broken");
  EXPECT_TRUE(status["capabilities"].is_null());
  // Over the protocol the agent sees a failure.
  const json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "getIndexStatus"}, {"arguments", {{"repo", "broken"}}}}}};
  EXPECT_EQ(json::parse(handle_line(request.dump()).value())["result"]["isError"], true);
}

// A snapshot cut short by an outside hand is named with its remedy: SQLite
// fails a file cut anywhere past its header, and opens one cut to nothing
// as an empty database, in which a tool would find no table.
TEST_F(McpComponentTest, ASnapshotCutShortIsNamedWithItsRemedy) {
  const std::filesystem::path snapshot = home().publish("cut", query::fixture::main_scenario());
  // The full size is taken before the first cut, because both cuts are given as absolute sizes.
  const std::uintmax_t whole = std::filesystem::file_size(snapshot);
  // No message means that the snapshot can be read. This has to be checked while the file is
  // whole, to show that the messages below come from the cuts.
  EXPECT_EQ(unreadable_snapshot_message("cut"), std::nullopt);
  const auto message = [&](const std::string& reason) {
    return "the published snapshot of cut, " + snapshot.string() + ", cannot be read (" + reason +
           "); run `trevik reindex cut` to build a new one";
  };
  // The first cut removes the last 4096 bytes. The header still records the full number of pages,
  // so SQLite finds the database malformed. The second leaves no byte at all, which SQLite would
  // take for a new, empty database, so this case needs a reason of its own. The larger size comes
  // first, as the file is only ever shortened.
  for (const auto& [size, reason] : {std::pair<std::uintmax_t, std::string>{whole - 4096, "database disk image is malformed"},
                                     {0, "the file is empty"}}) {
    std::filesystem::resize_file(snapshot, size);
    EXPECT_EQ(unreadable_snapshot_message("cut"), message(reason)) << size;
    // The tool must refuse with the very text that the check gives, so the two cannot drift apart.
    EXPECT_EQ(test_support::raised_message<ToolError>(
                  [] { call_tool("documentSymbols", {{"repo", "cut"}, {"path", "pkg/mod.py"}}); }, "ToolError"),
              message(reason))
        << size;
  }
}

TEST_F(McpComponentTest, SnapshotConnectionsOnlyForPublishedSlugs) {
  // A slug without a snapshot, a text that is no slug and an empty text all give a null pointer.
  // The caller can treat them alike as "no SCIP data" and needs no exception handling.
  EXPECT_EQ(scip_conn_or_none("never-indexed"), nullptr);
  EXPECT_EQ(scip_conn_or_none("../demo"), nullptr);
  EXPECT_EQ(scip_conn_or_none(""), nullptr);
  const auto conn = scip_conn_or_none("demo");
  // The pointer is used on the next line, so the test has to stop here if it is null.
  ASSERT_NE(conn, nullptr);
  auto count = conn->prepare("SELECT COUNT(*) FROM documents");
  ASSERT_TRUE(count.step());
  EXPECT_GT(count.column_int(0), 0);
}

TEST_F(McpComponentTest, StatusOfAnUnregisteredSlugCreatesNoRegistry) {
  std::filesystem::remove(registry_path());
  // This calls the status function itself and not the tool. For a slug that is not registered it
  // fills the fields with null or "unknown" and raises nothing.
  const json status = to_json(get_index_status("never-indexed"));
  EXPECT_EQ(status["indexed"], false);
  EXPECT_EQ(status["freshness"]["freshness"], "unknown");
  EXPECT_TRUE(status["registry"].is_null());
  EXPECT_TRUE(status["indexing"].is_null());
  EXPECT_TRUE(status["capabilities"].is_null());
  EXPECT_EQ(to_json(indexing_fields("never-indexed", false)), json({{"indexing", nullptr}}));
  // Opening a SQLite database for writing would create the file. A question about the status must
  // not leave an empty registry behind, because its mere existence would change later answers.
  EXPECT_FALSE(std::filesystem::exists(registry_path()));
}

TEST_F(McpComponentTest, StatusComparesWithTheRegisteredWorkingCopy) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files({{"a.py", "x = 1\n"}});
  // The snapshot is published for the commit that the working copy is at. The freshness is found
  // by comparing the two, so they have to be equal at first.
  home().publish("fresh", query::fixture::main_scenario(), {.commit_sha = head});
  {
    registry::Registry reg(registry_path());
    reg.upsert("fresh", repo.root().string(), "python", head, registry::INDEXED_STATUS);
    // Tracked files and main language are stored by calls of their own after the row exists. The
    // main language differs from the row's language on purpose, so that a mix-up of the two would
    // show.
    reg.mark_tracked_files("fresh", 1);
    reg.mark_main_language("fresh", "c");
  }
  json status = to_json(get_index_status("fresh"));
  EXPECT_EQ(status["indexed"], true);
  EXPECT_EQ(status["freshness"]["freshness"], "fresh");
  EXPECT_EQ(status["freshness"]["stale"], false);
  EXPECT_EQ(status["registry"]["status"], "indexed");
  EXPECT_EQ(status["registry"]["path"], repo.root().string());
  // The SCIP language and the main language apart, as `trevik status` shows them.
  EXPECT_EQ(status["registry"]["language"], "python");
  EXPECT_EQ(status["registry"]["mainLanguage"], "c");
  EXPECT_EQ(status["capabilities"]["references"], true);
  EXPECT_EQ(status["search"]["trackedFiles"], 1);
  EXPECT_TRUE(status["indexing"].is_null());

  // A new commit moves the working copy past the published one. That alone makes the snapshot
  // stale, although the file that was indexed has not changed.
  repo.commit_files({{"b.py", "y = 2\n"}});
  status = to_json(get_index_status("fresh"));
  EXPECT_EQ(status["freshness"]["freshness"], "stale");
  EXPECT_EQ(status["freshness"]["stale"], true);
  // An explicit path wins over the registered one.
  test_support::TempDir elsewhere;
  // The other directory is no git repository, so there is no commit to compare with and the
  // freshness is "unknown". Had the registered path been used, it would still be "stale".
  status =
      to_json(call_tool("getIndexStatus", {{"repo", "fresh"}, {"repo_path", elsewhere.path().string()}}));
  EXPECT_EQ(status["freshness"]["freshness"], "unknown");

  // A launch record newer than the row: a run is starting.
  jobs::write_launch_record("fresh", configuration::index_log("fresh"));
  // A running job does not replace the rest of the status; it is reported in "indexing" with its
  // state and its log. The full status below must agree with this shorter call.
  const json indexing = to_json(indexing_fields("fresh", true))["indexing"];
  EXPECT_EQ(indexing["state"], "starting");
  EXPECT_EQ(indexing["log"], configuration::index_log("fresh").string());
  EXPECT_EQ(to_json(get_index_status("fresh"))["indexing"]["state"], "starting");
}

// The tools keep the registry open from call to call: each call still
// sees the row as it stands, after another connection's write and after
// the registry was removed and made anew at its path.
TEST_F(McpComponentTest, EachCallReadsTheRegistryAsItStands) {
  home().publish("moving", query::fixture::main_scenario());
  // Asks for the path through the status and returns it as JSON, so that a missing row shows up as
  // null and not as an error.
  const auto registered_path = [] { return to_json(get_index_status("moving"))["registry"]["path"]; };
  // Writes through a connection of its own that is closed on return, as another process would. The
  // status cannot learn of the change from its own connection.
  const auto register_at = [&](const std::string& path) {
    registry::Registry reg(registry_path());
    reg.upsert("moving", path, "python", "", registry::INDEXED_STATUS);
  };
  register_at("/work/first");
  EXPECT_EQ(registered_path(), "/work/first");
  register_at("/work/second");
  EXPECT_EQ(registered_path(), "/work/second");
  // On Linux a removed file can still be read by whoever has it open. A connection kept from the
  // calls above would go on answering "/work/second", so the null expected next shows that the
  // tools notice the removal.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(registry_path().string() + suffix);
  EXPECT_TRUE(registered_path().is_null());
  register_at("/work/third");
  EXPECT_EQ(registered_path(), "/work/third");
  // This time the registry is removed and made anew with no call in between. The tools never see
  // the path empty, so checking that a file exists is not enough: they have to notice that it is a
  // different file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(registry_path().string() + suffix);
  register_at("/work/fourth");
  EXPECT_EQ(registered_path(), "/work/fourth");
}

TEST_F(McpComponentTest, DefinitionsOfCFunctionsReadPrototypesFromTheRegisteredWorkingCopy) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files(
      {{"api.h", "int add (int a, int b);\nint sub (int a, int b);\nstruct opaque;\n"},
       {"add.c", "int\nadd (int a, int b)\n{\n  return a;\n}\n"}});
  home().publish("cfuncs", {.repo = repo.root()}, {.commit_sha = head});
  const json arguments{{"repo", "cfuncs"}, {"symbol", "add"}};
  // Unregistered, the prototype cannot be read and stands beside the
  // definition; registered, the definition answers.
  EXPECT_THROW(call("goToDefinition", arguments), symbols::AmbiguousSymbolError);
  {
    registry::Registry reg(registry_path());
    // The row gives the tools the root under which the text of the header can be read. Nothing
    // else changes between the refusal above and the answer below.
    reg.upsert("cfuncs", repo.root().string(), "unknown", head, registry::INDEXED_STATUS);
  }
  const json found = call("goToDefinition", arguments);
  ASSERT_EQ(found["locations"].size(), 1u) << found.dump();
  EXPECT_EQ(found["locations"][0]["path"], "add.c");
  EXPECT_EQ(found["locations"][0]["range"]["start"]["line"], 1);
  EXPECT_FALSE(found.contains("note"));
  // A name that only a prototype or a forward declaration names answers
  // with it, and says that it is no definition.
  const std::string bodiless =
      "this declaration has no body (a prototype or a forward declaration), and no declaration of the "
      "index defines the name: its definition lies outside the repository, in a file whose parse is "
      "partial (preprocessor conditionals can hide a function from the syntax tree), or behind a macro; "
      "searchCode finds the lines that name it";
  // The expected lines are those of the header, counted from zero: sub is its second line and
  // opaque its third.
  for (const auto& [name, line] : {std::pair<std::string, int>{"sub", 1}, {"opaque", 2}}) {
    SCOPED_TRACE(name);
    const json declared = call("goToDefinition", {{"repo", "cfuncs"}, {"symbol", name}});
    ASSERT_EQ(declared["locations"].size(), 1u) << declared.dump();
    EXPECT_EQ(declared["locations"][0]["path"], "api.h");
    EXPECT_EQ(declared["locations"][0]["range"]["start"]["line"], line);
    EXPECT_EQ(declared.value("note", ""), bodiless);
  }
}

TEST_F(McpComponentTest, TypedefsAreDefinitionsThatNameTheTagHoldingTheirBody) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files(
      {{"types.h",
        "typedef struct _object PyObject;\ntypedef struct {\n  int n;\n} Var;\ntypedef long Size;\n"
        "typedef struct Code Code;\n"},
       {"object.h", "struct _object {\n  long refcnt;\n};\n"}});
  home().publish("typedefs", {.repo = repo.root()}, {.commit_sha = head});
  {
    registry::Registry reg(registry_path());
    reg.upsert("typedefs", repo.root().string(), "unknown", head, registry::INDEXED_STATUS);
  }
  // A typedef is the definition of its name, with or without a body of its
  // own; one that names a tag says where the tag's body is, or that none is
  // indexed. The tag of `typedef struct Code Code;` is no second candidate.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"Var", 3, ""},
      {"Size", 4, ""},
      {"PyObject", 0,
       "'PyObject' is a typedef of struct _object, whose body object.h holds: goToDefinition of "
       "'struct _object' answers it"},
      {"Code", 5,
       "'Code' is a typedef of struct Code, whose body no declaration of the index holds: it lies outside the "
       "repository, in a file whose parse is partial, or behind a macro; searchCode finds the lines that name "
       "it"},
  };
  // The empty notes belong to Var, which has its body in the typedef, and to Size, which names no
  // tag. For PyObject and Code the body is somewhere else, so the answer needs a word on where to
  // look.
  for (const auto& [name, line, note] : cases) {
    SCOPED_TRACE(name);
    const json found = call("goToDefinition", {{"repo", "typedefs"}, {"symbol", name}});
    ASSERT_EQ(found["locations"].size(), 1u) << found.dump();
    EXPECT_EQ(found["locations"][0]["path"], "types.h");
    EXPECT_EQ(found["locations"][0]["range"]["start"]["line"], line);
    EXPECT_EQ(found.value("note", ""), note);
  }
  // This follows the advice given in the note for PyObject. With the word "struct" in front, the
  // name means the tag, and the answer moves to the file that holds the body.
  const json tag = call("goToDefinition", {{"repo", "typedefs"}, {"symbol", "struct _object"}});
  ASSERT_EQ(tag["locations"].size(), 1u) << tag.dump();
  EXPECT_EQ(tag["locations"][0]["path"], "object.h");
}

TEST_F(McpComponentTest, AnUnknownNameIsNotedWhereFilesParsedOnlyInPart) {
  test_support::GitRepo repo;
  // The attribute macro leaves the grammar an error inside the class: the
  // file's parse is partial, as macros leave most of a header library's.
  const std::string head = repo.commit_files(
      {{"ser.cpp", "class serializer {\n    void dump() {}\n    void dump_escaped(int n) JSON_NON_NULL(2) {\n"
                   "        n++;\n    }\n};\n"},
       {"other.cpp", "struct plain {\n  void run() {}\n};\n"},
       {"traits.cpp", "struct has_to_json {\n  using serializer = int;\n};\n"}});
  // Only the root of the repository is given here, with no SCIP index and no list of declarations.
  // That ser.cpp parsed in part is thus a result of its real text.
  home().publish("partial", {.repo = repo.root()}, {.commit_sha = head});
  const std::string not_declared =
      "goToDefinition finds the functions, methods, types and modules or namespaces that the code "
      "declares; variables and constants (unless bound to a function), fields, enum members and macros "
      "(vec!, #define) are not declarations here, and searchCode finds where such a name is written";
  // The note depends on whether the qualifier helps. Serializer is declared in ser.cpp and in
  // traits.cpp, and only the first has a partial parse, so that file is named. NoSuchName has no
  // qualifier, and plain is declared in a file that parsed whole, so both get the general count of
  // partial files instead.
  const std::pair<std::string, std::string> cases[] = {
      // The file of the qualifier's declaration is named, among the
      // declarations of its name (has_to_json.serializer) the partial ones.
      {"serializer::write_char",
       "; but 'serializer' is declared in ser.cpp, whose parse is partial (the grammar could not read all of "
       "it, often for a macro), so declarations in it may be missing: searchCode finds where 'write_char' is "
       "written"},
      {"NoSuchName",
       "; 1 file of the index parsed only in part (the grammar could not read all of it, often for a macro), "
       "and declarations in it may be missing"},
      {"plain::stop",
       "; 1 file of the index parsed only in part (the grammar could not read all of it, often for a macro), "
       "and declarations in it may be missing"},
  };
  for (const auto& [name, added] : cases) {
    SCOPED_TRACE(name);
    const json result = definition_result("partial", name);
    EXPECT_EQ(result["isError"], true);
    // The whole result is printed when the notes differ, since the long texts share their
    // beginning and the added part alone decides the case.
    EXPECT_EQ(result["structuredContent"].value("note", ""), not_declared + added) << result.dump();
  }
}

TEST_F(McpComponentTest, OverloadsAreChosenByTheirParametersAndTheirAmbiguitySaysSo) {
  test_support::GitRepo repo;
  // Each file stands for one reason why a name is declared twice. Java and the C++ header have
  // real overloads, Python defines a method again, pick.h has two prototypes without a body, and
  // mode.h has two bodies under a preprocessor condition. The two parameter lists in mode.h differ
  // by one blank only, which must not make them overloads.
  const std::string head = repo.commit_files(
      {{"Dates.java", "class Dates {\n  static void of(int y, int m) {}\n  static void of(String text) {}\n}\n"},
       {"dates.py", "class Py:\n    def of(self):\n        pass\n    def of(self, y):\n        pass\n"},
       // A header is C++ by its content, C otherwise.
       {"field.h", "class Field {\n  void add(int v);\n  void add();\n};\n"},
       {"pick.h", "#ifdef FAST\nint pick (int x);\n#else\nint pick (int x);\n#endif\n"},
       {"mode.h",
        "class Mode {};\n#ifdef FAST\nint mode(int x) { return 1; }\n#else\nint mode(int  x) { return 2; }\n"
        "#endif\n"}});
  home().publish("overloads", {.repo = repo.root()}, {.commit_sha = head});
  {
    registry::Registry reg(registry_path());
    reg.upsert("overloads", repo.root().string(), "unknown", head, registry::INDEXED_STATUS);
  }
  // The parameter lists read from a file are kept while the file keeps its
  // stat, and only a stat from an earlier second than the read can vouch
  // for it: the files are dated back, and the calls come a second later.
  for (const char* file : {"Dates.java", "field.h"}) {
    // Only the two files whose parameter lists are read again further down need the earlier date.
    std::filesystem::last_write_time(repo.root() / file,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const json found = call("goToDefinition", {{"repo", "overloads"}, {"symbol", "Dates.of(String)"}});
  ASSERT_EQ(found["locations"].size(), 1u) << found.dump();
  EXPECT_EQ(found["locations"][0]["range"]["start"]["line"], 2);
  // Overloads are one name, which no longer name tells apart; a language
  // without overloads declares the same name twice for other reasons.
  const std::pair<std::string, std::string> ambiguous[] = {
      {"Dates.of",
       "these are 2 overloads of Dates.of in Dates.java: pass one's symbol, or name it as it is called with its "
       "parameter types or their number: Dates.of(int y, int m), Dates.of(String text)"},
      {"Dates.of(1, 2, 3)",
       "these are 2 overloads of Dates.of in Dates.java: pass one's symbol, or name it as it is called with its "
       "parameter types or their number: Dates.of(int y, int m), Dates.of(String text)"},
      {"Py.of", ""},
      {"Field.add",
       "these are 2 overloads of Field.add in field.h: pass one's symbol, or name it as it is called with its "
       "parameter types or their number: Field.add(int v), Field.add()"},
      // Two prototypes and no body: no overloads, and neither defines it.
      {"pick",
       "none of these 2 declarations defines 'pick': each names it without a body (a prototype, a forward "
       "declaration, the type of a parameter, a field or a return value), so its definition lies outside the "
       "repository's indexed files, in a file whose parse is partial, or behind a macro; searchCode finds the "
       "lines that name it"},
      // Parameters that do not tell them apart are no overloads.
      {"mode",
       "these are 2 declarations of mode in mode.h, some with the same parameters (preprocessor conditions, "
       "#if or #ifdef, may choose between them): pass one's symbol"},
  };
  // "Dates.of(1, 2, 3)" gives three arguments, while the overloads take two and one. No overload
  // fits, so the caller is shown the same choice as for the bare name. Py.of has no note, because
  // Python has no overloads and such advice would be wrong there.
  for (const auto& [name, note] : ambiguous) {
    SCOPED_TRACE(name);
    // The exception itself is needed, as the note is worked out from it. That is why the call is
    // caught here by hand, with a failure added for the case that it returns.
    try {
      call("goToDefinition", {{"repo", "overloads"}, {"symbol", name}});
      ADD_FAILURE() << "one overload answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      EXPECT_EQ(to_json(ambiguity_json(e)).value("note", ""), note);
      // The ambiguity has a JSON form and a text form. The text must show a note exactly when the
      // JSON has one.
      EXPECT_EQ(ambiguity_text(e).find("note: ") != std::string::npos, !note.empty());
    }
  }
  // Where the working copy no longer holds the indexed text, the note shows
  // how such a name is written, though the lists were read before.
  repo.write("Dates.java", "class Dates {}\n");
  // The file now holds an empty class, and its new stat makes the stored parameter lists invalid.
  // The snapshot still knows of two overloads, but their parameters can no longer be read, so the
  // note shows an invented example, "Dates.of(int, String)", and not the real lists.
  try {
    call("goToDefinition", {{"repo", "overloads"}, {"symbol", "Dates.of"}});
    ADD_FAILURE() << "one overload answered";
  } catch (const symbols::AmbiguousSymbolError& e) {
    EXPECT_EQ(to_json(ambiguity_json(e)).value("note", ""),
              "these are 2 overloads of Dates.of in Dates.java: pass one's symbol, or name it as it is called with "
              "its parameter types (Dates.of(int, String)) or their number");
  }
}

TEST_F(McpComponentTest, GoFilesBuiltForOtherTargetsAndRubyTypesOpenedAgainAreNamedSo) {
  test_support::GitRepo repo;
  // Go builds a file under conditions given by a //go:build line or by the end of its name. In
  // poll_linux_arm64_test.go the "_test" has to be taken off first, which leaves linux and arm64.
  // The two serve functions and the two util packages belong to different folders and have no
  // conditions. The Ruby files both open the class Logger.
  repo.commit_files(
      {{"http/roundtrip.go", "// Copyright\n\n//go:build !js || !wasm\n\npackage http\n\n"
                             "func (t *Transport) RoundTrip() {}\n"},
       {"http/roundtrip_js.go", "package http\n\nfunc (t *Transport) RoundTrip() {}\n"},
       {"http/poll.go", "package http\n\nfunc poll() {}\n"},
       {"http/poll_linux_arm64_test.go", "package http\n\nfunc poll() {}\n"},
       {"http/serve.go", "package http\n\nfunc serve() {}\n"},
       {"httptest/serve.go", "package httptest\n\nfunc serve() {}\n"},
       {"a/util/u.go", "package util\n"},
       {"b/util/u.go", "package util\n"},
       {"logger/errors.rb", "class Logger\n  class Error < RuntimeError; end\nend\n"},
       {"logger.rb", "class Logger\n  def add\n  end\nend\n"}});
  // The runtime declares some functions once per system: more than an
  // ambiguity lists.
  std::vector<std::pair<std::string, std::string>> systems;
  // There are eleven systems, one more than the ten that an ambiguity lists, so the last part of
  // the note has something to leave out.
  for (const char* os : {"aix", "darwin", "dragonfly", "freebsd", "illumos", "js", "linux", "netbsd", "openbsd",
                         "plan9", "windows"}) {
    systems.emplace_back("runtime/os_" + std::string(os) + ".go", "package runtime\n\nfunc osinit() {}\n");
  }
  repo.commit_files(systems);
  // The files came in two commits, so the commit is read from the repository now and not kept from
  // the first one.
  home().publish("targets", {.repo = repo.root()}, {.commit_sha = repo.head()});
  {
    registry::Registry reg(registry_path());
    reg.upsert("targets", repo.root().string(), "unknown", repo.head(), registry::INDEXED_STATUS);
  }
  // The note for http counts five files: the two round trips, the two polls and serve. The package
  // in httptest is another one and is not counted. Serve and util get an empty note, since a build
  // condition would not explain why they are found twice.
  const std::pair<std::string, std::string> ambiguous[] = {
      {"Transport.RoundTrip",
       "these are 2 declarations of http.Transport.RoundTrip in files that Go builds under different conditions "
       "(a //go:build line or a system or architecture that ends the file's name): http/roundtrip.go (builds for "
       "!js || !wasm), http/roundtrip_js.go (builds for js); pass the symbol of the one for the target you mean"},
      {"poll",
       "these are 2 declarations of http.poll in files that Go builds under different conditions (a //go:build "
       "line or a system or architecture that ends the file's name): http/poll.go (no build condition), "
       "http/poll_linux_arm64_test.go (builds for linux/arm64); pass the symbol of the one for the target you "
       "mean"},
      {"serve", ""},  // two packages, built always
      {"util", ""},   // the packages of two folders, one file each
      {"http",
       "these are the package or namespace statements of 5 files in http that belong to http: a package is "
       "declared by each of its files and has no one definition; documentSymbols outlines one of them (a "
       "folder's note names its files), and goToDefinition finds what the package declares by its qualified "
       "name (http.Name)"},
  };
  for (const auto& [name, note] : ambiguous) {
    SCOPED_TRACE(name);
    try {
      call("goToDefinition", {{"repo", "targets"}, {"symbol", name}});
      ADD_FAILURE() << "one declaration answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      EXPECT_EQ(to_json(ambiguity_json(e)).value("note", ""), note);
    }
  }
  // This case stands apart from the table because the note is too long to be written out. Its
  // beginning, one entry from the middle and its end are checked: ten are counted, and "1 more"
  // stands for the eleventh.
  try {
    call("goToDefinition", {{"repo", "targets"}, {"symbol", "osinit"}});
    ADD_FAILURE() << "one declaration answered";
  } catch (const symbols::AmbiguousSymbolError& e) {
    const std::string note = to_json(ambiguity_json(e)).value("note", "");
    EXPECT_THAT(note, ::testing::StartsWith("these are 10 declarations of runtime.osinit in files that Go builds under "
                                 "different conditions"));
    EXPECT_THAT(note, ::testing::HasSubstr(", runtime/os_linux.go (builds for linux), "));
    EXPECT_THAT(note, ::testing::EndsWith("; 1 more not listed; pass the symbol of the one for the target you mean"));
  }
  // A Ruby class may be opened in several places, and all of them make up the one class. The tool
  // therefore answers with both places and raises no ambiguity.
  const json logger = call("goToDefinition", {{"repo", "targets"}, {"symbol", "Logger"}});
  ASSERT_EQ(logger["locations"].size(), 2u) << logger.dump();
  // The order is by size: logger.rb spans four lines for the class and logger/errors.rb three. The
  // symbol of the answer is that of the first.
  EXPECT_EQ(logger["locations"][0]["path"], "logger.rb");
  EXPECT_EQ(logger["locations"][1]["path"], "logger/errors.rb");
  EXPECT_EQ(logger.value("note", ""),
            "these are the 2 places that open the one Ruby class or module 'Logger', each adding to it; the first "
            "spans the most lines, and `symbol` names it");
}

TEST_F(McpComponentTest, AnOutlineOfAFolderNamesTheFilesItHolds) {
  test_support::GitRepo repo;
  // Only three of these files belong to the folder src/sync and have an outline. The README lies
  // in it but has none, and src/sync.rs and src/syncx.rs merely begin with the same characters.
  const std::string head = repo.commit_files({{"src/sync/mpsc/mod.rs", "pub fn channel() {}\n"},
                                              {"src/sync/mutex.rs", "pub struct Mutex;\n"},
                                              {"src/sync/mod.rs", "pub mod mutex;\n"},
                                              {"src/sync/README.md", "# sync\n"},
                                              {"src/sync.rs", "pub fn a() {}\n"},
                                              {"src/syncx.rs", "pub fn b() {}\n"}});
  home().publish("folders", {.repo = repo.root()}, {.commit_sha = head});
  // The files that lie directly in the folder come before those of a subfolder, so mpsc/mod.rs is
  // last although it would come before mutex.rs in the alphabet.
  const std::string holds =
      " is a folder: documentSymbols outlines one file at a time, and the folder holds 3 files with an "
      "outline, among them src/sync/mod.rs, src/sync/mutex.rs, src/sync/mpsc/mod.rs";
  // With or without the slash at the end, the folder is the same. The error repeats the path as it
  // was given, while the note names the folder without the slash.
  for (const std::string path : {"src/sync", "src/sync/"}) {
    SCOPED_TRACE(path);
    const json outline = call("documentSymbols", {{"repo", "folders"}, {"path", path}});
    EXPECT_EQ(outline["error"], "'" + path + "' is not tracked in this snapshot");
    EXPECT_EQ(outline.value("note", ""), "'src/sync'" + holds);
  }
  // With a single file the note uses another wording, so the singular is checked on its own.
  const json one = call("documentSymbols", {{"repo", "folders"}, {"path", "src/sync/mpsc"}});
  EXPECT_EQ(one.value("note", ""),
            "'src/sync/mpsc' is a folder: documentSymbols outlines one file at a time, and the folder holds 1 "
            "file with an outline: src/sync/mpsc/mod.rs");
  // "src/sy" is the beginning of several paths but names no folder. It gets the error and no note,
  // which shows that the folder test does not stop in the middle of a name.
  const json missing = call("documentSymbols", {{"repo", "folders"}, {"path", "src/sy"}});
  EXPECT_TRUE(missing["error"].is_string());
  EXPECT_FALSE(missing.contains("note"));
}

// A C repository whose SCIP data came from its one Python script: bare names
// must answer from the repository, never from the standard library's SCIP
// symbols, and names declared only in C get the capability refusal.
class MixedRepositoryTest : public McpComponentTest {
 protected:
  // These symbols belong to the repository's own package. Those of stdlib below have the same
  // indexer and the same language and differ in the package alone, so that is what tells the
  // repository's names from those of a dependency.
  static std::string py(const std::string& descriptors) {
    return "scip-python python tools 1.0 " + descriptors;
  }
  static std::string stdlib(const std::string& descriptors) {
    return "scip-python python python-stdlib 3.11 " + descriptors;
  }
  void SetUp() override {
    McpComponentTest::SetUp();
    using test_support::ConverterOccurrence;
    // A definition gets an enclosing range, the span of its body. The uses made by the next helper
    // have none; a use is credited to the definition whose span it falls into.
    auto def = [](const std::string& symbol, std::vector<std::int32_t> range,
                  std::vector<std::int32_t> enclosing) {
      return ConverterOccurrence{.range = std::move(range),
                                 .symbol = symbol,
                                 .symbol_roles = 1,
                                 .enclosing_range = std::move(enclosing)};
    };
    auto ref = [](const std::string& symbol, std::vector<std::int32_t> range) {
      return ConverterOccurrence{.range = std::move(range), .symbol = symbol, .symbol_roles = 8};
    };
    // Only build and Config get symbol information here. Leaving it out for main is deliberate,
    // since a test below checks that its name can be taken from the symbol string.
    test_support::ConverterIndex index;
    // build() calls subprocess.call, mentions str as a type and uses a
    // local; main() (no symbol information stored) calls build().
    index.symbols = {{.symbol = py("`build`/build()."), .kind = 17, .display_name = "build"},
                     {.symbol = py("`build`/Config#"), .kind = 7, .display_name = "Config"}};
    index.documents = {
        {.relative_path = "tools/build.py",
         .occurrences = {
             def(py("`build`/Config#"), {0, 6, 12}, {0, 0, 1, 0}), ref(stdlib("`dep`/Config#"), {1, 4, 10}),
             def(py("`build`/build()."), {3, 4, 9}, {3, 0, 7, 0}), ref(stdlib("builtins/str#"), {3, 16, 19}),
             ref(stdlib("subprocess/call()."), {4, 4, 8}), ref("local 0", {5, 4, 5}),
             ref(stdlib("subprocess/spawn()."), {6, 4, 9}), ref(stdlib("`a`/both()."), {6, 12, 16}),
             ref(stdlib("`b`/both()."), {6, 20, 24}), def(py("`build`/main()."), {9, 4, 8}, {9, 0, 11, 0}),
             ref(py("`build`/build()."), {10, 4, 9})}}};
    query::fixture::SnapshotContents spec;
    spec.scip = std::move(index);
    // The three C files are part of the snapshot but have no document in the SCIP index. Whatever
    // the tools know of them comes from the syntax declarations below.
    spec.files = {{.file_path = "tools/build.py"},
                  {.file_path = "src/main.c"},
                  {.file_path = "src/cmd.c"},
                  {.file_path = "src/cmd.h"}};
    // "call" exists here as a C function and in the SCIP data as Python's subprocess.call.
    // ProcessCommand is declared twice in C, once on a single line in the header and once with a
    // body of six lines, and is unknown to SCIP.
    spec.declarations = {
        {.symbol = "syntax:c-call",
         .file_path = "src/main.c",
         .name = "call",
         .qualified_name = "call",
         .kind = "METHOD",
         .declaration = {2, 0, 5, 1},
         .selection = {2, 4, 2, 8}},
        {.symbol = "syntax:cmd-h",
         .file_path = "src/cmd.h",
         .name = "processCommand",
         .qualified_name = "processCommand",
         .kind = "METHOD",
         .declaration = {3, 0, 3, 30},
         .selection = {3, 5, 3, 19}},
        {.symbol = "syntax:cmd-c",
         .file_path = "src/cmd.c",
         .name = "processCommand",
         .qualified_name = "processCommand",
         .kind = "METHOD",
         .declaration = {7, 0, 12, 1},
         .selection = {7, 5, 7, 19}},
    };
    home().ensure("mixed", spec);
  }
};

TEST_F(MixedRepositoryTest, BareNamesAnswerFromTheRepositoryOrRefuse) {
  // The repository's Config, not the dependency's of the same name.
  EXPECT_EQ(call("findReferences", {{"repo", "mixed"}, {"symbol", "Config"}})["symbol"],
            py("`build`/Config#"));
  // A name only a dependency defines (and nothing in the repository
  // declares) still answers.
  EXPECT_EQ(call("findReferences", {{"repo", "mixed"}, {"symbol", "spawn"}})["symbol"],
            stdlib("subprocess/spawn()."));
  // Declared in C only: never Python's subprocess.call, never "no symbol".
  for (const auto& [tool, name] : {std::pair{"callHierarchy", "call"}, std::pair{"findReferences", "call"},
                                   std::pair{"findReferences", "processCommand"}}) {
    SCOPED_TRACE(std::string(tool) + " " + name);
    // The test looks into the exception, so it is caught by hand. An answer would be a failure in
    // itself: for "call" it could only come from the Python function of that name.
    try {
      call(tool, {{"repo", "mixed"}, {"symbol", name}});
      ADD_FAILURE() << "answered";
    } catch (const query::CapabilityUnavailableError& e) {
      // The error names the tool that could not be served, and its text says in which file the
      // name is declared.
      EXPECT_EQ(e.capability(), tool);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("is declared in src/"));
    }
  }
  // goToDefinition answers from the C declaration.
  const json definition = call("goToDefinition", {{"repo", "mixed"}, {"symbol", "call"}});
  EXPECT_EQ(definition["symbol"], "syntax:c-call");
}

TEST_F(MixedRepositoryTest, AmbiguousNamesCarryTheirCandidates) {
  struct Case {
    const char* tool;
    const char* name;
    json candidates;
  };
  // The first case has both candidates in the repository, with a path and a line that counts from
  // zero. The second has two functions of a dependency. They have no place in the repository, so
  // path and line are null, and the qualified name begins with the package to tell them apart.
  const Case cases[] = {
      {"goToDefinition", "processCommand",
       json::array({{{"symbol", "syntax:cmd-h"},
                     {"qualifiedName", "processCommand"},
                     {"kind", "METHOD"},
                     {"path", "src/cmd.h"},
                     {"line", 3},
                     {"definedInRepository", true}},
                    {{"symbol", "syntax:cmd-c"},
                     {"qualifiedName", "processCommand"},
                     {"kind", "METHOD"},
                     {"path", "src/cmd.c"},
                     {"line", 7},
                     {"definedInRepository", true}}})},
      {"findReferences", "both",
       json::array({{{"symbol", stdlib("`a`/both().")},
                     {"qualifiedName", "python-stdlib.a.both"},
                     {"kind", "METHOD"},
                     {"path", nullptr},
                     {"line", nullptr},
                     {"definedInRepository", false}},
                    {{"symbol", stdlib("`b`/both().")},
                     {"qualifiedName", "python-stdlib.b.both"},
                     {"kind", "METHOD"},
                     {"path", nullptr},
                     {"line", nullptr},
                     {"definedInRepository", false}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      call(c.tool, {{"repo", "mixed"}, {"symbol", c.name}});
      ADD_FAILURE() << "answered";
    } catch (const symbols::AmbiguousSymbolError& e) {
      // The same exception is turned into both forms, JSON and text. The JSON is compared whole,
      // with the order of the candidates, and the text is searched for each candidate's symbol and
      // qualified name.
      const json answer = to_json(ambiguity_json(e));
      EXPECT_EQ(answer["total"], 2);
      EXPECT_EQ(answer["query"], c.name);
      EXPECT_EQ(answer["candidates"], c.candidates);
      const std::string text = ambiguity_text(e);
      // Each candidate's line names it by symbol and by qualified name, which
      // tells apart two syntax identifiers.
      for (const auto& candidate : c.candidates) {
        EXPECT_THAT(text, ::testing::HasSubstr(candidate["symbol"].get<std::string>() + "  " +
                                               candidate["qualifiedName"].get<std::string>() + " (METHOD, "));
      }
    }
  }
}

TEST_F(MixedRepositoryTest, CallHierarchyNamesItsEntriesAndListsOnlyCalls) {
  const json build = call("callHierarchy", {{"repo", "mixed"}, {"symbol", "build"}});
  // The size is asserted first because the next check reads the first element.
  ASSERT_EQ(build["incoming"].size(), 1u);
  // main() has no stored symbol information: its symbol string names it.
  EXPECT_EQ(build["incoming"][0]["symbol"],
            json({{"symbol", py("`build`/main().")}, {"displayName", "main"}, {"kind", "METHOD"}}));
  std::vector<std::string> callees;
  for (const auto& entry : build["outgoing"]) callees.push_back(entry["symbol"]["symbol"]);
  // str (a type annotation) and the local are no calls.
  EXPECT_EQ(callees, (std::vector<std::string>{stdlib("subprocess/call()."), stdlib("subprocess/spawn()."),
                                               stdlib("`a`/both()."), stdlib("`b`/both().")}));
}

// Graph rows written straight into the registry database's tables.
class BlastRadiusTest : public McpComponentTest {
 protected:
  void SetUp() override {
    McpComponentTest::SetUp();
    // The base class has already removed the registry files. The graph tests need an empty one
    // with the graph's tables in it, which the next line makes.
    std::filesystem::remove(registry_path());
    // Opening a store creates the tables, and it is closed at once. After that the rows are
    // written over a plain connection, which lets a test build graphs without an index behind
    // them.
    graph::GraphStore(registry_path()).close();
    db_ = common::Database::open(registry_path());
    // demo's "python pkg" <- app "npm app" <- web "npm web" <- app (a cycle),
    // and an unowned package that depends on pkg.
    add_package(1, "demo", "python pkg");
    add_package(2, "app", "npm app");
    add_package(3, "web", "npm web");
    add_package(4, "", "npm outside");
    add_package(5, "other", "python other");
    // An edge runs from the package that depends to the one it depends on, so this line says that
    // app uses demo's package. To find what a change affects, the edges have to be followed
    // backwards.
    add_edge(2, 1);
    add_edge(3, 2);
    // Together with the line above, this closes a cycle between app and web. A search that did not
    // remember the packages it had visited would never end.
    add_edge(2, 3);
    add_edge(4, 1);
    add_edge(1, 5);
  }
  void add_package(int id, const char* repo, const char* name) {
    // The ids are given and not left to the database, because the edges refer to them by number.
    db_.prepare("INSERT INTO packages (id, repo, name) VALUES (?, ?, ?)").bind_all(id, repo, name).run();
  }
  void add_edge(int from, int to) { db_.prepare("INSERT INTO edges VALUES (?, ?)").bind_all(from, to).run(); }
  // The connection stays open for the whole test, so a test can add further edges before it calls
  // the tool.
  common::Database db_;
};

TEST_F(BlastRadiusTest, DirectAndTransitiveDependentsOfAPackageOrASymbolsPackage) {
  // The unowned package comes first, as its empty repository sorts before "app", and it is shown
  // with a null repository. App stands among the direct dependents only, although the cycle
  // reaches it a second time through web.
  const json expected_direct = json::array(
      {json{{"repo", nullptr}, {"package", "npm outside"}}, json{{"repo", "app"}, {"package", "npm app"}}});
  const json expected_transitive = json::array({json{{"repo", "web"}, {"package", "npm web"}}});
  // The package can be given by its full name, by the name without its manager, or through a
  // symbol that belongs to it. All three must lead to the same answer.
  for (const char* target : {"python pkg", "pkg", "Greeter"}) {
    SCOPED_TRACE(target);
    const json radius = call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", target}});
    EXPECT_EQ(radius["package"], "python pkg");
    EXPECT_EQ(radius["inGraph"], true);
    EXPECT_EQ(radius["direct"], expected_direct);
    EXPECT_EQ(radius["transitive"], expected_transitive);
    // Only named repositories are listed, so the unowned package adds nothing here although it is
    // a direct dependent.
    EXPECT_EQ(radius["repos"], json({"app", "web"}));
  }
  // When the target was a symbol, the answer also says which one it was resolved to.
  EXPECT_EQ(call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "Greeter"}})["symbol"],
            query::fixture::GREETER);
  // Nothing depends on "python other" from demo's side of the graph.
  const json leaf = call("blastRadius", {{"repo", "other"}, {"symbol_or_package", "python other"}});
  // The edge from demo's package to this one makes demo its direct dependent.
  EXPECT_EQ(leaf["direct"], json({{{"repo", "demo"}, {"package", "python pkg"}}}));
}

TEST_F(BlastRadiusTest, AnExternalPackageIsFoundByName) {
  add_edge(2, 4);  // app depends on the unowned "npm outside"
  for (const char* target : {"npm outside", "outside"}) {
    SCOPED_TRACE(target);
    // The package belongs to no repository, yet the question is asked for demo. A name that is not
    // one of demo's own packages is therefore also looked for among the rest of the graph.
    const json radius = call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", target}});
    EXPECT_EQ(radius["package"], "npm outside");
    EXPECT_EQ(radius["inGraph"], true);
    // App depends on the package directly and web through app. Demo is missing because its package
    // does not depend on this one; the dependency between them runs the other way.
    EXPECT_EQ(radius["direct"], json::array({json{{"repo", "app"}, {"package", "npm app"}}}));
    EXPECT_EQ(radius["transitive"], json::array({json{{"repo", "web"}, {"package", "npm web"}}}));
  }
}

TEST_F(BlastRadiusTest, ATextThatNamesNeitherAPackageNorASymbolSaysBothWereSought) {
  // The tool takes either a package or a symbol, so its refusal has to mention both searches. A
  // plain "no symbol" would leave the caller unsure whether the packages had been looked at.
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [] {
                  call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "nowhere"}});
                },
                "SymbolNotFoundError"),
            "no package named 'nowhere' in the dependency graph, and no symbol named 'nowhere' in this "
            "index");
}

TEST_F(BlastRadiusTest, ANameInARepositoryWithoutScipDataSaysThatNoneCouldBeFound) {
  query::fixture::SnapshotContents syntax_only = query::fixture::main_scenario();
  // Taking the SCIP index out of a copy of the main scenario leaves its files and syntax
  // declarations in place. Widget is then still declared but has no symbol that belongs to a
  // package.
  syntax_only.scip.reset();
  home().ensure("plain", syntax_only);
  // Widget is one of its syntax declarations; nowhere is nothing at all.
  for (const char* name : {"Widget", "nowhere"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                  [&] {
                    call("blastRadius", {{"repo", "plain"}, {"symbol_or_package", name}});
                  },
                  "SymbolNotFoundError"),
              "no package named '" + std::string(name) + "' in the dependency graph, and no symbol named '" +
                  name +
                  "' in this index; plain has no SCIP data, from which both symbols and their "
                  "packages come (goToDefinition finds its syntax declarations, which belong to no package)");
  }
}

// This differs from the test above in that the repository does have SCIP data, and only the file
// that declares the name lacks it. The message can therefore point to that file.
TEST_F(BlastRadiusTest, ANameDeclaredOnlyInFilesWithoutScipDataSaysWhere) {
  // demo has SCIP data, but not for src/plain.py, which declares Widget.
  EXPECT_EQ(test_support::raised_message<symbols::SymbolNotFoundError>(
                [] {
                  call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "Widget"}});
                },
                "SymbolNotFoundError"),
            "no package named 'Widget' in the dependency graph, and no symbol named 'Widget' in this index; "
            "'Widget' is declared in src/plain.py, which has no SCIP data, from which both symbols and their "
            "packages come (goToDefinition finds its syntax declarations, which belong to no package)");
}

TEST_F(BlastRadiusTest, WithoutGraphTablesAPackageHasNoDependents) {
  // The fixture's own connection is closed before the file is removed, so that nothing holds the
  // old database open while the tool looks for it.
  db_.close();
  std::filesystem::remove(registry_path());
  const json radius = call("blastRadius", {{"repo", "demo"}, {"symbol_or_package", "Greeter"}});
  // The package is worked out from the symbol itself, so it is known even without a graph.
  // "inGraph" false then tells an empty list of dependents for want of data from one that was
  // really looked up.
  EXPECT_EQ(radius["package"], "python pkg");
  EXPECT_EQ(radius["inGraph"], false);
  EXPECT_TRUE(radius["direct"].empty());
  // Reading must not create the database, just as in the status test for an unregistered slug.
  EXPECT_FALSE(std::filesystem::exists(registry_path()));
}

// A stand-in `trevik` on PATH that records its arguments and where its
// standard streams go, then waits until the test releases it (or its folder
// is gone) and exits 3.
class SpawnTest : public McpComponentTest {
 protected:
  void SetUp() override {
    McpComponentTest::SetUp();
    const auto program = bin_.path() / "trevik";
    // The script writes its arguments, one per line, before it writes where its streams lead. A
    // test that has waited for the second file thus finds the first one complete. The line sent to
    // the error stream is looked for in the log later, and the exit code 3 is expected in the
    // status of the failed run.
    test_support::write_file(
        program,
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$FAKE_TREVIK_DIR/args\"\n"
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
        "printf '%s\\n%s\\n' \"$in\" \"$out\" > \"$FAKE_TREVIK_DIR/fds\"\n"
        "echo 'fake index run' >&2\n"
        "while [ -d \"$FAKE_TREVIK_DIR\" ] && [ ! -e \"$FAKE_TREVIK_DIR/release\" ]; do\n"
        "  sleep 0.05\n"
        "done\n"
        "exit 3\n");
    ::chmod(program.c_str(), 0755);
  }
  std::filesystem::path file(const char* name) const { return state_.path() / name; }
  // Waits (bounded) until `done` holds.
  template <class F>
  static bool eventually(F done) {
    // The limit is 600 rounds of 50 milliseconds, about 30 seconds. The condition is tried once
    // more after the last pause, so that a change during it still counts.
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // The two directories are declared before the two environment settings that are made from them,
  // and this order has to stay. Members are destroyed in reverse, so the settings go first and the
  // directories after them.
  test_support::TempDir bin_;
  test_support::TempDir state_;
  // The folder with the script is put in front of the existing search path, so that its trevik is
  // found before an installed one. The rest of the path stays, because the script itself needs
  // tools such as readlink and sleep.
  test_support::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + ::getenv("PATH")).c_str()};
  test_support::ScopedEnv dir_{"FAKE_TREVIK_DIR", state_.path().c_str()};
};

TEST_F(SpawnTest, RefusesWhatIsNoRepositoryAndStartsNothing) {
  test_support::TempDir plain;
  test_support::GitRepo no_commits;  // its run would fail before taking the lock
  // The cases are an empty path, a folder that is no git repository, and a repository without a
  // commit. Only a part of the message is compared, since the full text may contain the temporary
  // path.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "path must not be empty"},
      {plain.path().string(), "is not a git repository"},
      {no_commits.root().string(), "has no commits yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The function itself reports a refusal as an answer with the single key "error". The tool
    // built on it turns the same refusal into an exception, as the last line of this test checks.
    const json answer = to_json(spawn_index(c.path));
    ASSERT_TRUE(answer.contains("error"));
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::HasSubstr(c.error));
  }
  // The script writes this file as its first act, so its absence shows that no run was started.
  // The launch record is checked as well, because a record without a run would be reported as a
  // run that is starting.
  EXPECT_FALSE(std::filesystem::exists(file("args")));
  EXPECT_FALSE(
      jobs::read_launch_record(configuration::repo_slug(no_commits.root().filename().string())).has_value());
  EXPECT_THROW(call_tool("indexRepo", {{"repo_path", plain.path().string()}}), ToolError);
}

TEST_F(SpawnTest, StartsOneDetachedRunPerRepositoryAndReapsIt) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  // The slug is derived from the folder's name, as the product does when none is given.
  const std::string slug = configuration::repo_slug(repo.root().filename().string());

  // Sixteen requests at once start exactly one run; the others see it starting.
  std::vector<json> answers(16);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes to its own
  // element, so no lock is needed. Odd numbers call the function and even ones the tool, to let
  // both ways in compete with each other.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      answers[i] =
          to_json(i % 2 ? spawn_index(repo.root().string(), {.semantic = false, .scip = true})
                        : call_tool("indexRepo", {{"repo_path", repo.root().string()}, {"scip", true}}));
    });
  }
  // The answers may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  int started = 0;
  int pid = 0;
  for (const auto& answer : answers) {
    // An answer has either "started" with the process id and the log, or "alreadyRunning" with the
    // state. The id is kept from the one that started the run and is used to follow the process
    // below.
    if (answer.contains("started")) {
      ++started;
      pid = answer["pid"];
      EXPECT_EQ(answer["slug"], slug);
      EXPECT_EQ(answer["path"], repo.root().string());
      EXPECT_EQ(answer["log"], configuration::index_log(slug).string());
    } else {
      EXPECT_EQ(answer["alreadyRunning"], true) << answer;
      EXPECT_EQ(answer["state"], "starting");
    }
  }
  // The test stops here unless exactly one run was started, because everything after this line
  // relies on that run's process id.
  ASSERT_EQ(started, 1);
  ASSERT_TRUE(jobs::read_launch_record(slug).has_value());

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("fds")); }));
  // The arguments are the same whichever thread won. The tool call says nothing about semantic
  // search, and the expected "--no-semantic" shows that leaving it out means the same as false.
  EXPECT_EQ(test_support::read_file(file("args")),
            "index\n" + repo.root().string() + "\n--slug\n" + slug + "\n--no-semantic\n--scip\n");
  // The run reads from /dev/null and writes to its log, so it neither takes input from the server
  // nor mixes its output into the server's own answers.
  EXPECT_EQ(test_support::read_file(file("fds")),
            "/dev/null\n" + configuration::index_log(slug).string() + "\n");
  // The script never takes the lock of an index run, so the state remains "starting" as long as it
  // lives.
  EXPECT_EQ(to_json(indexing_fields(slug, false))["indexing"]["state"], "starting");
  EXPECT_EQ(to_json(indexing_fields(slug, false))["indexing"]["pid"], pid);

  // Once it ends before taking the lock, the run failed at startup; the
  // child is reaped at once, not left as a zombie.
  test_support::write_file(file("release"), "");
  // A process that has ended keeps its entry in /proc until its parent has collected the exit
  // status. The entry is gone only when the child has been reaped, so this waits for more than the
  // end of the script.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  const json indexing = to_json(indexing_fields(slug, false))["indexing"];
  // The run is gone and never took the lock, so it counts as failed at startup. The code 3 is the
  // script's own, which shows that the exit status was kept when the child was reaped.
  EXPECT_EQ(indexing["state"], "failed-at-startup");
  EXPECT_EQ(indexing["exitCode"], 3);
  // The script wrote this line to its error stream, so finding it shows that errors go to the log
  // together with the normal output.
  EXPECT_NE(test_support::read_file(configuration::index_log(slug)).find("fake index run"),
            std::string::npos);
}

TEST_F(SpawnTest, ARelativePathIsMadeAbsoluteOnce) {
  test_support::GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  const auto old_cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is changed for the one call only and
  // set back before the first assertion, which could otherwise leave the test early and the
  // directory changed for those that follow.
  std::filesystem::current_path(repo.root().parent_path());
  const json answer = to_json(spawn_index(repo.root().filename().string(), {.semantic = true}));
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(answer["started"], true) << answer;
  // The answer gives the absolute path although the request held the folder's name alone.
  EXPECT_EQ(answer["path"], repo.root().string());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file("fds")); }));
  // The script must have received the absolute path as well, since a relative one would depend on
  // the directory in which the run happens to start.
  EXPECT_NE(test_support::read_file(file("args")).find(repo.root().string() + "\n"), std::string::npos);
  // "--no-semantic" does not contain the text "--semantic", so this search tells the two options
  // apart.
  EXPECT_NE(test_support::read_file(file("args")).find("--semantic\n"), std::string::npos);
  // The script is released and its end awaited, so that no process is still at work when the
  // fixture's directories are removed.
  test_support::write_file(file("release"), "");
  const int pid = answer["pid"];
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace trevik::mcp
