#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>

#include "support/raw_http.hpp"
#include "support/paths.hpp"
#include "support/temp_repo.hpp"
#include "zoekt/api.hpp"
#include "zoekt/search.hpp"
#include "zoekt/shard.hpp"
#include "zoekt/shard_directory.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::zoekt_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::GitRepo;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Two indexed repositories behind one server for the whole suite.
class ZoektWebserver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new TempDir();
    app_ = new GitRepo();
    app_->run_git({"config", "zoekt.name", "app"});
    app_->commit_files({
        {"src/parser.py", "class Parser:\n    def parse(self, text):\n        return text.split()\n"},
        {"src/config.py", "CONFIG_PATH = 'app.toml'\ndef load_config():\n    return parse_config()\n"},
        {"tests/test_parser.py", "from src.parser import Parser\n\ndef test_parse():\n    assert Parser\n"},
        {"main.go", "package main\n\nfunc main() { println(\"hello world\") }\n"},
    });
    lib_ = new GitRepo();
    lib_->run_git({"config", "zoekt.name", "lib"});
    lib_->commit_files({{"lib.go", "package lib\n\n// Parser of nothing.\nfunc parse() {}\n"}});
    for (GitRepo* repo : {app_, lib_}) {
      auto run = run_index(repo->root(), index_->path());
      ASSERT_EQ(run.returncode, 0) << run.stderr_data;
    }
    server_ = new Server(index_->path());
  }

  static void TearDownTestSuite() {
    delete server_;
    delete lib_;
    delete app_;
    delete index_;
  }

  static TempDir* index_;
  static GitRepo* app_;
  static GitRepo* lib_;
  static Server* server_;
};

TempDir* ZoektWebserver::index_ = nullptr;
GitRepo* ZoektWebserver::app_ = nullptr;
GitRepo* ZoektWebserver::lib_ = nullptr;
Server* ZoektWebserver::server_ = nullptr;

TEST_F(ZoektWebserver, AnswersASearchInTheShapeTheClientReads) {
  EXPECT_EQ(server_->health(), 200);
  auto answer = server_->search("r:app hello");
  ASSERT_EQ(answer.status, 200);
  const json& result = answer.body["Result"];
  EXPECT_EQ(result["MatchCount"], 1);
  EXPECT_EQ(result["FileCount"], 1);
  EXPECT_EQ(result["Stats"]["MatchCount"], 1);
  EXPECT_EQ(result["Stats"]["FileCount"], 1);
  ASSERT_EQ(result["Files"].size(), 1u);
  const json& file = result["Files"][0];
  EXPECT_EQ(file["Repository"], "app");
  EXPECT_EQ(file["FileName"], "main.go");
  EXPECT_EQ(file["Language"], "Go");
  ASSERT_EQ(file["LineMatches"].size(), 1u);
  const json& line = file["LineMatches"][0];
  EXPECT_EQ(line["LineNumber"], 3);
  EXPECT_EQ(decode_base64(line["Line"]), "func main() { println(\"hello world\") }");
  EXPECT_EQ(line["LineStart"], 14);
  EXPECT_EQ(line["LineEnd"], 52);
  EXPECT_EQ(line["LineFragments"], json::parse(R"([{"LineOffset": 23, "Offset": 37, "MatchLength": 5}])"));

  auto none = server_->search("no-such-text-anywhere");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["Result"]["Files"].is_null());
  EXPECT_EQ(none.body["Result"]["Stats"]["MatchCount"], 0);
}

TEST_F(ZoektWebserver, SupportsTheQueryForms) {
  struct Case {
    const char* query;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"Parser", {"src/parser.py:1", "tests/test_parser.py:1", "tests/test_parser.py:4", "lib.go:3"}},
      {"case:no PARSER r:app", {"src/parser.py:1", "tests/test_parser.py:1", "tests/test_parser.py:4"}},
      {"parse_config", {"src/config.py:3"}},
      {"def \\w+_config", {"src/config.py:2", "src/config.py:3"}},
      {"regex:\"def \\w+_config\"", {"src/config.py:2"}},
      {"f:^src/ return", {"src/parser.py:3", "src/config.py:3"}},
      {"-f:test Parser r:app", {"src/parser.py:1"}},
      {"hello or CONFIG_PATH", {"src/config.py:1", "main.go:3"}},
      {"\"hello world\"", {"main.go:3"}},
      {"\"world hello\"", {}},
      {"r:lib parse", {"lib.go:3", "lib.go:4"}},
      {"lang:go func", {"main.go:3", "lib.go:4"}},
      {"sym:parse", {"src/parser.py:2", "lib.go:4"}},
      {"(hello or package) r:app", {"main.go:1", "main.go:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = server_->search(c.query);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_THAT(hit_lines(answer.body), UnorderedElementsAreArray(c.hits));
  }
}

TEST_F(ZoektWebserver, RejectsQueriesThatDoNotParse) {
  for (const char* query : {"nofield:x", "a(b", "case:sometimes x", "(open"}) {
    SCOPED_TRACE(query);
    auto answer = server_->search(query);
    EXPECT_EQ(answer.status, 400);
    ASSERT_TRUE(answer.body.contains("Error"));
    EXPECT_FALSE(answer.body["Error"].get<std::string>().empty());
  }
  auto no_q = server_->post("/api/search", {{"Opts", json::object()}});
  EXPECT_EQ(no_q.status, 400);
}

TEST_F(ZoektWebserver, ListsRepositoriesWithTheirDocumentCounts) {
  auto answer = server_->post("/api/list", {{"Q", "r:app"}});
  ASSERT_EQ(answer.status, 200);
  const json& repos = answer.body["List"]["Repos"];
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["Repository"]["Name"], "app");
  EXPECT_EQ(repos[0]["Stats"]["Documents"], 4);
  auto missing = server_->post("/api/list", {{"Q", "r:nothing-here"}});
  EXPECT_TRUE(missing.body["List"]["Repos"].is_null());
}

TEST_F(ZoektWebserver, ContextLinesComeAsBase64) {
  auto answer = server_->search("r:app CONFIG_PATH", 1);
  const json& line = answer.body["Result"]["Files"][0]["LineMatches"][0];
  EXPECT_EQ(decode_base64(line["Before"]), "");
  EXPECT_EQ(decode_base64(line["After"]), "def load_config():\n");
}

TEST_F(ZoektWebserver, AnswersANulInATermLikeAnyOtherTerm) {
  // Files holding NUL are never indexed, so such a term matches nothing; the
  // answer carries no internal text in its headers.
  for (const char* query : {"a\\u0000b", "\\\\0", "regex:\\\\x00", "hello\\u0000 r:app"}) {
    SCOPED_TRACE(query);
    httplib::Client client("127.0.0.1", server_->port());
    auto response = client.Post("/api/search", "{\"Q\": \"" + std::string(query) + "\"}", "application/json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_TRUE(json::parse(response->body)["Result"]["Files"].is_null());
    EXPECT_FALSE(response->has_header("EXCEPTION_WHAT"));
  }
  EXPECT_THAT(hit_lines(server_->search("hello").body), ElementsAre("main.go:3"));
}

TEST_F(ZoektWebserver, RefusesAQueryOfMoreThanAThousandTerms) {
  auto terms = [](int count) {
    std::string query = "t0";
    for (int i = 1; i < count; ++i) query += " or t" + std::to_string(i);
    return query;
  };
  EXPECT_EQ(server_->search(terms(1000)).status, 200);
  auto refused = server_->search(terms(1001));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body["Error"].get<std::string>(), HasSubstr("more than 1000 terms"));
}

// The HTTP boundary, spoken to in raw bytes.
class ZoektWebserverBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_ = new TempDir();
    server_ = new Server(index_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete index_;
  }
  static TempDir* index_;
  static Server* server_;
};

TempDir* ZoektWebserverBoundary::index_ = nullptr;
Server* ZoektWebserverBoundary::server_ = nullptr;

TEST_F(ZoektWebserverBoundary, RefusesBadFramingAndOverlongBodies) {
  const std::string body = R"({"Q": ""})";
  const std::string length = "Content-Length: " + std::to_string(body.size());
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"one length", {length}, body, 200},
      {"the same length twice", {length, length}, body, 200},
      {"lengths that differ", {length, "Content-Length: 5"}, body, 400},
      {"a length that is no number", {"Content-Length: 9x"}, body, 400},
      {"a negative length", {"Content-Length: -1"}, body, 400},
      // Refused from the header alone: none of it is sent.
      {"a declared 100 MB body", {"Content-Length: 100000000"}, "", 413},
      {"a 5 MiB chunked body",
       {"Transfer-Encoding: chunked"},
       [] {
         std::string chunk(64 * 1024, 'x');
         std::string out;
         for (int i = 0; i < 80; ++i) out += "10000\r\n" + chunk + "\r\n";
         return out + "0\r\n\r\n";
       }(),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::RawConnection connection(server_->port());
    connection.send(test_support::raw_request("POST", "/api/search", c.headers, "") + c.body);
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status == 200) {
      EXPECT_TRUE(json::parse(response->body).contains("Result"));
    } else {
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(ZoektWebserverBoundary, AnswersPipelinedRequestsInOrder) {
  test_support::RawConnection connection(server_->port());
  std::string requests;
  for (int i = 0; i < 3; ++i) {
    requests += test_support::raw_request("POST", "/api/search", {}, R"({"Q": "x"})");
    requests += test_support::raw_request("GET", "/healthz");
    requests += test_support::raw_request("POST", "/api/list", {}, R"({"Q": ""})");
  }
  connection.send(requests);
  for (int i = 0; i < 3; ++i) {
    auto search = connection.read_response();
    ASSERT_TRUE(search);
    EXPECT_TRUE(json::parse(search->body).contains("Result"));
    auto health = connection.read_response();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "OK\n");
    auto list = connection.read_response();
    ASSERT_TRUE(list);
    EXPECT_TRUE(json::parse(list->body).contains("List"));
  }
}

TEST_F(ZoektWebserverBoundary, SlowClientsNeitherHoldUpOthersNorStayForever) {
  // Sixteen clients each send a header line every half second and never
  // finish their request.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::unique_ptr<test_support::RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<test_support::RawConnection>(server_->port()));
    slow.back()->send("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::vector<std::optional<int>> answered(slow.size());
  std::vector<Clock::duration> answered_after(slow.size());
  int line = 0;
  while (Clock::now() - start < std::chrono::seconds(9)) {
    bool waiting = false;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (answered[i]) continue;
      if (auto response = slow[i]->read_response(std::chrono::milliseconds(5))) {
        answered[i] = response->status;
        answered_after[i] = Clock::now() - start;
        continue;
      }
      waiting = true;
      slow[i]->send("X-Line-" + std::to_string(line) + ": 1\r\n");
    }
    if (!waiting) break;
    ++line;
    // Other clients are answered all the while.
    const auto asked = Clock::now();
    EXPECT_EQ(server_->health(), 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The whole request must arrive within 5 s of its first byte.
  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answered[i], 408);
    EXPECT_GE(answered_after[i], std::chrono::milliseconds(4900));
    EXPECT_LT(answered_after[i], std::chrono::seconds(8));
    EXPECT_TRUE(slow[i]->closed_by_server());
  }
}

TEST(ZoektWebserverLimit, RefusesConnectionsBeyondItsLimit) {
  // A server of its own: the threads of connections that other tests closed
  // may still be ending, and they count against the limit until they have.
  TempDir index;
  Server server(index.path());
  // 128 clients each hold a connection and ask for /healthz once a second, so
  // that none of them reaches the server's idle bound however long it takes
  // (on a slow or instrumented build) to open them all.
  constexpr int HELD = 128;
  std::mutex mutex;
  std::condition_variable changed;
  int answered = 0;
  int failed = 0;
  bool stop = false;
  // At the limit the server closes a connection that has sent no whole
  // request yet, or refuses the new one, while the thread of a connection
  // that has just ended (one of the start-up's health checks) is still
  // counted: a client does as the server asks and connects again, until it
  // is answered once. Every answer after that must come on that connection.
  // False when stopped first, or answered with another status.
  auto first_answer = [&](std::unique_ptr<test_support::RawConnection>& connection) {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (stop) return false;
      }
      std::optional<test_support::RawResponse> response;
      try {
        connection = std::make_unique<test_support::RawConnection>(server.port());
        connection->send(test_support::raw_request("GET", "/healthz"));
        response = connection->read_response();
      } catch (const std::runtime_error&) {
        // Closed before the request went out.
      }
      if (response && response->status == 200) return true;
      if (response && response->status != 503) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::vector<std::thread> holders;
  for (int i = 0; i < HELD; ++i) {
    holders.emplace_back([&] {
      std::unique_lock lock(mutex, std::defer_lock);
      try {
        std::unique_ptr<test_support::RawConnection> connection;
        const bool held = first_answer(connection);
        bool first = true;
        lock.lock();
        while (held && !stop) {
          if (!first) {
            lock.unlock();
            connection->send(test_support::raw_request("GET", "/healthz"));
            auto response = connection->read_response();
            lock.lock();
            if (!response || response->status != 200) break;
          }
          if (first) ++answered;
          first = false;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(1), [&] { return stop; });
        }
        if (!stop) ++failed;
      } catch (const std::exception&) {
        if (!lock.owns_lock()) lock.lock();
        ++failed;
      }
      changed.notify_all();
    });
  }
  bool all_held = false;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return answered + failed >= HELD; });
    all_held = answered == HELD && failed == 0;
  }
  std::optional<test_support::RawResponse> refused;
  bool closed = false;
  if (all_held) {
    test_support::RawConnection extra(server.port());
    refused = extra.read_response();
    closed = extra.closed_by_server();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  for (auto& holder : holders) holder.join();
  ASSERT_TRUE(all_held) << answered << " held, " << failed << " failed";
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(closed);
  // Once those are closed, connections are served again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.health() != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.health(), 200);
}

// An uncapped answer goes out in pieces, rendered a group of files at a
// time on several threads: joined, it is one JSON document holding every
// file in the order the search ranks them, names escaped as JSON text.
TEST(ZoektWebserverStream, WritesAnUncappedAnswerOfManyFilesAsOneDocument) {
  TempDir index;
  GitRepo repo;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 2100; ++i) {
    files.push_back({"f" + std::to_string(10000 + i) + ".txt", std::string(i % 3 + 1, 'x') + " needle\n"});
  }
  const std::string odd_name = "we\"ird\\na\tme\x01\xff.txt";
  files.push_back({odd_name, "needle \"quoted\"\n"});
  repo.commit_files(files);
  ASSERT_EQ(run_index(repo.root(), index.path()).returncode, 0);
  Server server(index.path());

  auto answer = server.post("/api/search", {{"Q", "needle"}, {"Opts", json::object()}});
  ASSERT_EQ(answer.status, 200);
  const json& result = answer.body["Result"];
  EXPECT_EQ(result["FileCount"], 2101);
  EXPECT_EQ(result["Stats"]["MatchCount"], 2101);
  ASSERT_EQ(result["Files"].size(), 2101u);

  zoekt::ShardDirectory folder(index.path());
  const auto expected = zoekt::search(zoekt::parse_query("needle"), folder.current(), {});
  ASSERT_EQ(expected.files.size(), 2101u);
  for (std::size_t i = 0; i < expected.files.size(); ++i) {
    const json& file = result["Files"][i];
    const std::string name = expected.files[i].file_name;
    ASSERT_EQ(file["FileName"], name == odd_name ? "we\"ird\\na\tme\x01\xEF\xBF\xBD.txt" : name) << i;
    ASSERT_EQ(file["LineMatches"].size(), 1u) << i;
    EXPECT_EQ(decode_base64(file["LineMatches"][0]["Line"]), expected.files[i].line_matches[0].line) << i;
  }
}

// Chunks go straight to the socket unless the client asked for a
// compressed answer: both ways give the same document, with files of many
// lines (written in pieces of their own) and of one line (gathered) mixed.
TEST(ZoektWebserverStream, AnswersTheSameDocumentCompressedOrNot) {
  TempDir index;
  GitRepo repo;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) {
    std::string content;
    for (int line = 0; line < (i % 50 == 0 ? 4000 : 1); ++line)
      content += "needle " + std::to_string(line) + "\n";
    files.push_back({"f" + std::to_string(1000 + i) + ".txt", content});
  }
  repo.commit_files(files);
  ASSERT_EQ(run_index(repo.root(), index.path()).returncode, 0);
  Server server(index.path());

  const std::string body = json{{"Q", "needle"}, {"Opts", json::object()}}.dump();
  httplib::Client client("127.0.0.1", server.port());
  auto plain = client.Post("/api/search", body, "application/json");
  auto compressed = client.Post("/api/search", {{"Accept-Encoding", "gzip"}}, body, "application/json");
  ASSERT_TRUE(plain && compressed);
  ASSERT_EQ(plain->status, 200);
  ASSERT_EQ(compressed->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed->body, plain->body);

  const json result = json::parse(plain->body)["Result"];
  ASSERT_EQ(result["Files"].size(), 300u);
  std::size_t lines = 0;
  for (const json& file : result["Files"]) lines += file["LineMatches"].size();
  EXPECT_EQ(lines, 6u * 4000u + 294u);
  EXPECT_EQ(result["MatchCount"], 6 * 4000 + 294);
}

// Files shown whole are rendered while the search reads them: the answer is
// the same document, byte for byte, as when they are rendered after ranking
// (as under a display limit that still shows every file), for files of
// many lines and of none that match, a name that needs escaping and a file
// that matches by its name alone.
TEST(ZoektWebserverStream, RendersFilesWhileSearchingAsAfterRanking) {
  TempDir index;
  GitRepo repo;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; ++i) {
    std::string content = "package f\n";
    for (int line = 0; line < i % 7; ++line)
      content += "x" + std::to_string(line) + " := needle(Needle) // needle\n";
    files.push_back({"dir" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".go", content});
  }
  files.push_back({"odd \"name\"\xff.txt", "needle\tin \x01 a line\n"});
  files.push_back({"named/special.txt", "nothing to see\n"});
  repo.commit_files(files);
  ASSERT_EQ(run_index(repo.root(), index.path()).returncode, 0);
  Server server(index.path());

  httplib::Client client("127.0.0.1", server.port());
  for (const char* query : {"needle", "case:yes Needle", "needle or f:special"}) {
    SCOPED_TRACE(query);
    auto whole =
        client.Post("/api/search", json{{"Q", query}, {"Opts", json::object()}}.dump(), "application/json");
    auto limited =
        client.Post("/api/search", json{{"Q", query}, {"Opts", {{"MaxDocDisplayCount", 100000}}}}.dump(),
                    "application/json");
    ASSERT_TRUE(whole && limited);
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, limited->body);
    EXPECT_GT(json::parse(whole->body)["Result"]["Files"].size(), 500u);
  }
}

// Lines go out as standard base64 with padding: the vectors of RFC 4648,
// and every byte value at each of the three places of a group.
TEST(ZoektBase64, EncodesEveryByteAsTheStandardSays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(zoekt::base64(bytes), encoded) << bytes;
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  for (std::size_t skip = 0; skip < 3; ++skip) {
    const std::string bytes = all.substr(skip) + all.substr(0, skip);
    for (std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
      EXPECT_EQ(decode_base64(zoekt::base64(bytes.substr(0, size))), bytes.substr(0, size)) << skip << " " << size;
    }
  }
}

// Long lines are encoded many bytes at a time, and the bytes left over a
// group at a time: every length up to a few blocks, and a long line, give
// OpenSSL's encoding, whichever byte starts them.
TEST(ZoektBase64, EncodesEveryLengthAsOpenSslDoes) {
  std::string bytes;
  for (std::size_t i = 0; i < 4099; ++i) bytes += static_cast<char>((i * 167 + i / 256) & 0xff);
  auto reference = [](std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(size));
    return out;
  };
  for (std::size_t start : {0, 1, 5, 13}) {
    for (std::size_t size = 0; size <= 100; ++size) {
      const std::string_view text = std::string_view(bytes).substr(start, size);
      EXPECT_EQ(zoekt::base64(text), reference(text)) << start << " " << size;
    }
  }
  EXPECT_EQ(zoekt::base64(bytes), reference(bytes));
}

// Connections that never send a whole request (none at all, or a head cut
// short) take every slot: a real request is still answered at once, in the
// place of the oldest of them.
TEST(ZoektWebserverIdle, AnswersARequestWhileIdleConnectionsHoldEverySlot) {
  TempDir index;
  Server server(index.path());
  constexpr int IDLE = 128;
  std::vector<std::unique_ptr<test_support::RawConnection>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<test_support::RawConnection>(server.port()));
    if (i % 8 == 0) idle.back()->send("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Each real connection stays open, so that each one needs a slot of its own.
  std::vector<std::unique_ptr<test_support::RawConnection>> reals;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto& real = *reals.emplace_back(std::make_unique<test_support::RawConnection>(server.port()));
    real.send(test_support::raw_request("POST", "/api/search", {}, R"({"Q": "x"})"));
    const auto started = std::chrono::steady_clock::now();
    auto response = real.read_response(std::chrono::seconds(3));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  // Idle connections made room for them and were closed.
  int closed = 0;
  for (auto& connection : idle) closed += connection->closed_by_server(std::chrono::milliseconds(20)) ? 1 : 0;
  EXPECT_GE(closed, 3);
}

TEST(ZoektWebserverLifecycle, NoticesShardsAddedReplacedAndRemoved) {
  TempDir index;
  Server server(index.path());
  auto documents = [&] {
    auto answer = server.post("/api/list", {{"Q", "r:web"}});
    const json& repos = answer.body["List"]["Repos"];
    return repos.is_null() ? -1 : repos[0]["Stats"]["Documents"].get<int>();
  };
  EXPECT_EQ(documents(), -1);
  // A file that is no shard is left out; the others are still served.
  test_support::write_file(index / "junk_v16.00000.zoekt", "not a database");

  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  repo.commit_files({{"a.txt", "old words\n"}});
  ASSERT_EQ(run_index(repo.root(), index.path()).returncode, 0);
  EXPECT_EQ(documents(), 1);
  EXPECT_THAT(hit_lines(server.search("old").body), ElementsAre("a.txt:1"));

  repo.commit_files({{"b.txt", "new words\n"}});
  ASSERT_EQ(run_index(repo.root(), index.path()).returncode, 0);
  EXPECT_EQ(documents(), 2);
  EXPECT_THAT(hit_lines(server.search("new").body), ElementsAre("b.txt:1"));

  fs::remove(index / "web_v16.00000.zoekt");
  EXPECT_EQ(documents(), -1);
  EXPECT_TRUE(server.search("words").body["Result"]["Files"].is_null());
  EXPECT_EQ(server.health(), 200);
  EXPECT_TRUE(server.post("/api/list", {{"Q", ""}}).body["List"]["Repos"].is_null());
}

// The folder is listed again only when it changed; every way it can change
// is seen: a folder made after the server started, a shard copied in, one
// cut short or written over in place (no rename), the folder removed and
// made again, and another folder renamed into its place.
TEST(ZoektShardDirectory, SeesEveryChangeOfTheFolder) {
  TempDir built, root;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  repo.commit_files({{"a.txt", "words\n"}});
  ASSERT_EQ(run_index(repo.root(), built.path()).returncode, 0);
  const fs::path shard = built / "web_v16.00000.zoekt";
  const fs::path dir = root / "index";
  const fs::path served = dir / "web_v16.00000.zoekt";
  zoekt::ShardDirectory folder(dir);
  auto repositories = [&] {
    std::vector<std::string> names;
    for (const auto& current : folder.current()) names.push_back(current->meta().repo_name);
    return names;
  };
  EXPECT_THAT(repositories(), ElementsAre());
  fs::create_directory(dir);
  EXPECT_THAT(repositories(), ElementsAre());
  fs::copy_file(shard, served);
  EXPECT_THAT(repositories(), ElementsAre("web"));
  EXPECT_THAT(repositories(), ElementsAre("web"));

  fs::resize_file(served, 100);
  EXPECT_THAT(repositories(), ElementsAre());
  fs::copy_file(shard, served, fs::copy_options::overwrite_existing);
  EXPECT_THAT(repositories(), ElementsAre("web"));

  fs::remove_all(dir);
  EXPECT_THAT(repositories(), ElementsAre());
  fs::create_directory(dir);
  fs::copy_file(shard, served);
  EXPECT_THAT(repositories(), ElementsAre("web"));

  fs::create_directory(root / "other");
  fs::rename(dir, root / "old");
  fs::rename(root / "other", dir);
  EXPECT_THAT(repositories(), ElementsAre());
  fs::copy_file(shard, served);
  EXPECT_THAT(repositories(), ElementsAre("web"));
}

TEST(ZoektWebserverLifecycle, ExitsAtOnceWhenThePortIsTaken) {
  TempDir index;
  TempDir logs;
  Server first(index.path());
  auto log_path = logs / "second.log";
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto second = common::ChildProcess::spawn(
      {(test_support::bin_dir() / "zoekt-webserver").string(), "-index", index.path().string(), "-rpc",
       "-listen", "127.0.0.1:" + std::to_string(first.port())},
      {.stderr_fd = log});
  ::close(log);
  auto status = second.wait(std::chrono::seconds(5));
  if (!status) {
    second.send_signal(SIGKILL);
    second.wait();
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(test_support::read_file(log_path), HasSubstr("Address already in use"));
  EXPECT_EQ(first.health(), 200);
}

TEST(ZoektWebserverLifecycle, StopsCleanlyOnSigterm) {
  TempDir index;
  Server server(index.path());
  // A client that keeps its connection open does not hold the exit up for
  // long (the system's stop gives a server 5 s before it kills it).
  httplib::Client idle("127.0.0.1", server.port());
  idle.set_keep_alive(true);
  auto response = idle.Get("/healthz");
  ASSERT_TRUE(response);
  server.process().send_signal(SIGTERM);
  EXPECT_EQ(server.process().wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace trevik::zoekt_test
