#include "zoekt/api.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace trevik::zoekt {

namespace {

using nlohmann::json;

std::string dump(const json& value) {
  // Paths and lines are raw bytes: anything that is not UTF-8 is replaced
  // rather than failing the answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiResponse error_response(int status, const std::string& message) {
  return {status, dump(json{{"Error", message}})};
}

struct Request {
  std::string query;
  SearchOptions options;
};

std::int64_t option(const json& opts, const char* name) {
  auto found = opts.find(name);
  if (found == opts.end() || !found->is_number_integer()) return 0;
  return std::max<std::int64_t>(0, found->get<std::int64_t>());
}

// Throws QueryError for a body that is no JSON object with a text "Q".
Request parse_request(std::string_view body) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) throw QueryError("request body is not a JSON object");
  auto q = parsed.find("Q");
  if (q == parsed.end() || !q->is_string()) throw QueryError("request has no text member \"Q\"");
  Request request{q->get<std::string>(), {}};
  auto opts = parsed.find("Opts");
  if (opts != parsed.end() && opts->is_object()) {
    request.options.max_doc_display = option(*opts, "MaxDocDisplayCount");
    request.options.max_match_display = option(*opts, "MaxMatchDisplayCount");
    request.options.num_context_lines = option(*opts, "NumContextLines");
  }
  return request;
}

// Parses the request and its query (400 when either does not parse), takes
// the shards now served (500 when the folder cannot be read) and hands all
// three to `handle`.
template <class Handle>
ApiResponse with_request(std::string_view body, ShardDirectory& shards, Handle handle) {
  Request request;
  QueryNode query;
  try {
    request = parse_request(body);
    query = parse_query(request.query);
  } catch (const QueryError& error) {
    return error_response(400, error.what());
  }
  ShardSet current;
  try {
    current = shards.current();
  } catch (const ShardError& error) {
    return error_response(500, error.what());
  }
  return handle(request, query, current);
}

json line_json(const LineMatch& line, bool with_context) {
  json fragments = json::array();
  for (const auto& fragment : line.fragments) {
    fragments.push_back({{"LineOffset", fragment.line_offset},
                         {"Offset", fragment.offset},
                         {"MatchLength", fragment.match_length}});
  }
  json out = {{"Line", base64(line.line)},  {"LineStart", line.line_start},
              {"LineEnd", line.line_end},   {"LineNumber", line.line_number},
              {"FileName", line.file_name}, {"LineFragments", fragments}};
  if (with_context) {
    out["Before"] = base64(line.before);
    out["After"] = base64(line.after);
  }
  return out;
}

json file_json(const FileMatch& file, bool with_context) {
  json lines = nullptr;
  for (const auto& line : file.line_matches) lines.push_back(line_json(line, with_context));
  return {{"FileName", file.file_name}, {"Repository", file.repository},
          {"Language", file.language},  {"Branches", json::array({file.branch})},
          {"Version", file.version},    {"Score", file.score},
          {"LineMatches", lines}};
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

ApiResponse handle_search(std::string_view body, ShardDirectory& shards) {
  return with_request(
      body, shards,
      [](const Request& request, const QueryNode& query, const ShardSet& current) -> ApiResponse {
        SearchResult result = search(query, current, request.options);
        json files = nullptr;
        for (const auto& file : result.files) {
          files.push_back(file_json(file, request.options.num_context_lines > 0));
        }
        json stats = {{"MatchCount", result.match_count},
                      {"FileCount", result.file_count},
                      {"FilesConsidered", result.files_considered},
                      {"ShardsScanned", static_cast<std::int64_t>(current.size())}};
        json answer = {{"Files", files},
                       {"MatchCount", result.match_count},
                       {"FileCount", result.file_count},
                       {"Stats", stats}};
        return {200, dump(json{{"Result", answer}})};
      });
}

ApiResponse handle_list(std::string_view body, ShardDirectory& shards) {
  return with_request(
      body, shards,
      [](const Request&, const QueryNode& query, const ShardSet& current) -> ApiResponse {
        json repos = nullptr;
        for (const auto& repo : list_repos(query, current)) {
          repos.push_back({{"Repository",
                            {{"Name", repo.name},
                             {"Branches", json::array({json{{"Name", repo.branch},
                                                            {"Version", repo.commit}}})}}},
                           {"Stats",
                            {{"Documents", repo.documents},
                             {"ContentBytes", repo.content_bytes},
                             {"Shards", repo.shards}}}});
        }
        return {200, dump(json{{"List", {{"Repos", repos}}}})};
      });
}

ApiResponse handle_health(ShardDirectory& shards) {
  try {
    shards.current();
  } catch (const ShardError& error) {
    return {500, std::string(error.what()) + "\n"};
  }
  return {200, "OK\n"};
}

}  // namespace trevik::zoekt
