#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "dashboard/api.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/http_server.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"

namespace trevik::dashboard {
namespace {

// Opens `url` in the default browser and reaps the opener once it ends, so
// that no defunct child stays beside the server; any failure stays in this
// thread.
void open_browser_later(const std::string& url) {
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
      const auto opener = common::which("xdg-open");
      if (!opener) return;
      common::SpawnOptions options;
      options.new_session = true;
      common::ChildProcess::spawn({opener->string(), url}, options).wait();
    } catch (...) {
      // Opening a browser is a convenience: the listening line names the URL.
    }
  }).detach();
}

}  // namespace

void serve(std::optional<int> port, const ServeOptions& options) {
  const int wanted = port ? *port : configuration::dashboard_port();
  auto api = std::make_shared<const DashboardApi>();
  HttpServer server(wanted);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  std::printf("trevik dashboard listening on %s (Ctrl-C to stop)\n", url.c_str());
  std::fflush(stdout);
  if (options.open_browser) open_browser_later(url);
  const ApiDispatch dispatch = [api](const std::string& method, const std::string& path,
                                     const QueryMap& query, const nlohmann::json& body) {
    return api->dispatch(method, path, query, body);
  };
  // Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) ends the server here and only here:
  // run() returns, in-flight requests end (an interrupted one answers 503),
  // their threads are waited for, and the zoekt child is stopped.
  server.run(make_handler(dispatch, default_assets_dir(), server.port()), /*watch_interrupt=*/true);
  const bool all_ended = server.shutdown();
  mcp::shutdown();
  if (!all_ended) {
    // A request still runs in a handler past the bound: the process ends
    // now, without the static destructors that thread may still use.
    std::fprintf(stderr, "trevik dashboard: a request did not end in time; stopping anyway\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

}  // namespace trevik::dashboard
