// trevik-mcp as a child process, line by line: each request line against
// the answer it must get (or none), the end of input, and SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <tuple>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "support/paths.hpp"
#include "support/pipe.hpp"
#include "support/ports.hpp"
#include "support/temp_repo.hpp"

extern char** environ;

namespace trevik {
namespace {

using nlohmann::json;

std::string program() { return (test_support::bin_dir() / "trevik-mcp").string(); }

// The time-out only ends a server that hangs: reading tens of MiB takes
// seconds under ThreadSanitizer on a busy two-core machine.
common::RunResult run_server(const std::string& input, const std::filesystem::path& home) {
  return common::run_process(
      {program()},
      {.env = {{"TREVIK_HOME", home.string()}}, .stdin_data = input, .timeout = std::chrono::seconds(300)});
}

struct Case {
  const char* label;
  std::string request;
  // The whole answer, or null when none may come.
  json answer;
};

json error(json id, int code, const char* message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result(json id, json value) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", value}}; }

json initialize_answer(json id, const char* version) {
  return result(id, {{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "trevik-mcp"}, {"version", std::string(common::VERSION)}}}});
}

std::string initialize(const char* id, const char* version) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// Indexes `repo` as `slug` with the build's programs on PATH, `options`
// after the slug.
common::RunResult index_repo(const std::filesystem::path& home, const test_support::GitRepo& repo,
                             const std::string& slug, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {(test_support::bin_dir() / "trevik").string(), "index",
                                   repo.root().string(), "--slug", slug};
  argv.insert(argv.end(), options.begin(), options.end());
  const std::string path = test_support::bin_dir().string() + ":" + std::getenv("PATH");
  return common::run_process(
      argv, {.env = {{"TREVIK_HOME", home.string()}, {"PATH", path}}, .timeout = std::chrono::seconds(300)});
}

// The request line that calls `tool` with `arguments`.
std::string tool_call(int id, const char* tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

TEST(McpStdioServerTest, EachLineGetsItsAnswer) {
  const Case cases[] = {
      {"supported version echoed", initialize("1", "2025-03-26"), initialize_answer(1, "2025-03-26")},
      {"unknown version: the latest", initialize("\"s\"", "1999-01-01"),
       initialize_answer("s", "2025-11-25")},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})", nullptr},
      {"a response of the client", R"({"jsonrpc":"2.0","id":9,"result":{}})", nullptr},
      {"blank line", "   ", nullptr},
      {"ping with a large id", R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
       result(json::parse("12345678901234567890"), json::object())},
      {"ping with a CR LF line end", "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"ping\"}\r",
       result(0, json::object())},
      {"not JSON", "{\"jsonrpc\":", error(nullptr, -32700, "Parse error")},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error(nullptr, -32600, "Invalid Request")},
      {"a bare number", "7", error(nullptr, -32600, "Invalid Request")},
      {"no jsonrpc member", R"({"id":2,"method":"ping"})", error(2, -32600, "Invalid Request")},
      {"method not a string", R"({"jsonrpc":"2.0","id":"m","method":5})",
       error("m", -32600, "Invalid Request")},
      {"id of a wrong type", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       error(nullptr, -32600, "Invalid Request")},
      {"unknown method", R"({"jsonrpc":"2.0","id":7.5,"method":"resources/list"})",
       error(7.5, -32601, "Method not found: resources/list")},
      {"params not an object", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":[1]})",
       error(3, -32602, "params must be an object")},
      {"unknown tool", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"gotodefinition"}})",
       error(4, -32602, "no such tool: gotodefinition")},
      {"tool name missing", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})",
       error(5, -32602, "tools/call needs a string 'name'")},
      {"missing argument",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"goToDefinition","arguments":{"symbol":"x"}}})",
       error(6, -32602, "missing required parameter 'repo'")},
      {"mistyped argument",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"documentSymbols","arguments":{"repo":"x","path":[]}}})",
       error(7, -32602, "parameter 'path' must be a string")},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"getIndexStatus","arguments":"x"}})",
       error(8, -32602, "tools/call 'arguments' must be an object")},
      {"a tool's failure is a result",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"goToDefinition","arguments":{"repo":"nothing","symbol":"x"}}})",
       result(10, {{"content",
                    {{{"type", "text"},
                      {"text", "unknown repository 'nothing'; no repository is registered (indexRepo indexes one)"}}}},
                   {"isError", true}})},
  };
  test_support::TempDir home;
  std::string input;
  for (const auto& c : cases) input += c.request + "\n";
  const auto run = run_server(input, home.path());
  EXPECT_EQ(run.returncode, 0) << run.stderr_data;

  const auto lines = common::splitlines(run.stdout_data);
  std::size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.answer.is_null()) continue;
    ASSERT_LT(next, lines.size());
    EXPECT_EQ(json::parse(lines[next++]), c.answer);
  }
  EXPECT_EQ(next, lines.size()) << "answers to lines that must get none";
  // Reads never create the registry.
  EXPECT_FALSE(std::filesystem::exists(home / "registry.db"));
}

TEST(McpStdioServerTest, ListsTheToolsAndAnswersALastLineWithoutLineFeed) {
  test_support::TempDir home;
  const auto run = run_server(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", home.path());
  ASSERT_EQ(run.returncode, 0);
  const json answer = json::parse(run.stdout_data);
  const json& tools = answer["result"]["tools"];
  ASSERT_EQ(tools.size(), 10u);
  EXPECT_EQ(tools[0]["name"], "documentSymbols");
  EXPECT_EQ(tools[9]["name"], "indexRepo");
  for (const auto& tool : tools) {
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
  }
}

// A capability refusal's recovery reindexes with SCIP. For a repository of a

// The server takes no arguments: a help request says how it is used, any
// other argument is refused, where the server used to wait for JSON-RPC on
// the terminal without a word.
TEST(McpStdioServerTest, ArgumentsGetTheUsageInsteadOfAServerThatWaits) {
  test_support::TempDir home;
  struct ArgCase {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
    std::string error;
  };
  const std::vector<ArgCase> cases = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--version"}, 2, false, "trevik-mcp: error: unexpected argument '--version'\n"},
      {{"serve", "--port", "1"}, 2, false, "trevik-mcp: error: unexpected argument 'serve'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = common::run_process(
        argv, {.env = {{"TREVIK_HOME", home.path().string()}}, .timeout = std::chrono::seconds(30)});
    const std::string label = c.args.front();
    EXPECT_EQ(run.returncode, c.code) << label;
    const std::string& usage_stream = c.usage_on_stdout ? run.stdout_data : run.stderr_data;
    EXPECT_TRUE(usage_stream.find("usage: trevik-mcp\n") != std::string::npos) << label << usage_stream;
    EXPECT_NE(usage_stream.find("stdio server"), std::string::npos) << label;
    if (c.usage_on_stdout) {
      EXPECT_EQ(run.stderr_data, "") << label;
    } else {
      EXPECT_EQ(run.stdout_data, "") << label;
      EXPECT_TRUE(run.stderr_data.starts_with(c.error)) << label << run.stderr_data;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "registry.db"));
}
// language that no SCIP indexer serves, no run can add the data: the answer
// says so and what answers instead; one indexed with SCIP turned off gets no
// note where the recovery turns SCIP on, and one where it does not (the type
// hierarchy's recovery keeps the repository's choice) says how to.
TEST(McpStdioServerTest, ARefusalSaysWhenNoIndexRunCanGiveTheData) {
  test_support::TempDir home;
  test_support::GitRepo go_repo;
  go_repo.commit_files({{"main.go", "package main\n\nfunc main() {}\n"}});
  test_support::GitRepo off_repo;
  off_repo.commit_files({{"main.go", "package main\n\nfunc main() {}\n"}});
  const std::string path = test_support::bin_dir().string() + ":" + std::getenv("PATH");
  for (const auto& [repo, args] :
       {std::pair{&go_repo, std::vector<std::string>{"--slug", "gorepo", "--no-semantic"}},
        std::pair{&off_repo, std::vector<std::string>{"--slug", "offrepo", "--no-semantic", "--no-scip"}}}) {
    std::vector<std::string> argv = {(test_support::bin_dir() / "trevik").string(), "index", repo->root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto indexed = common::run_process(
        argv, {.env = {{"TREVIK_HOME", home.path().string()}, {"PATH", path}}, .timeout = std::chrono::seconds(300)});
    ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  }
  const auto call = [](int id, const char* tool, const char* repo) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", {{"repo", repo}, {"symbol", "main.main"}}}}}}
        .dump();
  };
  const auto run = run_server(initialize("1", "2025-06-18") + "\n" + call(2, "findReferences", "gorepo") + "\n" +
                                  call(3, "typeHierarchy", "gorepo") + "\n" +
                                  call(4, "findReferences", "offrepo") + "\n" +
                                  call(5, "typeHierarchy", "offrepo") + "\n",
                              home.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 5u) << run.stdout_data;
  const std::string note =
      "no SCIP indexer is configured for go, so no index run gives gorepo SCIP data (scipState "
      "unsupported); goToDefinition and documentSymbols answer from syntax declarations, and searchCode "
      "finds a name's uses as text";
  // The type hierarchy's fixed text blames a converter, which no run used.
  const std::string no_converter =
      "no SCIP output backs this snapshot, so no scip converter, patched or not, is why it carries no "
      "relationship data; ";
  for (const auto& [line, capability, recovery, expected] :
       {std::tuple{lines[1], "findReferences", "trevik reindex gorepo --scip", note},
        std::tuple{lines[2], "typeHierarchy", "trevik reindex gorepo", no_converter + note}}) {
    SCOPED_TRACE(capability);
    const json answer = json::parse(line)["result"];
    EXPECT_EQ(answer["isError"], true);
    const json& refusal = answer["structuredContent"];
    EXPECT_EQ(refusal["capability"], capability);
    EXPECT_EQ(refusal["recovery"], recovery);
    EXPECT_EQ(refusal["note"], expected);
    EXPECT_EQ(answer["content"][0]["text"], refusal["error"].get<std::string>() + "\n\nnote: " + expected);
  }
  const json plain = json::parse(lines[3])["result"];
  EXPECT_EQ(plain["structuredContent"]["recovery"], "trevik reindex offrepo --scip");
  EXPECT_FALSE(plain["structuredContent"].contains("note")) << plain.dump();
  EXPECT_EQ(plain["content"][0]["text"], plain["structuredContent"]["error"]);
  const json off = json::parse(lines[4])["result"]["structuredContent"];
  EXPECT_EQ(off["recovery"], "trevik reindex offrepo");
  EXPECT_EQ(off.value("note", ""),
            "no SCIP output backs this snapshot, so no scip converter, patched or not, is why it carries no "
            "relationship data; SCIP is turned off for offrepo (scipState disabled), and a reindex keeps it off: "
            "`trevik reindex offrepo --scip` turns it on");
}

// Without SCIP data a type hierarchy is refused, but the type's own header
// still says what it extends: the note names those supertypes and where
// they are declared.
TEST(McpStdioServerTest, ATypeHierarchyRefusalNamesTheSupertypesOfTheTypesHeader) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"shapes/Shape.java", "package shapes;\npublic abstract class Shape {\n}\n"},
                     {"shapes/Square.java",
                      "package shapes;\npublic final class Square extends Shape implements java.io.Serializable {\n}\n"}});
  const auto indexed = index_repo(home.path(), repo, "shapes", {"--no-scip", "--no-semantic"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const auto call = [](int id, const char* symbol) {
    return tool_call(id, "typeHierarchy", {{"repo", "shapes"}, {"symbol", symbol}});
  };
  const auto run =
      run_server(initialize("1", "2025-06-18") + "\n" + call(2, "Square") + "\n" + call(3, "Shape") + "\n", home.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 3u) << run.stdout_data;
  const json square = json::parse(lines[1])["result"];
  EXPECT_EQ(square["isError"], true);
  EXPECT_EQ(square["structuredContent"]["capability"], "typeHierarchy");
  // Indexed with SCIP turned off, each note says first that no converter is
  // to blame, then how to turn SCIP on.
  const std::string off =
      "no SCIP output backs this snapshot, so no scip converter, patched or not, is why it carries no "
      "relationship data; SCIP is turned off for shapes (scipState disabled), and a reindex keeps it off: "
      "`trevik reindex shapes --scip` turns it on";
  EXPECT_EQ(square["structuredContent"].value("note", ""),
            off + "; the declaration of 'Square' names its supertypes: Shape (shapes.Shape, "
            "shapes/Shape.java:2), java.io.Serializable (not declared in this repository); goToDefinition finds "
            "them and the members it inherits from them (Type.member), and searchCode finds the types whose "
            "headers name 'Square'");
  // A type whose header names no supertype gets no supertypes in its note.
  const json shape = json::parse(lines[2])["result"];
  EXPECT_EQ(shape["isError"], true);
  EXPECT_EQ(shape["structuredContent"].value("note", ""), off) << shape.dump();
}

// An indexer that ran and found no type extending another leaves no
// relationship data at all, as does an older converter earlier on PATH:
// the fixed refusal speaks only of the converter, and the note names both
// causes and what tells them apart.
TEST(McpStdioServerTest, ATypeHierarchyRefusalAfterAnIndexerRunSaysNoTypeExtendsAnother) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"src/codec.ts",
                      "export class Reader {\n  read(): number { return 0; }\n}\n"
                      "export function encode(x: number): string { return String(x); }\n"}});
  const auto indexed = index_repo(home.path(), repo, "codec", {"--no-semantic"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const std::string request = tool_call(2, "typeHierarchy", {{"repo", "codec"}, {"symbol", "Reader"}});
  const auto run = run_server(initialize("1", "2025-06-18") + "\n" + request + "\n", home.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 2u) << run.stdout_data;
  const json refusal = json::parse(lines[1])["result"]["structuredContent"];
  EXPECT_EQ(refusal["reason"], "no SCIP relationship data in this snapshot") << refusal.dump();
  EXPECT_EQ(refusal["recovery"], "trevik reindex codec");
  EXPECT_EQ(refusal.value("note", ""),
            "the SCIP indexer ran for codec (scipState available), yet no symbol carries a relationship: either "
            "the indexer found no type of codec that extends or implements another, and a reindex gives this "
            "same refusal, or the scip that converted its output drops relationships (an upstream build through "
            "v0.9.0, earlier on PATH than the one setup.sh installs: `command -v scip` shows which runs), and a "
            "reindex with setup.sh's bin directory first on PATH gives the data; searchCode finds the headers "
            "that name a type");
}

// A C struct that the repository names only as parameters' type has many
// declarations and no definition: the ambiguity says that none of them
// defines it, where one among definitions says nothing of the kind.
TEST(McpStdioServerTest, AnAmbiguityOfDeclarationsWithoutABodySaysNoneDefinesTheName) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"a.c",
                      "void draw(struct shape *s);\nvoid fill(struct shape *s) { }\nint main(void) { return 0; }\n"},
                     {"b.c", "int main(void) { return 1; }\n"}});
  const auto indexed = index_repo(home.path(), repo, "shapes", {"--no-scip", "--no-semantic"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const auto call = [](int id, const char* symbol) {
    return tool_call(id, "goToDefinition", {{"repo", "shapes"}, {"symbol", symbol}});
  };
  const auto run =
      run_server(initialize("1", "2025-06-18") + "\n" + call(2, "shape") + "\n" + call(3, "main") + "\n", home.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 3u) << run.stdout_data;
  const json shape = json::parse(lines[1])["result"];
  const std::string note =
      "none of these 2 declarations defines 'shape': each names it without a body (a prototype, a forward "
      "declaration, the type of a parameter, a field or a return value), so its definition lies outside the "
      "repository's indexed files, in a file whose parse is partial, or behind a macro; searchCode finds the "
      "lines that name it";
  EXPECT_EQ(shape["structuredContent"]["total"], 2) << shape.dump();
  EXPECT_EQ(shape["structuredContent"].value("note", ""), note);
  EXPECT_TRUE(shape["content"][0]["text"].get<std::string>().ends_with("\n\nnote: " + note));
  const json main = json::parse(lines[2])["result"]["structuredContent"];
  EXPECT_EQ(main["total"], 2) << main.dump();
  EXPECT_FALSE(main.contains("note")) << main.dump();
}

// Files that the chunker cuts into windows only (Go, PHP) have no name of
// their own: a hit is named by the declaration it shows best.
TEST(McpStdioServerTest, SemanticHitsOfWindowsAreNamedByTheDeclarationsTheyShow) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files(
      {{"cart.go",
        "package cart\n\n// empty says whether no price is left.\nfunc empty(prices []int) bool {\n"
        "\treturn len(prices) == 0\n}\n\nfunc total(prices []int) int {\n\tsum := 0\n"
        "\tfor _, p := range prices {\n\t\tsum += p\n\t}\n\treturn sum\n}\n"},
       {"shop.php",
        "<?php\nnamespace Shop;\n\nclass Checkout\n{\n    public function total($prices)\n    {\n"
        "        return array_sum($prices);\n    }\n}\n"},
       {"notes.py", "import os\n\nTOTAL = os.environ\n"}});
  const auto indexed = index_repo(home.path(), repo, "windows", {"--no-scip"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const auto run = common::run_process(
      {program()},
      {.env = {{"TREVIK_HOME", home.path().string()},
               {"PATH", test_support::bin_dir().string() + ":" + std::getenv("PATH")}},
       .stdin_data = initialize("1", "2025-11-25") + "\n" +
                     tool_call(2, "semanticSearch", {{"repo", "windows"}, {"query", "total prices"}}) + "\n",
       .timeout = std::chrono::seconds(300)});
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 2u) << run.stdout_data;
  const json answer = json::parse(lines[1]);
  std::map<std::string, json> names;
  for (const auto& hit : answer["result"]["structuredContent"]["results"]) {
    names[hit["filePath"].get<std::string>()] = hit["symbolName"];
  }
  // The first of two functions a window holds whole, which its text begins
  // with, not the larger one after it; the class, not its method; no name
  // where the window holds no declaration.
  EXPECT_EQ(names, (std::map<std::string, json>{
                       {"cart.go", "empty"}, {"shop.php", "Checkout"}, {"notes.py", nullptr}}))
      << lines[1];
}

TEST(McpStdioServerTest, SearchesWithoutTheZoektServerOnPathSayWhereItShouldBe) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"app.py", "def greet(name):\n    return 'hello ' + name\n"}});
  const auto indexed = index_repo(home.path(), repo, "app", {"--no-scip"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const auto call = tool_call;
  const auto run = common::run_process(
      {program()}, {.env = {{"TREVIK_HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}},
                    .stdin_data = initialize("1", "2025-11-25") + "\n" + call(2, "searchCode", {{"query", "greet"}}) +
                                  "\n" + call(3, "semanticSearch", {{"repo", "app"}, {"query", "greet"}}) + "\n",
                    .timeout = std::chrono::seconds(300)});
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 3u) << run.stdout_data;
  const std::string where = "zoekt-webserver, which answers text searches, is not on trevik-mcp's PATH: run setup.sh";
  // searchCode fails with the OS error's text and the note.
  const json text = json::parse(lines[1])["result"];
  EXPECT_EQ(text["isError"], true);
  const std::string message = text["content"][0]["text"];
  EXPECT_TRUE(message.starts_with("[Errno 2] No such file or directory: 'zoekt-webserver'\n\nnote: " + where))
      << message;
  // semanticSearch answers from its other legs and says that no text leg ran.
  const json semantic = json::parse(lines[2])["result"];
  EXPECT_FALSE(semantic.value("isError", false)) << semantic.dump();
  EXPECT_FALSE(semantic["structuredContent"]["results"].empty());
  const std::string note = semantic["structuredContent"].value("note", "");
  EXPECT_TRUE(note.starts_with("no text hits: the zoekt web server could not be started ([Errno 2] No such file "
                               "or directory: 'zoekt-webserver'); " +
                               where))
      << note;

  // With TREVIK_ZOEKT_BIN naming no program, the note names the setting, not the PATH.
  const auto named = common::run_process(
      {program()}, {.env = {{"TREVIK_HOME", home.path().string()},
                            {"PATH", test_support::bin_dir().string() + ":/usr/bin:/bin"},
                            {"TREVIK_ZOEKT_BIN", "/nonexistent/zoekt"}},
                    .stdin_data = initialize("1", "2025-11-25") + "\n" + call(2, "searchCode", {{"query", "greet"}}) + "\n",
                    .timeout = std::chrono::seconds(300)});
  ASSERT_EQ(named.returncode, 0) << named.stderr_data;
  const auto named_lines = common::splitlines(named.stdout_data);
  ASSERT_EQ(named_lines.size(), 2u) << named.stdout_data;
  const std::string named_message = json::parse(named_lines[1])["result"]["content"][0]["text"];
  EXPECT_EQ(named_message,
            "[Errno 2] No such file or directory: '/nonexistent/zoekt'\n\nnote: TREVIK_ZOEKT_BIN names "
            "'/nonexistent/zoekt' as the zoekt web server, which answers text searches, and no such program "
            "exists: point it at zoekt-webserver, or unset it to start the zoekt-webserver on trevik-mcp's PATH");
}

// searchCode's structured answers to `queries` in repository `slug`, asked
// in one session of trevik-mcp with the zoekt programs on its PATH.
std::vector<json> search_code_answers(const std::filesystem::path& home, const std::string& slug,
                                      const std::vector<std::string>& queries) {
  std::string requests = initialize("1", "2025-11-25") + "\n";
  int id = 2;
  for (const auto& query : queries) {
    requests += tool_call(id++, "searchCode", {{"query", query}, {"repo", slug}}) + "\n";
  }
  const auto run = common::run_process(
      {program()}, {.env = {{"TREVIK_HOME", home.string()},
                            {"TREVIK_ZOEKT_PORT", std::to_string(test_support::unused_port())},
                            {"PATH", test_support::bin_dir().string() + ":/usr/bin:/bin"}},
                    .stdin_data = requests,
                    .timeout = std::chrono::seconds(300)});
  EXPECT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  EXPECT_EQ(lines.size(), queries.size() + 1) << run.stdout_data;
  std::vector<json> answers;
  for (std::size_t i = 1; i < lines.size(); ++i) answers.push_back(json::parse(lines[i])["result"]["structuredContent"]);
  answers.resize(queries.size());
  return answers;
}

TEST(McpStdioServerTest, AQueryWithoutHitsThatReadsAsARegularExpressionNotesTheTextAsWritten) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"context.rb", "def prompt(mode)\n  pconf = IRB.conf[:PROMPT][mode]\n  pconf\nend\n"}});
  const auto indexed = index_repo(home.path(), repo, "irb", {"--no-scip", "--no-semantic"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  struct Case {
    const char* query;
    std::size_t hits;
    const char* note;  // empty: none
  };
  const Case cases[] = {
      // [:PROMPT] is a character class: nothing matches.
      {"IRB.conf[:PROMPT]", 0,
       "no hits: bare words are regular expressions, in which . [ ] ( ) * + ? { } | ^ $ and \\ are operators; the "
       "text as written has 1 match: search for \"IRB.conf[:PROMPT]\""},
      {"\"IRB.conf[:PROMPT]\"", 1, ""},
      {"conf\\[:PROMPT\\]", 1, ""},  // a regular expression that matches: no note
      {"IRB.conf[:NOWHERE]", 0, ""},  // the text as written is nowhere either
      {"nowhere", 0, ""},             // no operator
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.emplace_back(c.query);
  const auto answers = search_code_answers(home.path(), "irb", queries);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    const json& answer = answers[i];
    EXPECT_EQ(answer["hits"].size(), cases[i].hits) << answer.dump();
    EXPECT_EQ(answer.value("note", ""), cases[i].note) << answer.dump();
  }
}

// The words of a query match apart, each in any line of a file that has
// them all: the lines that hold the query as written come first, the
// others after them in zoekt's order.
TEST(McpStdioServerTest, LinesHoldingTheQueryAsWrittenComeFirst) {
  test_support::TempDir home;
  test_support::GitRepo repo;
  repo.commit_files({{"Table.java",
                      "class Table {\n  // stabilises the table\n  void clear(Object[] tab, Object o) {\n"
                      "    if (o == null) return;\n    if (tab == null) return;\n"
                      "    for (int i = 0; i < tab.length; i++)\n      tab[i] = null;\n  }\n}\n"},
                     {"widget.h",
                      "class Widget;\nstruct Holder {\n  friend class Widget;\n};\n"
                      "class API_EXPORT Widget {\n public:\n  int size() const;\n};\n"}});
  const auto indexed = index_repo(home.path(), repo, "table", {"--no-scip", "--no-semantic"});
  ASSERT_EQ(indexed.returncode, 0) << indexed.stderr_data;
  const std::pair<const char*, std::vector<std::int64_t>> cases[] = {
      // "tab[i]" reads "tabi" (in "stabilises"): the line with the text
      // stands last in zoekt's order.
      {"tab[i] = null", {7}},
      {"== null", {4, 5}},
  };
  const auto answers = search_code_answers(home.path(), "table", {cases[0].first, cases[1].first});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    const json& answer = answers[i];
    const auto& hits = answer["hits"];
    const auto& first = cases[i].second;
    ASSERT_GT(hits.size(), first.size()) << answer.dump();
    for (std::size_t k = 0; k < hits.size(); ++k) {
      const bool holds = hits[k]["lineText"].get<std::string>().find(cases[i].first) != std::string::npos;
      EXPECT_EQ(holds, k < first.size()) << answer.dump();
      if (k < first.size()) {
        EXPECT_EQ(hits[k]["lineNumber"], first[k]) << answer.dump();
      }
    }
  }
  // A query that names a declaration by its keyword keeps zoekt's order,
  // the definition first, though its line holds the words apart and the
  // forward declarations hold them as written.
  const json widget = search_code_answers(home.path(), "table", {"class Widget"}).front();
  ASSERT_EQ(widget["hits"].size(), 3u) << widget.dump();
  EXPECT_EQ(widget["hits"][0]["lineNumber"], 5) << widget.dump();
}

// A line over 16 MiB is answered once with a parse error and dropped up to
// its line feed, whether its end comes in the same read or much later; the
// lines around it are answered as usual, also an over-long last line.
TEST(McpStdioServerTest, OverLongLinesGetAParseErrorAndAreDropped) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string too_long = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" +
                               std::string((16 << 20) + 10, 'x') + "\"}}";
  const std::string at_limit = R"({"jsonrpc":"2.0","id":3,"method":"ping","pad":")";
  const std::string fits = at_limit + std::string((16 << 20) - at_limit.size() - 2, 'y') + "\"}";
  ASSERT_EQ(fits.size(), std::size_t{16} << 20);
  const json rejected = error(nullptr, -32700, "Parse error: line longer than 16 MiB");
  test_support::TempDir home;
  const auto run =
      run_server(ping + "\n" + too_long + "\n" + fits + "\n" + ping + "\n" + too_long, home.path());
  EXPECT_EQ(run.returncode, 0) << run.stderr_data;
  const auto lines = common::splitlines(run.stdout_data);
  ASSERT_EQ(lines.size(), 5u) << run.stdout_data.substr(0, 2000);
  EXPECT_EQ(json::parse(lines[0]), result(1, json::object()));
  EXPECT_EQ(json::parse(lines[1]), rejected);
  EXPECT_EQ(json::parse(lines[2]), result(3, json::object()));
  EXPECT_EQ(json::parse(lines[3]), result(1, json::object()));
  EXPECT_EQ(json::parse(lines[4]), rejected);
}

// A server whose standard input stays open: SIGTERM must end it.
TEST(McpStdioServerTest, SigtermEndsAServerWaitingForInput) {
  test_support::TempDir home;
  auto input = test_support::make_pipe();
  auto output = test_support::make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read_end.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), 1);
  const std::string home_var = "TREVIK_HOME=" + home.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(home_var.c_str()));
  env.push_back(nullptr);
  std::string path = program();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  input.read_end.reset();
  output.write_end.reset();

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(input.write_end.get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(json::parse(test_support::read_line(output.read_end.get(), std::chrono::seconds(30))),
            result(1, json::object()));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "trevik-mcp did not end on SIGTERM";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trevik
