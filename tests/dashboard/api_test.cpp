// The dashboard's JSON API in process: routing, the registry-backed views,
// the log tail and source slice, the tool console, the operator actions and
// the semantic gate, over a real data directory in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "dashboard/api.hpp"
#include "dashboard/handlers_internal.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "query/scenario.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::dashboard {
namespace {

namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The answer as the client sees it: status and the JSON text of the payload.
struct Seen {
  int status;
  // This parse sorts object keys, so an assertion on the order in which the API writes its keys
  // has to parse the payload text into ordered_json instead.
  nlohmann::json body;
};

class ApiTest : public ::testing::Test {
 protected:
  // Dispatches in process, with no HTTP server, then writes the payload out as text and parses it
  // again. The tests therefore compare what serialisation really yields rather than the in-memory
  // value. Leaving out query and body stands for a request with no parameters and an empty JSON
  // object.
  Seen call(const std::string& method, const std::string& path, const QueryMap& query = {},
            const nlohmann::json& body = nlohmann::json::object()) {
    const ApiAnswer answer = api_.dispatch(method, path, query, body);
    return {answer.status, nlohmann::json::parse(common::write_json(answer.payload))};
  }
  // Adds a row straight to the registry, without indexing anything: no snapshot, shard or log
  // comes into being, and the path need not exist. Tests that need such files write them by hand.
  // The registry is closed before returning, so the next dispatch opens the file with no other
  // handle on it from here.
  void register_repo(const std::string& slug, const fs::path& path, const std::string& status = "indexed") {
    registry::Registry registry(home_.path() / "registry.db");
    registry.upsert(slug, path.string(), "python", std::nullopt, status);
    registry.close();
  }

  TempDir home_;
  // Members are built in the order they are declared: home_ has to come first because its path is
  // read here, and api_ comes last so that TREVIK_HOME already points at the temporary folder when
  // it is constructed.
  ScopedEnv env_{"TREVIK_HOME", home_.path().c_str()};
  DashboardApi api_;
};

// No repository is registered here, so the error text tells the two kinds of 404 apart: "not
// found: " plus the path means that no route matched, while "no such repo" or "no such tool" means
// that a handler was reached and refused the name.
TEST_F(ApiTest, Routing) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string error;
  };
  // A known path with the wrong method answers 405, while a fixed path with a trailing slash is a
  // different path and answers 404. The word "index" is a route of its own directly under
  // /api/repos, hence the 405 for GET, but in /api/repos/index/log it is read as a slug. Tool
  // names are matched with their case.
  const std::vector<Case> cases = {
      {"POST", "/api/overview", 405, "method POST not allowed"},
      {"GET", "/api/repos/index", 405, "method GET not allowed"},
      {"GET", "/api/overview/", 404, "not found: /api/overview/"},
      {"POST", "/api/repos/", 404, "not found: /api/repos/"},
      {"GET", "/api/repos/x/other", 404, "not found: /api/repos/x/other"},
      {"GET", "/api/repos/x/log/more", 404, "not found: /api/repos/x/log/more"},
      {"POST", "/api/tools/x", 404, "not found: /api/tools/x"},
      {"POST", "/api/tools/x/invoke/y", 404, "not found: /api/tools/x/invoke/y"},
      {"GET", "/api/tools/documentSymbols/invoke", 405, "method GET not allowed"},
      // Patterned routes tolerate surrounding slashes and reach their handler,
      // which refuses an unregistered slug.
      {"GET", "/api/repos/x/", 404, "no such repo: x"},
      {"GET", "/api/repos/x/log/", 404, "no such repo: x"},
      {"GET", "/api/repos//log", 404, "no such repo: "},
      {"GET", "/api/repos/index/log", 404, "no such repo: index"},
      {"POST", "/api/tools/documentsymbols/invoke", 404, "no such tool: documentsymbols"},
  };
  for (const auto& c : cases) {
    const Seen seen = call(c.method, c.path);
    EXPECT_EQ(seen.status, c.status) << c.method << " " << c.path;
    // The whole body is compared, so an error answer carrying any key besides "error" would fail
    // too.
    EXPECT_EQ(seen.body, nlohmann::json({{"error", c.error}})) << c.method << " " << c.path;
  }
}

TEST_F(ApiTest, AnOrdinaryErrorIs500WithOneStandardErrorLine) {
  // Text in place of the SQLite header makes the registry unreadable, which is a plain failure
  // inside the handler rather than a refusal with a status of its own.
  write_file(home_.path() / "registry.db", "this is not a database, not even close to one...........");
  testing::internal::CaptureStderr();
  const Seen seen = call("GET", "/api/repos");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.status, 500);
  EXPECT_FALSE(seen.body["error"].get<std::string>().empty());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test:
  // the line has to name the method and path before the cause.
  EXPECT_EQ(err.rfind("dashboard: GET /api/repos: ", 0), 0u) << err;
  // One newline in all means that the cause is logged on the same line as the prefix and that
  // nothing else is written to standard error.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The views have to answer with empty results when the registry file is missing. The check on the
// file comes last, after all three views have been read, because opening the database for reading
// could otherwise have created it.
TEST_F(ApiTest, EmptyInstallationCreatesNoRegistry) {
  const Seen overview = call("GET", "/api/overview");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body["repos"], 0);
  EXPECT_EQ(overview.body["zoektRunning"], false);
  EXPECT_EQ(overview.body["dataDir"], home_.path().string());
  EXPECT_EQ(call("GET", "/api/repos").body, nlohmann::json::parse(R"({"repos": []})"));
  EXPECT_EQ(call("GET", "/api/graph").body, nlohmann::json::parse(R"({"nodes": [], "edges": []})"));
  EXPECT_FALSE(fs::exists(home_.path() / "registry.db"));
}

// Sizes are chosen so that each store can be recognised in the sums. For app, the index directory
// holds 11 bytes, the two shards 100 + 20 = 120 and the vector table 5, giving a total of 136.
TEST_F(ApiTest, RepositoryRowsAndStorage) {
  GitRepo repo;
  repo.commit_files({{"a.py", "def f():\n    pass\n"}});
  register_repo("app", repo.root());
  register_repo("app_v2", repo.root());
  const fs::path shards = home_.path() / ".zoekt";
  write_file(shards / "app_v16.00000.zoekt", std::string(100, 'x'));
  write_file(shards / "app_v16.00001.zoekt", std::string(20, 'x'));
  // The slug app_v2 itself begins with "app_v", so matching shards on that prefix alone would add
  // these 7 bytes to app and report 127 instead of 120.
  write_file(shards / "app_v2_v16.00000.zoekt", std::string(7, 'x'));
  // The pointer is written without the snapshot it names. Its own text, ten characters and a
  // newline, is the 11 bytes expected under "scip", and the freshness of the row stays "unknown"
  // with no commit.
  write_file(configuration::index_dir("app") / "current", "index-x.db\n");
  write_file(configuration::lancedb_dir() / "app.lance" / "rows.db", std::string(5, 'x'));

  const Seen seen = call("GET", "/api/repos");
  ASSERT_EQ(seen.status, 200);
  ASSERT_EQ(seen.body["repos"].size(), 2u);
  const auto& row = seen.body["repos"][0];
  std::vector<std::string> keys;
  for (const auto& item : row.items()) keys.push_back(item.key());
  EXPECT_EQ(row["slug"], "app");
  EXPECT_EQ(row["path"], repo.root().string());
  EXPECT_EQ(row["semanticIndexedAt"], nullptr);
  EXPECT_EQ(row["freshness"],
            nlohmann::json::parse(
                R"({"commit": null, "freshness": "unknown", "stale": false, "generation": null})"));
  EXPECT_EQ(row["indexing"], nullptr);
  // Only the slug's own shards count: app_v2's shard is not one of app's.
  EXPECT_EQ(row["storageBytes"],
            nlohmann::json::parse(R"({"scip": 11, "zoekt": 120, "lance": 5, "total": 136})"));
  EXPECT_EQ(seen.body["repos"][1]["storageBytes"]["zoekt"], 7);
  EXPECT_EQ(call("GET", "/api/overview").body["repos"], 2);
  // The overview adds up both repositories: the shards give 120 + 7 = 127, so the sum is 11 + 127
  // + 5 = 143.
  EXPECT_EQ(call("GET", "/api/overview").body["diskBytes"], 11 + 127 + 5);
}

// Builds an index directory by hand with two snapshots and some neighbouring files, plus a small
// package graph in the registry, then reads them back through the repository page and the graph
// view.
TEST_F(ApiTest, DetailListsSnapshotsAndGraphNeighbours) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  register_repo("a", repo.root());
  register_repo("b", repo.root());
  const fs::path dir = configuration::index_dir("a");
  write_file(dir / "index-old-1.db", "old");
  // The current snapshot is a real database: the capabilities come from the
  // MCP component's index status, which opens it.
  fs::create_directories(dir);
  // The Database is a temporary, destroyed at the end of this statement, so the file is closed
  // before its size and time are read below.
  common::Database::open(dir / "index-new-2.db").exec("CREATE TABLE t (x INTEGER)");
  // The metadata file and the journal share the "index-" prefix with the snapshots. They must not
  // be listed, which is why two entries are expected below and not four.
  write_file(dir / "index-new-2.metadata.json", "{}");
  write_file(dir / "index-x.db-journal", "");
  write_file(dir / "current", "index-new-2.db\n");
  // Both snapshots are written moments apart, so their times could be too close to order them by.
  // Setting the old one an hour back makes the expected order, newer first, independent of the
  // clock's resolution.
  fs::last_write_time(dir / "index-old-1.db",
                      fs::last_write_time(dir / "index-new-2.db") - std::chrono::hours(1));
  {
    auto db = common::Database::open(home_.path() / "registry.db");
    // The tables are added to the registry file that register_repo has already created; a plain
    // CREATE TABLE would fail if they were there already. The edges read from, to: p1 of a depends
    // on p2 of b, entered twice, and p3 of b depends on p1 of a.
    db.exec(
        "CREATE TABLE packages (id INTEGER PRIMARY KEY, repo TEXT, name TEXT);"
        "CREATE TABLE edges (from_package_id INTEGER, to_package_id INTEGER);"
        "INSERT INTO packages VALUES (1, 'a', 'p1'), (2, 'b', 'p2'), (3, 'b', 'p3');"
        "INSERT INTO edges VALUES (1, 2), (1, 2), (3, 1);");
  }
  const Seen seen = call("GET", "/api/repos/a");
  ASSERT_EQ(seen.status, 200) << seen.body;
  ASSERT_EQ(seen.body["snapshots"].size(), 2u);
  EXPECT_EQ(seen.body["snapshots"][0]["name"], "index-new-2.db");
  EXPECT_EQ(seen.body["snapshots"][0]["current"], true);
  EXPECT_EQ(seen.body["snapshots"][0]["bytes"], fs::file_size(dir / "index-new-2.db"));
  EXPECT_EQ(seen.body["snapshots"][1]["current"], false);
  // The doubled edge from package 1 to 2 shows up once among the neighbours, whereas /api/graph
  // below counts all three rows.
  EXPECT_EQ(seen.body["graph"],
            nlohmann::json::parse(R"({"dependsOn": ["b:p2"], "dependedOnBy": ["b:p3"]})"));
  EXPECT_EQ(seen.body["logPath"], configuration::index_log("a").string());
  EXPECT_TRUE(seen.body.contains("capabilities"));
  EXPECT_EQ(call("GET", "/api/graph").body["edges"].size(), 3u);
  // Seen from b, the edge (1, 2) turns round and a:p1 is the dependent.
  EXPECT_EQ(call("GET", "/api/repos/b").body["graph"]["dependedOnBy"], nlohmann::json({"a:p1"}));
}

// The log is read in pieces: the client sends a byte offset and continues from the nextOffset it
// gets back. One read covers at most 64000 bytes.
TEST_F(ApiTest, LogTail) {
  GitRepo repo;
  register_repo("demo", repo.root());
  // An empty string leaves the parameter out altogether, which is the first request a client
  // makes; it reads from the start.
  const auto log = [&](const std::string& offset) {
    return call("GET", "/api/repos/demo/log", offset.empty() ? QueryMap{} : QueryMap{{"offset", {offset}}});
  };
  // A repository whose log has not been written yet gives an empty answer, not an error, so a
  // client can begin to poll before the run starts.
  EXPECT_EQ(log("").body, nlohmann::json::parse(R"({"chunk": "", "nextOffset": 0, "size": 0})"));
  write_file(configuration::index_log("demo"), std::string(100000, 'a'));
  struct Case {
    std::string offset;
    std::size_t chunk;
    std::int64_t next;
  };
  // The log is 100000 bytes of ASCII, so bytes and characters agree. From 64000 the remaining
  // 36000 are returned. An offset past the end, 250000, is brought back to the size, and a
  // negative one to 0. Blanks and a plus sign are accepted: " +7 " reads bytes 7 to 64006 and
  // continues at 64007.
  for (const Case& c : std::vector<Case>{{"0", 64000, 64000},
                                         {"64000", 36000, 100000},
                                         {"100000", 0, 100000},
                                         {"250000", 0, 100000},
                                         {"-5", 64000, 64000},
                                         {" +7 ", 64000, 64007}}) {
    const Seen seen = log(c.offset);
    EXPECT_EQ(seen.body["chunk"].get<std::string>().size(), c.chunk) << c.offset;
    EXPECT_EQ(seen.body["nextOffset"], c.next) << c.offset;
    EXPECT_EQ(seen.body["size"], 100000) << c.offset;
  }
  EXPECT_EQ(log("abc").body["error"], "offset must be an integer");
  EXPECT_EQ(log("1.5").status, 400);

  // An invalid byte mid-log and a character cut by the read limit: the
  // chunks of successive reads add up to the whole log, nothing skipped.
  std::string bytes = std::string(100, 'b') + "\xff" + std::string(63898, 'c') + "\xe2\x82\xac" + "tail";
  write_file(configuration::index_log("demo"), bytes);
  std::string followed;
  std::int64_t offset = 0;
  // The bound of five rounds ends the loop if an offset ever stops advancing; two reads can cover
  // the log.
  for (int i = 0; i < 5 && offset < static_cast<std::int64_t>(bytes.size()); ++i) {
    const Seen seen = log(std::to_string(offset));
    followed += seen.body["chunk"].get<std::string>();
    // The next offset has to come from the answer and not from the length of the chunk: the
    // invalid byte takes one byte in the log but becomes a longer replacement character in the
    // text.
    offset = seen.body["nextOffset"];
  }
  // Decoding the whole log at once gives the reference. Had the euro sign been split between two
  // reads, each half would have turned into replacement characters and the texts would differ.
  EXPECT_EQ(followed, common::decode_utf8_replace(bytes));
  EXPECT_EQ(offset, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(ApiTest, SourceSlice) {
  GitRepo repo;
  std::string five_hundred;
  for (int i = 1; i <= 500; ++i) five_hundred += "line " + std::to_string(i) + "\n";
  repo.write("src/big.py", five_hundred);
  // Holds each kind of line ending, a lone CR, CR LF and LF, and no newline at the end. Four lines
  // are expected, so CR LF counts as one break and the unfinished last line is kept.
  repo.write("src/cr.txt", "one\rtwo\r\nthree\nfour");
  // A byte order mark opens the file; a zero-width no-break space opens line 2.
  repo.write("src/bom.py", "\xEF\xBB\xBFone\n\xEF\xBB\xBFtwo\n");
  repo.write("src/dir/keep.txt", "k\n");
  TempDir outside;
  write_file(outside.path() / "secret.txt", "secret\n");
  // A link that leaves the repository is refused although its own path looks harmless; the
  // relative link below, whose target is inside, is followed.
  fs::create_symlink(outside.path() / "secret.txt", repo.root() / "src" / "out.txt");
  fs::create_symlink("cr.txt", repo.root() / "src" / "in.txt");
  register_repo("demo", repo.root());
  const auto slice = [&](QueryMap query) { return call("GET", "/api/repos/demo/file", query); };

  struct Refused {
    std::string p;
    int status;
    std::string error;
  };
  // Paths with ".." are refused on their text alone, even "a/../b", which would stay inside the
  // repository. A path that passes this but names a directory, such as "." or "src/dir", gets the
  // same 404 as a missing file.
  for (const auto& c : std::vector<Refused>{
           {"", 400, "invalid path ''"},
           {"../x", 400, "invalid path '../x'"},
           {"a/../b", 400, "invalid path 'a/../b'"},
           {"/etc/passwd", 400, "invalid path '/etc/passwd'"},
           {"src/out.txt", 400, "path escapes repo root: src/out.txt"},
           {"src/dir", 404, "no such file: src/dir"},
           {"src/missing.py", 404, "no such file: src/missing.py"},
           {".", 404, "no such file: ."},
       }) {
    const Seen seen = slice(c.p.empty() ? QueryMap{} : QueryMap{{"p", {c.p}}});
    EXPECT_EQ(seen.status, c.status) << c.p;
    EXPECT_EQ(seen.body["error"], c.error) << c.p;
  }
  const Seen whole = slice({{"p", {"src/big.py"}}});
  EXPECT_EQ(whole.body["start"], 1);
  EXPECT_EQ(whole.body["end"], 201);
  ASSERT_EQ(whole.body["lines"].size(), 201u);
  EXPECT_EQ(whole.body["lines"][200], "line 201");

  struct Window {
    std::string start, end;
    std::vector<std::string> lines;
  };
  // Start 0 is raised to 1, and an end of 900 is cut at the last line, 500. A window whose end
  // lies before its start gives an empty array and not an error.
  for (const auto& w : std::vector<Window>{{"0", "3", {"line 1", "line 2", "line 3"}},
                                           {"5", "2", {}},
                                           {"1", "-1", {}},
                                           {"499", "900", {"line 499", "line 500"}}}) {
    const Seen seen = slice({{"p", {"src/./big.py"}}, {"start", {w.start}}, {"end", {w.end}}});
    EXPECT_EQ(seen.body["lines"], nlohmann::json(w.lines)) << w.start << ".." << w.end;
    // The path is returned as the client wrote it, not in its normalised form.
    EXPECT_EQ(seen.body["path"], "src/./big.py");
  }
  EXPECT_EQ(slice({{"p", {"src/big.py"}}, {"start", {"x"}}}).body["error"], "start/end must be integers");
  // The same bad start as above, yet the answer is 404: whether the file exists is settled before
  // the numbers are parsed.
  EXPECT_EQ(slice({{"p", {"src/nope"}}, {"start", {"x"}}}).status, 404);
  EXPECT_EQ(slice({{"p", {"src/cr.txt"}}}).body["lines"], nlohmann::json({"one", "two", "three", "four"}));
  EXPECT_EQ(slice({{"p", {"src/in.txt"}}}).body["lines"].size(), 4u);
  EXPECT_EQ(slice({{"p", {"src/bom.py"}}}).body["lines"], nlohmann::json({"one", "\ufefftwo"}));
}

TEST_F(ApiTest, ToolConsole) {
  const Seen catalog = call("GET", "/api/tools");
  ASSERT_EQ(catalog.status, 200);
  std::vector<std::string> names;
  for (const auto& tool : catalog.body["tools"]) names.push_back(tool["name"]);
  // The comparison covers order as well as names, so a tool that is added, renamed or moved has to
  // be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"documentSymbols", "goToDefinition", "findReferences",
                                             "callHierarchy", "typeHierarchy", "getIndexStatus", "searchCode",
                                             "semanticSearch", "blastRadius", "indexRepo"}));
  for (const auto& tool : catalog.body["tools"]) {
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << tool["name"];
    for (const auto& param : tool["params"]) {
      // A required parameter reports null as its default; the console form can rely on the two
      // fields not contradicting each other.
      if (param["required"] == true) {
        EXPECT_EQ(param["default"], nullptr) << param["name"];
      }
      if (param["name"] == "query" || param["name"] == "repo") {
        EXPECT_EQ(param["type"], "str");
      }
    }
  }
  // The body lacks "repo" and carries an unrelated key. The answer names the missing parameter, so
  // repoPath is not taken as another spelling of it.
  const Seen missing = call("POST", "/api/tools/goToDefinition/invoke", {}, {{"repoPath", "x"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "missing required parameter 'repo'");
  // An argument the tool does not know is ignored, and a repository that is not registered is a
  // normal result with indexed false rather than an error.
  const Seen status =
      call("POST", "/api/tools/getIndexStatus/invoke", {}, {{"repo", "nothing"}, {"extra", 1}});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body["elapsedMs"].is_number());
  EXPECT_EQ(status.body["result"]["indexed"], false);
}

TEST_F(ApiTest, Actions) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  register_repo("demo", repo.root());
  // A missing path, an empty one and one of the wrong type all get the same refusal.
  for (const auto& body :
       {nlohmann::json::object(), nlohmann::json{{"path", ""}}, nlohmann::json{{"path", 5}}}) {
    const Seen seen = call("POST", "/api/repos/index", {}, body);
    EXPECT_EQ(seen.status, 400);
    EXPECT_EQ(seen.body["error"], "body must include a string 'path'");
  }
  // The launches folder would hold traces of a started run; its absence shows that the requests
  // were refused before anything was launched.
  EXPECT_FALSE(fs::exists(home_.path() / "launches"));
  // The confirmation is wrong as well, but the unknown slug is reported, so the registry lookup
  // comes before the check of confirm.
  EXPECT_EQ(call("POST", "/api/repos/ghost/forget", {}, {{"confirm", "nope"}}).body["error"],
            "no such repo: ghost");
  EXPECT_EQ(call("POST", "/api/repos/ghost/reindex").status, 404);
  // A registered folder that is gone starts no run and says what to do.
  register_repo("moved", home_.path() / "no-longer-here");
  const Seen moved = call("POST", "/api/repos/moved/reindex");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body["error"], (home_.path() / "no-longer-here").string() +
                                     ", where moved was indexed, no longer exists: index it where it is now "
                                     "with `trevik index NEWPATH --slug moved`, or remove it with `trevik "
                                     "forget moved`");
  EXPECT_FALSE(fs::exists(home_.path() / "launches"));
  // Confirmation is an exact match: another case, null and a number are all refused. The
  // successful call below, after these three, also shows that a refusal leaves the repository
  // registered.
  for (const auto& confirm : {nlohmann::json("Demo"), nlohmann::json(nullptr), nlohmann::json(5)}) {
    const Seen seen = call("POST", "/api/repos/demo/forget", {}, {{"confirm", confirm}});
    EXPECT_EQ(seen.status, 400);
    EXPECT_EQ(seen.body["error"], "confirm must be the exact slug 'demo'");
  }
  const Seen forgot = call("POST", "/api/repos/demo/forget", {}, {{"confirm", "demo"}});
  EXPECT_EQ(forgot.status, 200) << forgot.body;
  EXPECT_EQ(forgot.body, nlohmann::json::parse(R"({"ok": true, "message": "forgot demo"})"));
  EXPECT_EQ(call("GET", "/api/repos/demo").status, 404);
}

// Search has three legs, lexical, semantic and symbols. A leg that gives nothing is null, and its
// failure is reported in an error key of its own while the request still answers 200.
TEST_F(ApiTest, SearchAnswersEachLegOrItsError) {
  for (const std::string q : {"", "  "}) {
    const Seen seen = call("GET", "/api/search", {{"q", {q}}});
    EXPECT_EQ(seen.status, 400);
    EXPECT_EQ(seen.body["error"], "query parameter 'q' is required");
  }
  // No zoekt-webserver to start: the text leg fails alone and says why.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  // Goes round call(), whose parse would sort the keys, because the order of the keys is checked
  // below.
  const ApiAnswer answer =
      api_.dispatch("GET", "/api/search", {{"q", {" parse config "}}}, nlohmann::json::object());
  ASSERT_EQ(answer.status, 200);
  const auto unscoped = nlohmann::ordered_json::parse(common::write_json(answer.payload));
  std::vector<std::string> keys;
  for (const auto& [key, value] : unscoped.items()) keys.push_back(key);
  // Without a repo, the failed text leg is the one leg with an error key: semantic and symbols are
  // null with no semanticError or symbolsError beside them.
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "repo", "scoped", "lexical", "semantic", "symbols",
                                            "lexicalError", "elapsedMs"}));
  // The blanks around the query are trimmed before it is echoed.
  EXPECT_EQ(unscoped["query"], "parse config");
  EXPECT_EQ(unscoped["scoped"], false);
  EXPECT_EQ(unscoped["lexical"], nullptr);
  EXPECT_FALSE(unscoped["lexicalError"].get<std::string>().empty());
  EXPECT_EQ(unscoped["semantic"], nullptr);
  EXPECT_EQ(unscoped["symbols"], nullptr);

  // A repository without a snapshot: no symbols and no symbols error.
  const Seen scoped = call("GET", "/api/search", {{"q", {"parse"}}, {"repo", {"ghost"}}});
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  EXPECT_EQ(scoped.body["scoped"], true);
  EXPECT_EQ(scoped.body["repo"], "ghost");
  EXPECT_EQ(scoped.body["symbols"], nullptr);
  EXPECT_FALSE(scoped.body.contains("symbolsError"));
  // No vectors: a registered repository is told to reindex, a slug that names
  // none is told so (a reindex of it would only fail).
  EXPECT_EQ(scoped.body["semanticError"], "no such repo: ghost");
  register_repo("ghost", home_.path());
  EXPECT_EQ(call("GET", "/api/search", {{"q", {"parse"}}, {"repo", {"ghost"}}}).body["semanticError"],
            "no semantic index for ghost \u2014 run trevik reindex ghost");
}

// Published snapshots: one where "run" names twelve symbols, one indexed
// without SCIP data.
TEST(ApiNavigationTest, AmbiguityIsAClientErrorAndSymbolSearchNeedsScipData) {
  query::fixture::DataHome home;
  home.publish("amb", query::fixture::ambiguous_scenario());
  auto plain = query::fixture::main_scenario();
  // Dropping the SCIP part leaves the rest of the scenario intact, so the snapshot can be opened
  // and lacks just the symbol data.
  plain.scip.reset();
  home.publish("plain", plain);
  DashboardApi api;
  auto seen = [&](const std::string& method, const std::string& path, const QueryMap& query,
                  const nlohmann::json& body) {
    const ApiAnswer answer = api.dispatch(method, path, query, body);
    return Seen{answer.status, nlohmann::json::parse(common::write_json(answer.payload))};
  };

  const Seen ambiguous =
      seen("POST", "/api/tools/goToDefinition/invoke", {}, {{"repo", "amb"}, {"symbol", "run"}});
  EXPECT_EQ(ambiguous.status, 409);
  EXPECT_EQ(ambiguous.body["error"], "'run' is ambiguous (12 matches)");
  // The total counts all twelve matches, while the list of candidates stops at ten; a client has
  // to read total to know that some were left out.
  EXPECT_EQ(ambiguous.body["total"], 12);
  ASSERT_EQ(ambiguous.body["candidates"].size(), 10u);
  for (const auto& candidate : ambiguous.body["candidates"]) {
    EXPECT_EQ(candidate["definedInRepository"], true) << candidate;
    EXPECT_TRUE(candidate["path"].is_string()) << candidate;
  }
  // The first candidate, passed back, answers.
  const Seen chosen = seen("POST", "/api/tools/goToDefinition/invoke", {},
                           {{"repo", "amb"}, {"symbol", ambiguous.body["candidates"][0]["symbol"]}});
  EXPECT_EQ(chosen.status, 200) << chosen.body;

  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  const Seen search =
      seen("GET", "/api/search", {{"q", {"widget render"}}, {"repo", {"plain"}}}, nlohmann::json::object());
  ASSERT_EQ(search.status, 200);
  // An empty array, not null: a snapshot exists but cannot serve symbols, unlike the repository
  // without a snapshot in the test above.
  EXPECT_EQ(search.body["symbols"], nlohmann::json::array());
  EXPECT_EQ(search.body["symbolsError"],
            "symbol search needs SCIP data, and plain was indexed without it (trevik reindex plain --scip)");

  // Where SCIP ran and gave nothing, or no indexer covers the language, a
  // reindex with --scip would not help: the message says what happened.
  const struct {
    const char* scip_state;
    const char* error;
  } states[] = {
      {"unsupported", "symbol search needs SCIP data, and nosyms is in a language no SCIP indexer covers"},
      {"failed",
       "symbol search needs SCIP data, and nosyms has none: its SCIP indexer did not produce any "
       "(trevik status nosyms says why)"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.scip_state);
    {
      // Each round publishes the scenario anew and rewrites the recorded SCIP state in the file.
      // The block closes this connection before the search opens the snapshot.
      auto db = common::Database::open(home.publish("nosyms", plain), common::Database::Mode::ReadWrite);
      db.prepare("UPDATE trevik_snapshot SET scip_state = ?").bind(1, state.scip_state).step();
    }
    const Seen without = seen("GET", "/api/search", {{"q", {"widget render"}}, {"repo", {"nosyms"}}},
                              nlohmann::json::object());
    EXPECT_EQ(without.body["symbolsError"], state.error);
  }
}

// A snapshot that SQLite cannot read is named, with the command that
// rebuilds it, on every page that reads it; the repository page still
// answers, with the rest of the repository's status.
TEST(ApiNavigationTest, AnUnreadableSnapshotIsNamedWithItsRemedy) {
  query::fixture::DataHome home;
  const fs::path snapshot = home.publish("torn", query::fixture::main_scenario());
  {
    // The block ends the registry's lifetime before any request is dispatched. The row is needed
    // so that the repository page has a status to show besides the error.
    registry::Registry registry(home.path() / "registry.db");
    registry.upsert("torn", home.path().string(), "python", std::nullopt, "indexed");
  }
  // Overwriting comes after publishing, so the snapshot is still the published one but its first
  // bytes are no longer an SQLite header. That is what produces "file is not a database" in the
  // message.
  write_file(snapshot, std::string(4096, 'x'));
  const std::string message = "the published snapshot of torn, " + snapshot.string() +
                              ", cannot be read (file is not a database); run `trevik reindex torn` to build "
                              "a new one";
  DashboardApi api;
  auto seen = [&](const std::string& method, const std::string& path, const QueryMap& query,
                  const nlohmann::json& body) {
    const ApiAnswer answer = api.dispatch(method, path, query, body);
    return Seen{answer.status, nlohmann::json::parse(common::write_json(answer.payload))};
  };
  const Seen detail = seen("GET", "/api/repos/torn", {}, nlohmann::json::object());
  // The page itself succeeds and carries the error inside capabilities, next to the registry
  // status; the file list below has nothing else to show and answers 404 with the same text.
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.body["capabilities"]["error"], message);
  EXPECT_EQ(detail.body["capabilities"]["registry"]["status"], "indexed");

  const Seen files = seen("GET", "/api/repos/torn/files", {}, nlohmann::json::object());
  EXPECT_EQ(files.status, 404);
  EXPECT_EQ(files.body["error"], message);

  const Seen tool = seen("POST", "/api/tools/documentSymbols/invoke", {}, {{"repo", "torn"}, {"path", "x.py"}});
  EXPECT_EQ(tool.body["error"], message);

  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  const Seen search = seen("GET", "/api/search", {{"q", {"widget"}}, {"repo", {"torn"}}}, nlohmann::json::object());
  ASSERT_EQ(search.status, 200);
  EXPECT_EQ(search.body["symbolsError"], message);
}

// guarded_semantic runs work under a single permit: a call made while work is running is refused
// with 503, and a caller whose wait runs out gets 504. Promises hold the work open, so the order
// of events does not depend on timing.
TEST(SemanticGateTest, OneCallAtATimeAndABoundedWait) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  auto first = std::async(std::launch::async, [&] {
    return handlers::guarded_semantic([&]() -> common::JsonValue {
      // Set from inside the work, so once the loop below sees it, the first call is known to hold
      // the permit.
      started = true;
      released.wait();
      return "first";
    });
  });
  while (!started) std::this_thread::yield();
  try {
    // The first call is not released until after this block, so the refusal has to arrive while
    // that work is still waiting.
    handlers::guarded_semantic([]() -> common::JsonValue { return "second"; });
    FAIL() << "a second call ran while one was in flight";
  } catch (const DashboardError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()),
              "semantic search is busy \u2014 an embedding query is already in flight; retry in a moment");
  }
  // Has to come before first.get(), which would otherwise wait for work that is itself waiting for
  // this signal.
  release.set_value();
  EXPECT_EQ(common::write_json(first.get()), "\"first\"");
  // The permit is back once the work has ended; an error inside the work
  // reaches the caller unchanged.
  EXPECT_THROW(handlers::guarded_semantic([]() -> common::JsonValue { throw std::out_of_range("boom"); }),
               std::out_of_range);
  // Succeeds right after the call that threw, so an exception gives the permit back just as a
  // normal return does.
  EXPECT_EQ(common::write_json(handlers::guarded_semantic([]() -> common::JsonValue { return 3; })), "3");

  // A wait that runs out answers 504; the work runs on and keeps the permit,
  // so calls meanwhile are refused, until it ends.
  std::promise<void> finish;
  auto finished = finish.get_future().share();
  std::atomic<bool> done{false};
  try {
    handlers::guarded_semantic(
        [finished, &done]() -> common::JsonValue {
          finished.wait();
          done = true;
          return nullptr;
        },
        std::chrono::milliseconds(50));
    FAIL() << "no time-out";
  } catch (const DashboardError& e) {
    EXPECT_EQ(e.status(), 504);
    EXPECT_EQ(std::string(e.what()),
              "semantic search timed out \u2014 the embedding model is still loading; retry shortly");
  }
  // The caller has already been answered with 504, but the work still waits on finish and holds
  // the permit.
  EXPECT_THROW(handlers::guarded_semantic([]() -> common::JsonValue { return 1; }), DashboardError);
  finish.set_value();
  while (!done) std::this_thread::yield();
  bool ran = false;
  // The flag is set before the work returns, and the permit comes back after that, so the first
  // tries may still be refused. The loop retries for up to 1000 pauses of 5 ms, about five
  // seconds, before the test fails.
  for (int i = 0; i < 1000 && !ran; ++i) {
    try {
      EXPECT_EQ(common::write_json(handlers::guarded_semantic([]() -> common::JsonValue { return 4; })), "4");
      ran = true;
    } catch (const DashboardError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the job is finishing its last act
    }
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace trevik::dashboard
