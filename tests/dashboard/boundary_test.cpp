// The dashboard's HTTP boundary over real sockets on 127.0.0.1: the Host and
// Origin guard, assets, request decoding, body checks, keep-alive and the
// server layer's limits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/error.hpp"
#include "dashboard/boundary.hpp"
#include "dashboard/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_repo.hpp"

namespace trevik::dashboard {
namespace {

using test_support::raw_request;
using test_support::RawConnection;

// Answers every API request with what reached it.
ApiAnswer echo(const std::string& method, const std::string& path, const QueryMap& query,
               const nlohmann::json& body) {
  common::JsonObject q;
  // Keeps a list for each key, so a parameter given twice stays visible: `?q=a&q=b` comes back as
  // `"q": ["a", "b"]`.
  for (const auto& [key, values] : query) {
    common::JsonArray list(values.begin(), values.end());
    q.emplace_back(key, std::move(list));
  }
  // The status is fixed at 200, so a different status in a test was decided before the API was
  // reached. The body is sent back as a string of compact JSON, which is why tests compare it as
  // text without spaces.
  return {200, {{"method", method}, {"path", path}, {"query", std::move(q)}, {"body", body.dump()}}};
}

// Runs a real server on a thread of its own for one test. A test calls start() itself, because
// some need their own limits or a missing asset; TearDown() then ends whatever start() began.
class BoundaryTest : public ::testing::Test {
 protected:
  // The assets are written before the server runs, so the first request already finds them.
  // Without `with_app_js` the directory lacks app.js while the other two files are there.
  void start(HttpLimits limits = {}, bool with_app_js = true) {
    assets_ = temp_.path() / "assets";
    test_support::write_file(assets_ / "index.html", "<!doctype html><title>t</title>");
    test_support::write_file(assets_ / "style.css", "body{}");
    if (with_app_js) test_support::write_file(assets_ / "app.js", "console.log(1)");
    server_ = std::make_unique<HttpServer>(0, limits);
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number
    // must be read before the handler is built, since the handler takes it as an argument.
    port_ = server_->port();
    // run() occupies its thread until stop() is called, so the test body needs the main thread for
    // its clients.
    thread_ = std::thread([this] { server_->run(make_handler(echo, assets_, port_)); });
  }
  void TearDown() override {
    // A test may have no server left here: ShutdownClosesOpenConnections ends its own and resets
    // the pointer.
    if (!server_) return;
    // stop() has to come before join(), which would otherwise wait for a run() that nobody has
    // told to end.
    server_->stop();
    thread_.join();
    server_->shutdown();
  }
  // Opens a new connection for each call, so nothing carries over from one request to the next.
  // When no answer arrives, the failure is recorded with the target and a default response is
  // returned, which lets a table-driven test go on with its other cases.
  test_support::RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    RawConnection c(port_);
    c.send(raw_request("GET", target, headers));
    auto r = c.read_response();
    EXPECT_TRUE(r) << target;
    return r.value_or(test_support::RawResponse{});
  }
  // The POST counterpart of get(), with the same fresh connection and the same fallback when no
  // answer arrives.
  test_support::RawResponse post(const std::string& target, const std::vector<std::string>& headers,
                                 const std::string& body) {
    RawConnection c(port_);
    c.send(raw_request("POST", target, headers, body));
    auto r = c.read_response();
    EXPECT_TRUE(r) << target;
    return r.value_or(test_support::RawResponse{});
  }
  // Waits up to 10 s until the server counts `n` open connections.
  bool open_connections_reach(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count changes on the server's side some time after a client connects or leaves, so it is
    // polled. The match is exact: a count that passes through `n` between two polls, 5 ms apart,
    // can be missed, so callers wait for a value that will hold.
    while (server_->open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Builds an Origin header with the server's real port, so it gives a useful value only after
  // start() has set `port_`.
  std::string origin(const std::string& host) {
    return "Origin: http://" + host + ":" + std::to_string(port_);
  }

  // Declared first and therefore destroyed last: the directory with the assets outlives the server
  // that serves them.
  test_support::TempDir temp_;
  std::filesystem::path assets_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Gives an empty string when the JSON object has no "error" key. A body that is not JSON makes
// parse() throw, which fails the test.
std::string error_of(const test_support::RawResponse& r) {
  return nlohmann::json::parse(r.body).value("error", "");
}

TEST_F(BoundaryTest, HostAndOriginGuard) {
  start();
  struct Case {
    const char* label;
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"port of Host ignored", "GET", {"Host: localhost:9999"}, 200, ""},
      {"Host compared by case", "GET", {"Host: LOCALHOST"}, 403, "forbidden Host 'LOCALHOST'"},
      {"foreign Host", "GET", {"Host: 10.0.0.5:6080"}, 403, "forbidden Host '10.0.0.5'"},
      {"empty Host", "GET", {"Host: "}, 403, "forbidden Host ''"},
      {"GET ignores Origin", "GET", {"Origin: http://evil.example"}, 200, ""},
      {"POST without Origin", "POST", {}, 200, ""},
      {"POST from the page", "POST", {origin("127.0.0.1")}, 200, ""},
      {"Origin host lower-cased", "POST", {"Origin: http://LOCALHOST:" + std::to_string(port_)}, 200, ""},
      {"Origin null", "POST", {"Origin: null"}, 403, "forbidden Origin 'null'"},
      {"empty Origin", "POST", {"Origin: "}, 403, "forbidden Origin ''"},
      {"foreign Origin",
       "POST",
       {"Origin: http://evil.example"},
       403,
       "forbidden Origin 'http://evil.example'"},
      {"another local port",
       "POST",
       {"Origin: http://localhost:1"},
       403,
       "forbidden Origin 'http://localhost:1'"},
      {"Origin without port",
       "POST",
       {"Origin: http://localhost"},
       403,
       "forbidden Origin 'http://localhost'"},
      {"https Origin",
       "POST",
       {"Origin: https://localhost:" + std::to_string(port_)},
       403,
       "forbidden Origin 'https://localhost:" + std::to_string(port_) + "'"},
  };
  for (const auto& c : cases) {
    // The POST cases carry a valid body, because body checks run before the guard and would
    // otherwise hide its answer.
    const auto r = c.method == "GET" ? get("/api/x", c.headers) : post("/api/x", c.headers, "{}");
    EXPECT_EQ(r.status, c.status) << c.label;
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.error) << c.label;
    }
  }
  // No Host header at all.
  RawConnection c(port_);
  // Written by hand because raw_request() supplies an accepted Host when the test gives none. The
  // missing header is then reported exactly like an empty one.
  c.send("GET / HTTP/1.1\r\n\r\n");
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(error_of(*r), "forbidden Host ''");
}

TEST_F(BoundaryTest, BodyChecksComeBeforeTheGuard) {
  start();
  // Both the Origin and the body are bad here, so the status tells which check ran first: 400 from
  // the body, where the guard would have given 403.
  const auto r = post("/api/x", {"Origin: http://evil.example"}, "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "request body is not valid JSON");
}

TEST_F(BoundaryTest, AssetsAndPaths) {
  start();
  struct Case {
    const char* target;
    int status;
    // Holds the expected Content-Type when `status` is 200 and the expected error text otherwise.
    std::string type_or_error;
  };
  // Targets are split like URLs before they are matched. In `//app.js` the name is taken as the
  // authority, which leaves an empty path and the bare "not found: "; in `///style.css` the
  // authority is empty and the path is `/style.css`. The unclosed bracket in `//[x/api/` cannot be
  // split at all, hence 400. Asset paths are compared without decoding, so `%2f` stays as it is in
  // the error, and `/api` without a trailing slash is not an API path.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html?x=1", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/style.css?v=1", 200, "text/css; charset=utf-8"},
      {"///style.css", 200, "text/css; charset=utf-8"},
      {"/api", 404, "not found: /api"},
      {"/favicon.ico", 404, "not found: /favicon.ico"},
      {"/..%2fapp.js", 404, "not found: /..%2fapp.js"},
      {"//app.js", 404, "not found: "},
      {"/static/app.js", 404, "not found: /static/app.js"},
      {"//[x/api/", 400, "invalid request path"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.type_or_error) << c.target;
      EXPECT_EQ(r.header("Cache-Control"), "no-cache") << c.target;
      // The expected file follows from the content type: "html" means index.html, "css" means
      // style.css, and what remains is app.js.
      EXPECT_EQ(r.body, test_support::read_file(
                            assets_ / (c.type_or_error.find("html") != std::string::npos  ? "index.html"
                                       : c.type_or_error.find("css") != std::string::npos ? "style.css"
                                                                                          : "app.js")));
    } else {
      EXPECT_EQ(error_of(r), c.type_or_error) << c.target;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
      EXPECT_FALSE(r.header("Cache-Control")) << c.target;
    }
  }
  // Headers of a JSON answer, in order after the server's own.
  const auto r = get("/api/x");
  // The exact count makes an additional header fail the test, even one placed after these four.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, "Server");
  EXPECT_EQ(r.headers[1].first, "Date");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[3],
            (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
}

TEST_F(BoundaryTest, MissingAssetIs404) {
  start({}, /*with_app_js=*/false);
  const auto r = get("/app.js");
  EXPECT_EQ(r.status, 404);
  // A known asset that is absent on disk has its own message, unlike the "not found: /..." given
  // for an unknown path.
  EXPECT_EQ(error_of(r), "no asset app.js");
}

TEST_F(BoundaryTest, RequestsReachTheApiDecoded) {
  start();
  struct Case {
    const char* target;
    std::string path;
    std::string query;  // the echoed query map as JSON
  };
  // Path and query decode differently: `+` stays a plus in the path but becomes a space in the
  // query. `%2F` turns into a real slash, and the invalid byte `%FF` into U+FFFD, the bytes EF BF
  // BD. Parameters with an empty value or no `=` are dropped, so `q=&repo=x` leaves just `repo`.
  // The `;param` and `#frag` parts do not reach the API.
  const std::vector<Case> cases = {
      {"/api/repos/a%2Fb", "/api/repos/a/b", "{}"},
      {"/api/search?q=&repo=x", "/api/search", R"({"repo": ["x"]})"},
      {"/api/search?q=a&q=b", "/api/search", R"({"q": ["a", "b"]})"},
      {"/api/search?q=a+b", "/api/search", R"({"q": ["a b"]})"},
      {"/api/search?q=caf%C3%A9&flag", "/api/search", R"({"q": ["caf\u00e9"]})"},
      {"/api/a+b/%FF", "/api/a+b/\xEF\xBF\xBD", "{}"},
      {"/api/x;param?q=1#frag", "/api/x", R"({"q": ["1"]})"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    const auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer["path"], c.path) << c.target;
    EXPECT_EQ(answer["query"], nlohmann::json::parse(c.query)) << c.target;
    EXPECT_EQ(answer["method"], "GET");
    // A request without a body reaches the API as an empty object, not as null.
    EXPECT_EQ(answer["body"], "{}");
  }
  // A NUL smuggled in by an escape never reaches the API.
  EXPECT_EQ(error_of(get("/api/repos/a%00b")), "invalid request path");
  EXPECT_EQ(error_of(get("/api/repos/x/file?p=a%00b")), "invalid query parameter");
}

TEST_F(BoundaryTest, PostBodies) {
  start();
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string body_or_error;
  };
  // No body and a body of length 0 both count as `{}`, but three spaces are a body and fail to
  // parse. The nested case puts 200 arrays inside an object, so it is well-formed JSON with an
  // object on top and is refused for its depth alone.
  const std::vector<Case> cases = {
      {"no Content-Length", {}, "", 200, "{}"},
      {"length 0", {"Content-Length: 0"}, "", 200, "{}"},
      {"an object", {}, R"({"path": "/r", "semantic": false})", 200, R"({"path":"/r","semantic":false})"},
      {"blank only", {}, "   ", 400, "request body is not valid JSON"},
      {"not UTF-8", {}, "{\"a\": \"\xff\"}", 400, "request body is not valid JSON"},
      {"an array", {}, "[1]", 400, "request body must be a JSON object"},
      {"deeply nested",
       {},
       "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}",
       400,
       "request body nests too deeply"},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/x", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["body"], c.body_or_error) << c.label;
    } else {
      EXPECT_EQ(error_of(r), c.body_or_error) << c.label;
    }
  }
}

TEST_F(BoundaryTest, FramingErrorsAnswerAndClose) {
  start();
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string error;
  };
  // The 10 GiB case (10 * 1024^3 = 10737418240) sends no body byte, so the 413 has to come from
  // the declared length. With two lengths the body fits the first, yet the conflict is refused.
  // The PUT case also names a foreign Host: 501 instead of 403 shows that the method is checked
  // before the guard.
  const std::vector<Case> cases = {
      {"letters", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", 400,
       "invalid Content-Length"},
      {"negative", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 400,
       "invalid Content-Length"},
      {"two lengths",
       "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "invalid Content-Length"},
      {"10 GiB declared", "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10737418240\r\n\r\n",
       413, "request body too large"},
      {"PUT", "PUT /api/x HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", 501, "unsupported method 'PUT'"},
      {"garbage", "HELLO\r\n\r\n", 400, "malformed request"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    conn.send(c.request);
    const auto r = conn.read_response();
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->status, c.status) << c.label;
    EXPECT_EQ(error_of(*r), c.error) << c.label;
    // After a bad length the server cannot tell where the next request would begin, so the
    // connection must not be reused.
    EXPECT_TRUE(conn.closed_by_server()) << c.label;
  }
}

TEST_F(BoundaryTest, KeepAliveAcrossErrorsPipeliningAndChunkedBodies) {
  start();
  RawConnection c(port_);
  // Five requests on one connection, errors among them, then two pipelined.
  const std::vector<std::pair<std::string, int>> sequence = {
      {raw_request("GET", "/api/a"), 200},
      {raw_request("GET", "/nothing"), 404},
      {raw_request("POST", "/api/b", {}, "nope"), 400},
      {raw_request("GET", "/api/c", {"Host: evil"}), 403},
      {raw_request("GET", "/api/d"), 200},
  };
  for (const auto& [request, status] : sequence) {
    // Each error must leave the stream at the start of the next request. If the body of the
    // refused POST were left unread, its "nope" would be taken for the next request line.
    c.send(request);
    const auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  // Both requests go out in one send, so the second can already be waiting while the first is
  // answered. The answers must come back in the order of the requests.
  c.send(raw_request("GET", "/api/first") + raw_request("POST", "/api/second", {}, R"({"n": 2})"));
  const auto first = c.read_response();
  const auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(nlohmann::json::parse(first->body)["path"], "/api/first");
  EXPECT_EQ(nlohmann::json::parse(second->body)["path"], "/api/second");
  // The two chunks of 4 bytes, `{"k"` and `: 1}`, join to `{"k": 1}`, which echo() returns as
  // `{"k":1}`. The cut inside the object shows that parsing waits for the whole body.
  c.send(
      "POST /api/chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\n{\"k\"\r\n4\r\n: 1}\r\n0\r\n\r\n");
  const auto chunked = c.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(nlohmann::json::parse(chunked->body)["body"], R"({"k":1})");
  // A connection that stays open uses up the whole wait, so the wait is kept short.
  EXPECT_FALSE(c.closed_by_server(std::chrono::milliseconds(200)));

  // HTTP/1.0 without keep-alive ends after one answer.
  RawConnection old(port_);
  old.send("GET /api/x HTTP/1.0\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(old.read_response());
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(BoundaryTest, IdleAndSlowClientsAreClosed) {
  HttpLimits limits;
  // The two limits cover different clients: `idle_timeout` one that has sent nothing,
  // `request_timeout` one that has begun a request. The 5 s waits below leave a wide margin over
  // 300 ms.
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.request_timeout = std::chrono::milliseconds(300);
  start(limits);
  RawConnection idle(port_);
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(5)));

  // A client that sends a header line and then stalls is cut off by the
  // request deadline; meanwhile other clients are answered.
  RawConnection slow(port_);
  slow.send("GET /api/x HTTP/1.1\r\n");
  EXPECT_EQ(get("/api/y").status, 200);
  EXPECT_TRUE(slow.closed_by_server(std::chrono::seconds(5)));
}

TEST_F(BoundaryTest, ConnectionsBeyondTheCapGet503) {
  HttpLimits limits;
  limits.max_connections = 2;
  start(limits);
  RawConnection a(port_);
  RawConnection b(port_);
  // Both held connections are in the middle of a request, so both are
  // counted and neither can make way.
  a.send("GET /api/a HTTP/1.1\r\n");
  b.send("GET /api/b HTTP/1.1\r\n");
  // Without this wait `c` could be accepted before `a` and `b` are counted and take a slot itself.
  ASSERT_TRUE(open_connections_reach(2));
  RawConnection c(port_);
  // `c` has sent nothing, so the 503 is given on connecting and not in reply to a request.
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(error_of(*r), "too many connections");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_LE(server_->open_connections(), 2);
}

// Connections that send nothing hold every slot before each real request:
// each request takes one idle connection's slot at once and closes it.
TEST_F(BoundaryTest, IdleConnectionsNeverKeepARequestOut) {
  HttpLimits limits;
  limits.max_connections = 8;
  start(limits);
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Eight connections fill the cap of 8, so the next one needs a slot that is already taken.
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  // A kept-alive connection between its requests is idle too.
  idle[0]->send(raw_request("GET", "/api/first"));
  ASSERT_TRUE(idle[0]->read_response());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(open_connections_reach(8));
    // The ninth connection pushes out an idle one. When get() returns, its own connection ends as
    // well, so the count goes from 8 to 7.
    EXPECT_EQ(get("/api/real").status, 200);
    // The closed idle connection and the request's own have ended: a new
    // idle one takes the free slot again.
    ASSERT_TRUE(open_connections_reach(7));
    // Refills the slot for the next round. The last round has no successor, so the list ends with
    // 8 + 2 = 10 connections.
    if (i < 2) idle.push_back(std::make_unique<RawConnection>(port_));
  }
  int closed = 0;
  for (auto& connection : idle) closed += connection->closed_by_server(std::chrono::milliseconds(200));
  // One connection was closed in each of the three rounds; the other 7 of the 10 are the ones
  // still counted after the last round.
  EXPECT_EQ(closed, 3);
}

TEST_F(BoundaryTest, ShutdownClosesOpenConnections) {
  start();
  RawConnection held(port_);
  held.send(raw_request("GET", "/api/a"));
  ASSERT_TRUE(held.read_response());
  // The same steps as in TearDown(), done here so that their effect on the held connection can be
  // checked.
  server_->stop();
  thread_.join();
  server_->shutdown();
  EXPECT_TRUE(held.closed_by_server(std::chrono::seconds(3)));
  EXPECT_EQ(server_->open_connections(), 0);
  // Makes TearDown() return early; a second join() on the finished thread would throw.
  server_.reset();
}

TEST(HttpServerTest, BindingAPortInUseFails) {
  // Stays alive to the end of the test, so the port is still taken when the second server asks for
  // it.
  HttpServer first(0);
  try {
    HttpServer second(first.port());
    // Reached when the second constructor does not throw.
    FAIL() << "bound twice";
  } catch (const common::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(BoundaryDetailTest, SplitTargetAndOrigin) {
  // Parameters after `;` are cut from the last path segment alone: `/a/b;p` becomes `/a/b`, while
  // `/a;x/b` keeps its `;x`. A target in absolute form loses its scheme and host, and an unclosed
  // bracket gives no result.
  EXPECT_EQ(detail::split_target("/a/b;p?q=1#f")->path, "/a/b");
  EXPECT_EQ(detail::split_target("/a;x/b?q=1")->path, "/a;x/b");
  EXPECT_EQ(detail::split_target("/a/b?q=1#f")->query, "q=1");
  EXPECT_EQ(detail::split_target("http://h/api/x")->path, "/api/x");
  EXPECT_FALSE(detail::split_target("//[::1/api"));
  // The scheme is lower-cased and the brackets around an IPv6 host are removed.
  const auto origin = detail::parse_origin("HTTP://[::1]:80");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "http");
  EXPECT_EQ(origin->host, "::1");
  EXPECT_EQ(origin->port, 80);
  EXPECT_FALSE(detail::parse_origin("null"));
  // 99999 is above the highest port, 65535. The origin itself still parses, but its port is left
  // unset.
  EXPECT_FALSE(detail::parse_origin("http://localhost:99999")->port);
}

TEST(BoundaryDetailTest, NonFiniteNumbersBecomeNull) {
  // JSON has no way to write NaN or infinity. One value sits directly in the object and one inside
  // an array, so the replacement must also reach nested values, and the finite 1.5 must survive
  // it.
  const common::JsonObject payload = {{"a", std::nan("")}, {"b", common::JsonArray{1.5, HUGE_VAL}}};
  EXPECT_EQ(common::write_json(detail::finite_json(payload)), R"({"a": null, "b": [1.5, null]})");
}

}  // namespace
}  // namespace trevik::dashboard
