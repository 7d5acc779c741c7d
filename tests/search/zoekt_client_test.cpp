// The zoekt client against the real stand-ins (a repository indexed with
// zoekt-git-index and served by zoekt-webserver) and against a canned HTTP
// server for the answers zoekt only gives when something is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "canned_server.hpp"
#include "search/search.hpp"
#include "support/errors.hpp"
#include "support/ports.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::search {
namespace {

using search_test::CannedServer;
using test_support::GitRepo;
using test_support::raised_message;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The count is in pieces, not bytes, so repeating a two-byte character 1990 times gives 1990
// characters in 3980 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two bytes in UTF-8 but one character, which is what lets the tests tell limits counted in
// characters from limits counted in bytes.
const std::string E_ACUTE = "\u00e9";
const std::string REPLACEMENT = "\ufffd";
// Expected after the first 2000 characters of a cut line. It comes on top of them and does not
// count towards the 2000.
const std::string SUFFIX = " \u2026[truncated]";

// The repositories "api" (five files), "api-gateway" (one) and "ranked"
// (two), indexed into one shard folder and served for the whole suite.
class ZoektClientReal : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share the same index and server and
  // must treat both as read-only. A file or line added here changes the hit counts, totals and
  // document counts that the tests state as numbers.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    GitRepo api(root_->path() / "api");
    // Every file holds "needle" on its only line, so that word finds five lines here, while the
    // longer words each pick out one file. The lengths sit on the 2000 character limit: 10 + 1991
    // = 2001 for long.txt, 11 + 1989 = 2000 for exact.txt, and 10 + 1990 = 2000 characters but
    // 3990 bytes for wide.txt.
    api.commit_files({
        {"greet.txt", "h" + E_ACUTE + "llo w\u00f6rld needle\n"},
        {"long.txt", "needlelong" + std::string(1991, 'a') + "\n"},
        {"exact.txt", "needleexact" + std::string(1989, 'b') + "\n"},
        {"wide.txt", "needlewide" + repeat(E_ACUTE, 1990) + "\n"},
        {"bytes.txt", std::string("needlebytes \xff\xfe end\n")},
    });
    // A file ranked first for "fn reserve_exact" by its two declarations,
    // whose other lines hold one term, and a file declaring it once.
    GitRepo ranked(root_->path() / "ranked");
    // The ranking test names these lines by number: 1 and 4 are the declarations, 2 and 5 the
    // calls, 3 and 6 the closing braces. Inserting a line shifts its expected order.
    std::string heap =
        "pub fn reserve_exact(&mut self, n: usize) {\n    self.data.reserve_exact(n);\n}\n"
        "pub fn try_reserve_exact(&mut self, n: usize) {\n    self.data.try_reserve_exact(n);\n}\n";
    for (int i = 0; i < 8; ++i) heap += "fn f" + std::to_string(i) + "() {}\n";
    ranked.commit_files({{"heap.rs", heap},
                         {"vec.rs", "pub fn reserve_exact(&mut self, n: usize) {\n    self.buf.reserve_exact(n);\n}\n"}});
    GitRepo gateway(root_->path() / "api-gateway");
    // 300 matching lines in one file, more than the display limit of 200, so the shown count and
    // the total must differ. The text holds "needle" as well, which makes a leak from this
    // repository visible in searches meant for "api".
    gateway.commit_files({{"many.txt", repeat("manyneedle\n", 300)}});
    // A CRLF file, and a file that opens with a byte order mark and has one
    // (a zero-width no-break space) at the start of a later line too.
    GitRepo eol(root_->path() / "eol");
    // The literals are split after \xBF because a hex escape takes in every hex digit that
    // follows: the "d" of "def" and the "b" of "bomneedle" would otherwise become part of the
    // escape.
    eol.commit_files({{"crlf.py", "def crlfneedle():\r\n    return 1\r\n"},
                      {"bom.py", "\xEF\xBB\xBF" "def bomneedle():\n\xEF\xBB\xBF" "bomneedle = 2\n"}});
    for (const char* name : {"api", "api-gateway", "ranked", "eol"}) {
      // All repositories go into the same index folder, so one server answers for them together
      // and a search without a repository filter can reach any of them.
      auto run = zoekt_test::run_index(root_->path() / name, root_->path() / "index");
      // Stops the setup with the indexer's own error output, so that a failed index run is not
      // first seen as missing hits in some later test.
      ASSERT_EQ(run.returncode, 0) << run.stderr_data;
    }
    server_ = new zoekt_test::Server(root_->path() / "index");
  }
  static void TearDownTestSuite() {
    // The server goes first because the index folder it serves lies inside the temporary directory
    // that is deleted next.
    delete server_;
    delete root_;
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Static because the suite's setup and teardown are static and each test gets a fixture object
  // of its own. The setup allocates both objects and the teardown deletes them; tests only borrow
  // them.
  static TempDir* root_;
  static zoekt_test::Server* server_;
};
TempDir* ZoektClientReal::root_ = nullptr;
zoekt_test::Server* ZoektClientReal::server_ = nullptr;

TEST_F(ZoektClientReal, DecodesNonAsciiLongAndInvalidLines) {
  struct Case {
    std::string query;
    std::string path;
    std::string text;
  };
  // Each query must find exactly one line. "needle" alone is in all five files of "api" and in
  // "api-gateway", so the first case narrows it by repository and file name. In the last case the
  // two invalid bytes become two replacement characters, one for each byte.
  const Case cases[] = {
      {"needle case:yes r:^api$ f:greet", "greet.txt", "h" + E_ACUTE + "llo w\u00f6rld needle"},
      // 2001 characters: the first 2000 and the suffix.
      {"needlelong", "long.txt", "needlelong" + std::string(1990, 'a') + SUFFIX},
      // Exactly 2000 characters: unchanged.
      {"needleexact", "exact.txt", "needleexact" + std::string(1989, 'b')},
      // 2000 characters in more than 2000 bytes: unchanged.
      {"needlewide", "wide.txt", "needlewide" + repeat(E_ACUTE, 1990)},
      {"needlebytes", "bytes.txt", "needlebytes " + REPLACEMENT + REPLACEMENT + " end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ZoektSearchResult result = search_zoekt(url(), c.query);
    // Must be fatal: the next check reads the first hit, which does not exist in an empty result.
    ASSERT_EQ(result.hits.size(), 1u);
    EXPECT_EQ(result.hits[0],
              (ZoektHit{.repo = "api", .path = c.path, .line_number = 1, .line_text = c.text}));
    EXPECT_EQ(result.total_matches, 1);
    EXPECT_EQ(result.file_count, 1);
  }
}

// A hit's line is the text an editor shows: no carriage return of a CRLF
// line end, no byte order mark at the start of the file.
TEST_F(ZoektClientReal, LinesLeaveOutTheLineEndAndTheByteOrderMark) {
  // Reduces a result to sorted pairs of line number and text, so these checks do not depend on how
  // the lines are ranked.
  const auto texts = [](const ZoektSearchResult& result) {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    for (const ZoektHit& hit : result.hits) lines.emplace_back(hit.line_number, hit.line_text);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_THAT(texts(search_zoekt(url(), "crlfneedle")),
              ::testing::ElementsAre(std::pair<std::int64_t, std::string>{1, "def crlfneedle():"}));
  EXPECT_THAT(texts(search_zoekt(url(), "bomneedle")),
              ::testing::ElementsAre(std::pair<std::int64_t, std::string>{1, "def bomneedle():"},
                                     std::pair<std::int64_t, std::string>{2, "\ufeffbomneedle = 2"}));
}

TEST_F(ZoektClientReal, SearchInOneRepositoryKeepsOnlyThatRepository) {
  // "r:api" also matches "api-gateway", whose 300 lines hold the word too.
  const ZoektSearchResult in_api = search_zoekt_in_repo(url(), "api", "needle");
  // One line from each of the five files; a leak from "api-gateway" would raise the number.
  ASSERT_EQ(in_api.hits.size(), 5u);
  for (const ZoektHit& hit : in_api.hits) EXPECT_EQ(hit.repo, "api");
  const ZoektSearchResult in_gateway = search_zoekt_in_repo(url(), "api-gateway", "manyneedle");
  EXPECT_EQ(in_gateway.hits.size(), static_cast<std::size_t>(MAX_MATCH_DISPLAY));
  for (const ZoektHit& hit : in_gateway.hits) EXPECT_EQ(hit.repo, "api-gateway");
  // No slug, no repository: text that would be query syntax never reaches zoekt.
  for (const char* slug : {"", "API", "api needle", "r:api", "../api"}) {
    SCOPED_TRACE(slug);
    // The query itself would find lines, so an empty result shows that a bad slug ends the search
    // instead of dropping the filter and searching everywhere.
    EXPECT_EQ(search_zoekt_in_repo(url(), slug, "needle"), ZoektSearchResult{});
  }
}

TEST_F(ZoektClientReal, BestLinesComeFirstWhateverTheirFile) {
  // heap.rs ranks first; lines with both terms and declarations come before
  // its lines with one, and vec.rs's lines take turns with them.
  struct Case {
    const char* query;
    std::vector<std::string> first;
  };
  const Case cases[] = {
      {"fn reserve_exact", {"heap.rs:1", "vec.rs:1", "heap.rs:4", "heap.rs:2", "vec.rs:2", "heap.rs:7"}},
      {"reserve_exact", {"heap.rs:1", "vec.rs:1", "heap.rs:2", "vec.rs:2", "heap.rs:4", "heap.rs:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ZoektSearchResult result = search_zoekt_in_repo(url(), "ranked", c.query);
    std::vector<std::string> first;
    // Stops at the shorter of the two lists: further hits are ignored, and a result that is too
    // short fails the comparison instead of being read past its end.
    for (std::size_t i = 0; i < result.hits.size() && i < c.first.size(); ++i)
      first.push_back(result.hits[i].path + ":" + std::to_string(result.hits[i].line_number));
    EXPECT_EQ(first, c.first);
  }
}

TEST_F(ZoektClientReal, SearchInOneRepositoryKeepsATopLevelOrInside) {
  // Unwrapped, "r:^api$ a or b" reads as "(r:^api$ a) or b": the other
  // repository's 300 lines would fill the display limits and the total.
  struct Case {
    const char* query;
    std::size_t hits;
  };
  // "manyneedle" is not in "api", so only the other side of each "or" counts. In the second case
  // that is the five "needle" lines less greet.txt, which leaves 4; in the others it is the single
  // line of wide.txt.
  const Case cases[] = {
      {"needlewide or manyneedle", 1},
      {"needle -f:greet or manyneedle", 4},
      {"needlewide or -f:greet manyneedle", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ZoektSearchResult result = search_zoekt_in_repo(url(), "api", c.query);
    EXPECT_EQ(result.hits.size(), c.hits);
    // Checked beside the hits because the total comes from the whole search: lines of another
    // repository could be counted there without being shown.
    EXPECT_EQ(result.total_matches, static_cast<std::int64_t>(c.hits));
    for (const ZoektHit& hit : result.hits) EXPECT_EQ(hit.repo, "api");
  }
}

TEST_F(ZoektClientReal, SearchInOneRepositoryRejectsAQueryAboutItsOwnText) {
  // Rejected within a repository exactly as on its own: the filter and the
  // parentheses around the query are no part of the message, and a ")" that
  // would close them early lets nothing out of the filter ("needle) or
  // (manyneedle" would find the other repository's lines).
  for (const char* query : {"(", "needle)", "needle) or (manyneedle", "\"needle", "needle("}) {
    SCOPED_TRACE(query);
    // The message of the search without a filter is the reference, so the test does not depend on
    // zoekt's wording for each syntax error.
    const std::string alone =
        raised_message<ZoektUnavailableError>([&] { search_zoekt(url(), query); }, "ZoektUnavailableError");
    // Without this check, two equal messages about some other failure, such as a lost connection,
    // would pass the comparison below.
    EXPECT_THAT(alone, StartsWith("zoekt rejected the query: "));
    EXPECT_EQ(raised_message<ZoektUnavailableError>([&] { search_zoekt_in_repo(url(), "api", query); },
                                                    "ZoektUnavailableError"),
              alone);
  }
  // An empty query finds nothing there, as it does everywhere, and
  // parentheses that balance stay inside the filter.
  for (const char* query : {"", "  "}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(search_zoekt_in_repo(url(), "api", query), search_zoekt(url(), query));
  }
  // Only the line of wide.txt is left, since "manyneedle" occurs in the other repository alone.
  // The parentheses of the query must not end the group that the filter applies to.
  const ZoektSearchResult grouped = search_zoekt_in_repo(url(), "api", "(needlewide) or (manyneedle)");
  EXPECT_EQ(grouped.total_matches, 1);
  for (const ZoektHit& hit : grouped.hits) EXPECT_EQ(hit.repo, "api");
}

TEST(ZoektClient, SearchInOneRepositoryAnchorsTheRepositoryPattern) {
  CannedServer server;
  // The smallest answer that decodes to an empty result; only the request matters here.
  server.answer(200, R"({"Result": {"Files": null}})");
  search_zoekt_in_repo(server.url(), "my.lib-2", "needle");
  // The dot is escaped so that it matches only a dot, and JSON doubles that backslash; the hyphen
  // needs no escape. The raw string has the delimiter "json" because the body contains )" after
  // the query, which would end a plain raw string.
  EXPECT_EQ(
      server.last_body(),
      R"json({"Q": "r:^my\\.lib-2$ (needle)", "Opts": {"MaxDocDisplayCount": 50, "MaxMatchDisplayCount": 200}})json");
}

TEST_F(ZoektClientReal, TotalsAreCountedBeforeTheDisplayLimit) {
  const ZoektSearchResult result = search_zoekt(url(), "manyneedle");
  EXPECT_EQ(result.hits.size(), static_cast<std::size_t>(MAX_MATCH_DISPLAY));
  EXPECT_EQ(result.total_matches, 300);
  EXPECT_EQ(result.shown_matches, MAX_MATCH_DISPLAY);
  EXPECT_EQ(result.file_count, 1);
  // The lines score alike and stay in file order, so the display limit keeps the first lines and
  // the last one shown has the limit as its number.
  EXPECT_EQ(result.hits.back().line_number, MAX_MATCH_DISPLAY);
}

TEST_F(ZoektClientReal, RejectedQueryCarriesZoektsMessage) {
  const std::string query = "nosuchfield:x";
  // Asks the server directly for its answer, so the expected message is whatever this zoekt says
  // and not a text fixed in the test.
  const zoekt_test::HttpAnswer direct = server_->search(query);
  // Fatal, because the "Error" member read below is only expected in a rejected query's answer.
  ASSERT_EQ(direct.status, 400);
  const std::string message =
      raised_message<ZoektUnavailableError>([&] { search_zoekt(url(), query); }, "ZoektUnavailableError");
  EXPECT_EQ(message, "zoekt rejected the query: " + direct.body["Error"].get<std::string>());
}

TEST_F(ZoektClientReal, QueryWithInvalidUtf8IsSentAsReplacementCharacters) {
  // "needle" by itself finds lines, so an empty result shows that the two bad bytes were not
  // simply dropped from the query. The call must not throw either.
  const ZoektSearchResult result = search_zoekt(url(), "needle\xff\xfe");
  EXPECT_TRUE(result.hits.empty());
}

TEST_F(ZoektClientReal, DocumentCountTakesTheExactName) {
  // "api" as a pattern matches "api-gateway" too, so the count has to come from the entry whose
  // name is equal. An unknown name gives no value, which differs from a count of zero; "ap" gives
  // none although the pattern matches.
  EXPECT_EQ(zoekt_repo_documents(url(), "api"), 5);
  EXPECT_EQ(zoekt_repo_documents(url() + "/", "api-gateway"), 1);
  EXPECT_EQ(zoekt_repo_documents(url(), "API"), std::nullopt);
  EXPECT_EQ(zoekt_repo_documents(url(), "ap"), std::nullopt);
  // The name is sent as a pattern, so a lone "(" is a syntax error to zoekt. Here the 400 is
  // reported as a failed request, unlike a search, where it becomes a rejected query.
  const std::string message = raised_message<ZoektUnavailableError>([&] { zoekt_repo_documents(url(), "("); },
                                                                    "ZoektUnavailableError");
  EXPECT_THAT(message,
              StartsWith("zoekt-webserver /api/list failed: Client error '400 Bad Request' for url '" +
                         url() + "/api/list'"));
}

TEST_F(ZoektClientReal, PassedClientStaysOpenAfterSuccessAndFailure) {
  // The caller owns a client it passes in, and the calls below reuse it one after another. A call
  // that closed it, even only on its error path, would break the next one.
  std::unique_ptr<HttpClient> client = make_http_client();
  EXPECT_EQ(search_zoekt(url(), "needlelong", {.client = client.get()}).hits.size(), 1u);
  EXPECT_FALSE(client->closed());
  EXPECT_THROW(search_zoekt(url(), "nosuchfield:x", {.client = client.get()}), ZoektUnavailableError);
  EXPECT_FALSE(client->closed());
  EXPECT_EQ(zoekt_repo_documents(url(), "api", {.client = client.get()}), 5);
  EXPECT_FALSE(client->closed());
  client->close();
  // The server still runs and the query is valid, so the failure can only come from the closed
  // client. This also shows that no new client is made in its place.
  EXPECT_THROW(search_zoekt(url(), "needle", {.client = client.get()}), ZoektUnavailableError);
}

TEST(ZoektClient, ClosedPortFailsWithTheClientsErrorAsCause) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  try {
    search_zoekt(url, "needle");
    FAIL() << "no error";
  } catch (const ZoektUnavailableError& error) {
    EXPECT_EQ(std::string(error.what()),
              "zoekt-webserver request failed: POST " + url +
                  "/api/search: cannot connect (connection refused or unreachable)");
    // Fatal, because rethrowing an empty exception pointer is undefined behaviour.
    ASSERT_TRUE(error.cause());
    EXPECT_THROW(std::rethrow_exception(error.cause()), HttpTransportError);
  }
  EXPECT_THAT(raised_message<ZoektUnavailableError>([&] { zoekt_repo_documents(url, "api"); },
                                                    "ZoektUnavailableError"),
              StartsWith("zoekt-webserver /api/list failed: POST " + url + "/api/list: cannot connect"));
}

TEST(ZoektClient, RequestBodyKeepsItsKeyOrderAndPathSitsBelowTheRoot) {
  CannedServer server;
  server.answer(200, R"({"Result": {"Files": null}})");
  // No slash, one and two at the end of the base must all lead to the same path, with no doubled
  // slash before "api".
  for (const std::string& base : {server.url(), server.url() + "/", server.url() + "//"}) {
    search_zoekt(base, "r:api needle");
    EXPECT_EQ(server.last_path(), "/api/search");
  }
  // Compared as text and not as parsed JSON, since parsing would hide a change in key order or
  // spacing.
  EXPECT_EQ(server.last_body(),
            R"({"Q": "r:api needle", "Opts": {"MaxDocDisplayCount": 50, "MaxMatchDisplayCount": 200}})");
  search_zoekt(server.url(), "caf\xc3 \xff");
  EXPECT_EQ(server.last_body(),
            R"({"Q": "caf\ufffd \ufffd", "Opts": {"MaxDocDisplayCount": 50, "MaxMatchDisplayCount": 200}})");
  server.answer(200, R"({"List": null})");
  zoekt_repo_documents(server.url() + "//", "api");
  EXPECT_EQ(server.last_path(), "/api/list");
  EXPECT_EQ(server.last_body(), R"({"Q": "r:api"})");
}

TEST(ZoektClient, FailedStatusesGiveTheirMessages) {
  CannedServer server;
  const std::string long_error = std::string(500, 'e');
  // 400 characters in 600 bytes, with the two-byte ones at the end, so a limit of 300 characters
  // falls among them and a cut by bytes would give a different text.
  const std::string long_body = std::string(200, 'x') + repeat(E_ACUTE, 200);
  const std::string at = "' for url '" + server.url() + "/api/search'";
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string message;
    bool has_cause;
  };
  // A 400 is explained by its body, so it has no cause; the other statuses wrap the client's
  // status error. A body without an "Error" member is cut to 300 characters: 200 + 100 for the
  // plain text, and 11 + 200 + 89 for the object, whose opening up to the value's first character
  // takes 11.
  const Case cases[] = {
      {"error member", 400, R"({"Error": "bad regexp"})", "zoekt rejected the query: bad regexp", false},
      {"long error member is never cut", 400, "{\"Error\": \"" + long_error + "\"}",
       "zoekt rejected the query: " + long_error, false},
      {"object without error", 400, "{\"Other\": \"" + long_body + "\"}",
       "zoekt rejected the query: " + ("{\"Other\": \"" + long_body).substr(0, 11 + 200) +
           repeat(E_ACUTE, 89),
       false},
      {"plain text", 400, long_body,
       "zoekt rejected the query: " + std::string(200, 'x') + repeat(E_ACUTE, 100), false},
      {"not found", 404, "{}", "zoekt-webserver request failed: Client error '404 Not Found" + at, true},
      {"server error", 500, R"({"Error": "x"})",
       "zoekt-webserver request failed: Server error '500 Internal Server Error" + at, true},
      {"redirect is not followed", 302, "",
       "zoekt-webserver request failed: Redirect response '302 Found" + at, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer(c.status, c.body);
    try {
      search_zoekt(server.url(), "q");
      ADD_FAILURE() << "no error";
    } catch (const ZoektUnavailableError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      // Settles whether a cause is present before the rethrow below, which needs one.
      EXPECT_EQ(static_cast<bool>(error.cause()), c.has_cause);
      if (c.has_cause) {
        EXPECT_THROW(std::rethrow_exception(error.cause()), HttpStatusError);
      }
    }
  }
}

TEST(ZoektClient, AnswersDecodeAsZoektSentThem) {
  CannedServer server;
  // Builds one entry of "LineMatches". The payload is base64, as in "b25l" for "one" and "dHdv"
  // for "two".
  auto line = [](const std::string& b64, int number) {
    return nlohmann::json{{"Line", b64}, {"LineNumber", number}};
  };
  struct Case {
    const char* label;
    nlohmann::json answer;
    // Compared as a whole, so a member left out of an expected result must still have its default
    // value in the decoded one.
    ZoektSearchResult expected;
  };
  // Without stats the totals come from the lines: 2 in r1/a.go and 1 in r2/a.go make 3 matches in
  // 2 files, and files with null or empty matches are not counted. A line counts once per fragment
  // but at least once, hence 2 + 1 = 3. Scored lines are grouped by score, and files alternate
  // within a group: a:1 and b:5 at 20.5, then a:2, b:4 and a:3 at 10. A single missing score turns
  // this sorting off for the whole answer.
  const Case cases[] = {
      {"no result", nlohmann::json::object(), {}},
      {"null files and no stats", {{"Result", {{"Files", nullptr}}}}, {}},
      {"stats without files",
       {{"Result", {{"Files", nullptr}, {"Stats", {{"MatchCount", 4}, {"FileCount", 2}}}}}},
       {.hits = {}, .total_matches = 4, .file_count = 2}},
      {"totals derived from distinct repository and path pairs",
       {{"Result",
         {{"Files",
           {{{"Repository", "r1"}, {"FileName", "a.go"}, {"LineMatches", {line("b25l", 1), line("dHdv", 2)}}},
            {{"Repository", "r2"}, {"FileName", "a.go"}, {"LineMatches", {line("", 3)}}},
            {{"Repository", "r1"}, {"FileName", "b.go"}, {"LineMatches", nullptr}},
            {{"Repository", "r1"}, {"FileName", "c.go"}, {"LineMatches", nlohmann::json::array()}}}},
          {"Stats", nullptr}}}},
       {.hits = {{"r1", "a.go", 1, "one"}, {"r1", "a.go", 2, "two"}, {"r2", "a.go", 3, ""}},
        .total_matches = 3,
        .file_count = 2,
        .shown_matches = 3}},
      {"zoekt's totals win",
       {{"Result",
         {{"Files", {{{"Repository", "r"}, {"FileName", "f"}, {"LineMatches", {line("b25l", 9)}}}}},
          {"Stats", {{"MatchCount", 700}, {"FileCount", 40}}}}}},
       {.hits = {{"r", "f", 9, "one"}}, .total_matches = 700, .file_count = 40, .shown_matches = 1}},
      {"a line's fragments are its matches",
       {{"Result",
         {{"Files",
           {{{"Repository", "r"},
             {"FileName", "f"},
             {"LineMatches",
              {{{"LineNumber", 2}, {"LineFragments", {{{"Offset", 0}}, {{"Offset", 7}}}}},
               {{"LineNumber", 5}, {"LineFragments", nlohmann::json::array()}}}}}}},
          {"Stats", {{"MatchCount", 3}, {"FileCount", 1}}}}}},
       {.hits = {{"r", "f", 2, ""}, {"r", "f", 5, ""}}, .total_matches = 3, .file_count = 1, .shown_matches = 3}},
      {"scored lines best first, files taking turns among equal lines",
       {{"Result",
         {{"Files",
           {{{"Repository", "r"},
             {"FileName", "a"},
             {"LineMatches",
              {{{"LineNumber", 1}, {"Score", 20.5}}, {{"LineNumber", 2}, {"Score", 10}}, {{"LineNumber", 3}, {"Score", 10}}}}},
            {{"Repository", "r"},
             {"FileName", "b"},
             {"LineMatches", {{{"LineNumber", 4}, {"Score", 10}}, {{"LineNumber", 5}, {"Score", 20.5}}}}}}}}}},
       {.hits = {{"r", "a", 1, ""}, {"r", "b", 5, ""}, {"r", "a", 2, ""}, {"r", "b", 4, ""}, {"r", "a", 3, ""}},
        .total_matches = 5,
        .file_count = 2,
        .shown_matches = 5}},
      {"one line without a score keeps the answer's order",
       {{"Result",
         {{"Files",
           {{{"Repository", "r"}, {"FileName", "a"}, {"LineMatches", {{{"LineNumber", 1}}}}},
            {{"Repository", "r"}, {"FileName", "b"}, {"LineMatches", {{{"LineNumber", 2}, {"Score", 5}}}}}}}}}},
       {.hits = {{"r", "a", 1, ""}, {"r", "b", 2, ""}}, .total_matches = 2, .file_count = 2, .shown_matches = 2}},
      {"absent members and a bad payload",
       {{"Result", {{"Files", {{{"LineMatches", {nlohmann::json::object(), line("b25", 4)}}}}}}}},
       {.hits = {{"", "", 0, ""}, {"", "", 4, ""}}, .total_matches = 2, .file_count = 1, .shown_matches = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer(200, c.answer.dump());
    EXPECT_EQ(search_zoekt(server.url(), "q"), c.expected);
  }
}

TEST(ZoektClient, AnswersOutsideZoektsShapesFailWithoutMadeUpHits) {
  CannedServer server;
  // A body that is not JSON raises a different error from JSON of the wrong shape, which the loops
  // below cover.
  server.answer(200, "<html>not json</html>", "text/html");
  EXPECT_THROW(search_zoekt(server.url(), "q"), JsonDecodeError);
  EXPECT_THROW(zoekt_repo_documents(server.url(), "api"), JsonDecodeError);
  // Absent and null members count as empty, but a member of the wrong type must throw: 1.5 is not
  // rounded to a line number, and a text is not read as a score or a count.
  for (const char* answer :
       {R"({"Result": []})", R"({"Result": {"Files": 5}})", R"({"Result": {"Files": [7]}})",
        R"({"Result": {"Files": [{"LineMatches": [{"Line": 5}]}]}})",
        R"({"Result": {"Files": [{"LineMatches": [{"LineNumber": 1.5}]}]}})",
        R"({"Result": {"Files": [{"LineMatches": [{"Score": "high"}]}]}})",
        R"({"Result": {"Stats": {"MatchCount": "many"}}})"}) {
    SCOPED_TRACE(answer);
    server.answer(200, answer);
    EXPECT_THROW(search_zoekt(server.url(), "q"), ZoektResponseError);
  }
  // The same rule for the list answer: "7" as a text is not accepted as a count, even though the
  // name matches.
  for (const char* answer :
       {R"({"List": []})", R"({"List": {"Repos": [{"Repository": {"Name": 3}}]}})",
        R"({"List": {"Repos": [{"Repository": {"Name": "api"}, "Stats": {"Documents": "7"}}]}})"}) {
    SCOPED_TRACE(answer);
    server.answer(200, answer);
    EXPECT_THROW(zoekt_repo_documents(server.url(), "api"), ZoektResponseError);
  }
}

TEST(ZoektClient, DocumentCountReadsTheFirstExactEntry) {
  CannedServer server;
  struct Case {
    const char* label;
    std::string answer;
    std::optional<std::int64_t> expected;
  };
  // The second case skips "api-gateway" with its 3 documents and returns the 7 of "api". A count
  // of 0 is a real value, while a missing entry, "Stats" or "Documents" gives no value.
  const Case cases[] = {
      {"zero documents",
       R"({"List": {"Repos": [{"Repository": {"Name": "api"}, "Stats": {"Documents": 0}}]}})", 0},
      {"pattern match before the exact name",
       R"({"List": {"Repos": [{"Repository": {"Name": "api-gateway"}, "Stats": {"Documents": 3}},
                              {"Repository": {"Name": "api"}, "Stats": {"Documents": 7}}]}})",
       7},
      {"name differing in case",
       R"({"List": {"Repos": [{"Repository": {"Name": "API"}, "Stats": {"Documents": 2}}]}})", std::nullopt},
      {"no stats", R"({"List": {"Repos": [{"Repository": {"Name": "api"}}]}})", std::nullopt},
      {"no documents", R"({"List": {"Repos": [{"Repository": {"Name": "api"}, "Stats": {}}]}})",
       std::nullopt},
      {"entry without repository", R"({"List": {"Repos": [{}]}})", std::nullopt},
      {"no list", R"({})", std::nullopt},
      {"null repos", R"({"List": {"Repos": null}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.answer(200, c.answer);
    EXPECT_EQ(zoekt_repo_documents(server.url(), "api"), c.expected);
  }
}

TEST(ZoektClient, DecodeLineFollowsLenientBase64) {
  struct Case {
    std::string raw;
    std::string text;
  };
  // A broken end empties the whole line: "aGVsb" gives nothing although its first four characters
  // decode to "hel". Of "hi\r\r" only the last "\r" goes, and "hi\r\n" is left alone because it
  // does not end in "\r". 0xc3 0x28 keeps its second byte, since 0x28 is a valid "(" by itself.
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=", "hello"},  // characters outside the alphabet are skipped
      {"aGVsbG8", ""},          // missing padding
      {"aGVsbG8=x", "hello"},   // a complete padding ends the data
      {"aGk=aGk=", "hi"},
      {"aGVsb", ""},                // one character past a whole group
      {"aGVs" + E_ACUTE, ""},       // not ASCII
      {"/w==", REPLACEMENT},        // 0xff
      {"wyg=", REPLACEMENT + "("},  // 0xc3 0x28: a broken sequence
      {"aGkNCg==", "hi\r\n"},         // "hi\r\n": only a final "\r" is the line end's
      {"aGkNDQ==", "hi\r"},            // "hi\r\r"
      {"77u/aGkN", "\ufeffhi"},        // a byte order mark off line 1 stays
      {"DQ==", ""},                    // "\r" alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Called without a line number, which must leave a leading byte order mark in place.
    EXPECT_EQ(detail::decode_line(c.raw), c.text);
  }
  // On line 1 a leading byte order mark goes, then the line is cut as usual.
  EXPECT_EQ(detail::decode_line("77u/aGkN", 1), "hi");
  // The payload is the three bytes of the mark and nothing else, so removing it leaves an empty
  // line.
  EXPECT_EQ(detail::decode_line("77u/", 1), "");
}

}  // namespace
}  // namespace trevik::search
