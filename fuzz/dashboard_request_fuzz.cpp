// The dashboard's request handling behind the HTTP parser: the Host and
// Origin guard, the target's path and query, and the JSON body. The input is
// "METHOD\nTARGET\nName: value\n...\n\nBODY".
#include "dashboard/boundary.hpp"
#include "fuzz_support.hpp"

using namespace trevik;

namespace {

constexpr int PORT = 6080;

// Takes one line off the front of `rest`.
std::string line(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string out(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static dashboard::DashboardHandler handler(
      [](const std::string&, const std::string& path, const dashboard::QueryMap& query,
         const nlohmann::json& body) {
        dashboard::ApiAnswer answer;
        answer.payload.emplace_back("path", path);
        answer.payload.emplace_back("keys", static_cast<std::int64_t>(query.size()));
        answer.payload.emplace_back("body", static_cast<std::int64_t>(body.size()));
        return answer;
      },
      dashboard::default_assets_dir(), PORT);
  std::string_view rest = fuzz::text(data, size);
  dashboard::HttpRequest request;
  request.method = line(rest);
  request.target = line(rest);
  while (!rest.empty()) {
    std::string header = line(rest);
    if (header.empty()) break;
    std::size_t colon = header.find(':');
    request.headers.emplace_back(header.substr(0, colon),
                                 colon == std::string::npos ? "" : header.substr(colon + 1));
  }
  request.body = std::string(rest);
  dashboard::HttpAnswer answer = handler.handle(request);
  if (answer.status < 200 || answer.status > 599) __builtin_trap();
  return 0;
}
