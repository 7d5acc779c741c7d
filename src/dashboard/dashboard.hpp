// The operator dashboard: a localhost HTTP console with a JSON API over the
// registry, the published snapshots, the logs and the search back-ends, a
// tool console for the MCP component's tools, and operator actions that
// start, repeat or forget index runs.
//
// serve() is what `trevik dashboard` runs. It listens on 127.0.0.1 only; there
// is no login: whoever can reach the loopback port is the operator.
//
// Threads: serve() blocks the calling thread (the accept loop); every
// connection is answered on a thread of its own, semantic searches on one
// worker thread, and a one-shot timer thread opens the browser.
//
// Errors: a port that cannot be bound raises common::OSError before anything
// is printed; an invalid $TREVIK_DASHBOARD_PORT raises
// configuration::InvalidValueError.
#pragma once

#include <optional>

namespace trevik::dashboard {

struct ServeOptions {
  // Open the console in the default browser 0.5 s after the listening line.
  bool open_browser = true;
};

// Serves until SIGINT or SIGTERM arrives through the process's interrupt
// facility (common/interrupt.hpp), then closes the listening socket and the
// open connections and returns. `port` none means the configured port;
// port 0 lets the kernel pick one. Prints "trevik dashboard listening on
// http://127.0.0.1:<bound port> (Ctrl-C to stop)" on stdout.
void serve(std::optional<int> port = std::nullopt, const ServeOptions& options = {});

}  // namespace trevik::dashboard
