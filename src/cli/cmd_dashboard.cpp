// `trevik dashboard`: serves the operator dashboard in the foreground, when
// the program links it.
#include <system_error>

#include "common/error.hpp"
#include "cli/cli.hpp"
#include "cli/cli_internal.hpp"

namespace trevik::cli {
namespace {

DashboardServe& dashboard_serve() {
  static DashboardServe serve;
  return serve;
}

}  // namespace

void set_dashboard_serve(DashboardServe serve) { dashboard_serve() = std::move(serve); }

namespace detail {

int cmd_dashboard(const ParsedArgs& args) {
  const DashboardServe& serve = dashboard_serve();
  if (!serve) {
    error_line("the operator dashboard is not part of this build");
    return 1;
  }
  try {
    serve(args.port, !args.no_open);
  } catch (const common::OSError& e) {
    error_line(e.what());
    return 1;
  } catch (const std::system_error& e) {
    error_line(e.what());
    return 1;
  }
  return 0;
}

}  // namespace detail
}  // namespace trevik::cli
