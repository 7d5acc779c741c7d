#include "search/zoekt_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/json_writer.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::search {
namespace {

using nlohmann::json;

// Characters of a 400 body quoted in the error when it carries no "Error".
constexpr long long REJECTED_BODY_CHARS = 300;

std::string strip_trailing_slashes(const std::string& base_url) {
  std::size_t end = base_url.size();
  while (end > 0 && base_url[end - 1] == '/') --end;
  return base_url.substr(0, end);
}

// The client a call sends through: the caller's, or one of its own that is
// closed by close() or, on an error, when the call unwinds.
class CallClient {
 public:
  explicit CallClient(HttpClient* passed) : client_(passed) {
    if (!client_) {
      owned_ = make_http_client();
      client_ = owned_.get();
    }
  }
  ~CallClient() { close(); }
  HttpClient& operator*() const { return *client_; }
  void close() {
    if (owned_) owned_->close();
  }

 private:
  std::unique_ptr<HttpClient> owned_;
  HttpClient* client_;
};

// POSTs `body` and returns the answer, whatever its status; a transport
// failure becomes ZoektUnavailableError `prefix` + description.
HttpResponse post(HttpClient& client, const std::string& url, const std::string& body, double timeout_seconds,
                  const std::string& prefix) {
  try {
    return client.post_json(url, body, timeout_seconds);
  } catch (const HttpError& error) {
    throw ZoektUnavailableError(prefix + error.what(), std::current_exception());
  }
}

void check_status(const HttpResponse& response, const std::string& prefix) {
  try {
    raise_for_status(response);
  } catch (const HttpError& error) {
    throw ZoektUnavailableError(prefix + error.what(), std::current_exception());
  }
}

json parse_body(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& error) {
    throw JsonDecodeError(error.what());
  }
}

// Members read from the answer. Absent and null read as "none"; a present
// member of another type than zoekt sends is a ZoektResponseError.
const json* member(const json& object, const char* name) {
  if (!object.is_object())
    throw ZoektResponseError(std::string("expected a JSON object holding \"") + name + "\"");
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json* object_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value && !value->is_object())
    throw ZoektResponseError(std::string("\"") + name + "\" is not an object");
  return value;
}

const json* array_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value && !value->is_array()) throw ZoektResponseError(std::string("\"") + name + "\" is not an array");
  return value;
}

std::string text_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return "";
  if (!value->is_string()) throw ZoektResponseError(std::string("\"") + name + "\" is not text");
  return value->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  throw ZoektResponseError(std::string("\"") + name + "\" is not an integer");
}

std::optional<double> number_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw ZoektResponseError(std::string("\"") + name + "\" is not a number");
  return value->get<double>();
}

// A line of the answer: the hit, its "Score" and its file's place in the answer.
struct ShownLine {
  ZoektHit hit;
  std::optional<double> score;
  std::size_t file = 0;
  std::size_t round = 0;  // lines of its file with the same score before it
};

// The hits of `lines` (file after file, in the answer's order): when every
// line has a score, best first over all files; among lines of one score, a
// file's first such line before any file's second, and so on, files in the
// answer's order, so that no file fills the first hits while others have
// lines as good. Else in the answer's order.
std::vector<ZoektHit> best_lines_first(std::vector<ShownLine> lines) {
  const bool scored = std::all_of(lines.begin(), lines.end(), [](const ShownLine& l) { return l.score; });
  if (scored) {
    std::map<std::pair<std::size_t, double>, std::size_t> seen;  // (file, score) -> lines so far
    for (ShownLine& line : lines) line.round = seen[{line.file, *line.score}]++;
    std::stable_sort(lines.begin(), lines.end(), [](const ShownLine& a, const ShownLine& b) {
      if (*a.score != *b.score) return *a.score > *b.score;
      if (a.round != b.round) return a.round < b.round;
      return a.file < b.file;
    });
  }
  std::vector<ZoektHit> hits;
  hits.reserve(lines.size());
  for (ShownLine& line : lines) hits.push_back(std::move(line.hit));
  return hits;
}

// How the error of a query that zoekt cannot parse begins.
constexpr std::string_view REJECTED = "zoekt rejected the query: ";

// Whether a ")" of `query` would close a parenthesis opened before it: one
// outside quotes and not escaped by a backslash that no "(" of the query
// opened.
bool closes_early(std::string_view query) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && --depth < 0) {
      return true;
    }
  }
  return false;
}

// The text of a 400 answer: its "Error", else the start of the body.
std::string rejection_detail(const std::string& body) {
  auto start_of_body = [&] {
    return common::slice_code_points(common::decode_utf8_replace(body), 0, REJECTED_BODY_CHARS);
  };
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return start_of_body();
  auto it = parsed.find("Error");
  if (it == parsed.end()) return start_of_body();
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Value of one base64 character, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient standard base64: characters outside the alphabet are skipped, a
// complete padding sequence ends the data; none for non-ASCII text or data
// that does not end in a whole group.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0) continue;
    pads = 0;
    const unsigned v = static_cast<unsigned>(value);
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | v));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace

namespace detail {

std::string decode_line(std::string_view raw_line, std::int64_t line_number) {
  if (raw_line.empty()) return "";
  std::optional<std::string> bytes = decode_base64(raw_line);
  if (!bytes) return "";
  // Zoekt cuts lines at "\n" only, so a CRLF file's line keeps its "\r",
  // and the file's first line its byte order mark: neither is text a reader
  // of the answer sees in an editor.
  if (bytes->ends_with('\r')) bytes->pop_back();
  if (line_number == 1) common::remove_utf8_bom(*bytes);
  std::string text = common::decode_utf8_replace(*bytes);
  if (common::count_code_points(text) <= MAX_LINE_CHARS) return text;
  return common::slice_code_points(text, 0, static_cast<long long>(MAX_LINE_CHARS)) +
         std::string(TRUNCATED_SUFFIX);
}

std::string search_request_body(std::string_view query) {
  using common::JsonObject;
  return common::write_json(JsonObject{{"Q", common::decode_utf8_replace(query)},
                                       {"Opts", JsonObject{{"MaxDocDisplayCount", MAX_DOC_DISPLAY},
                                                           {"MaxMatchDisplayCount", MAX_MATCH_DISPLAY}}}});
}

}  // namespace detail

ZoektSearchResult search_zoekt(const std::string& base_url, std::string_view query,
                               const ZoektRequestOptions& options) {
  static const std::string FAILED = "zoekt-webserver request failed: ";
  CallClient client(options.client);
  const HttpResponse response = post(*client, strip_trailing_slashes(base_url) + "/api/search",
                                     detail::search_request_body(query), options.timeout_seconds, FAILED);
  if (response.status == 400) {
    throw ZoektUnavailableError(std::string(REJECTED) + rejection_detail(response.body));
  }
  check_status(response, FAILED);
  client.close();

  const json answer = parse_body(response.body);
  ZoektSearchResult result;
  static const json EMPTY = json::object();
  const json* found = object_member(answer, "Result");
  const json& body = found ? *found : EMPTY;
  std::set<std::pair<std::string, std::string>> files_with_hits;
  std::vector<ShownLine> shown;
  if (const json* files = array_member(body, "Files")) {
    for (std::size_t f = 0; f < files->size(); ++f) {
      const json& file = (*files)[f];
      std::string repo = text_member(file, "Repository");
      std::string path = text_member(file, "FileName");
      const json* lines = array_member(file, "LineMatches");
      if (!lines) continue;
      for (const json& line : *lines) {
        const std::int64_t number = integer_member(line, "LineNumber").value_or(0);
        shown.push_back({ZoektHit{.repo = repo,
                                  .path = path,
                                  .line_number = number,
                                  .line_text = detail::decode_line(text_member(line, "Line"), number)},
                         number_member(line, "Score"), f, 0});
        files_with_hits.emplace(repo, path);
        const json* fragments = array_member(line, "LineFragments");
        result.shown_matches +=
            fragments && !fragments->empty() ? static_cast<std::int64_t>(fragments->size()) : 1;
      }
    }
  }
  result.hits = best_lines_first(std::move(shown));
  const json* stats_member = object_member(body, "Stats");
  const json& stats = stats_member ? *stats_member : EMPTY;
  result.total_matches =
      integer_member(stats, "MatchCount").value_or(static_cast<std::int64_t>(result.hits.size()));
  result.file_count =
      integer_member(stats, "FileCount").value_or(static_cast<std::int64_t>(files_with_hits.size()));
  return result;
}

ZoektSearchResult search_zoekt_in_repo(const std::string& base_url, std::string_view slug,
                                       std::string_view query, const ZoektRequestOptions& options) {
  // A name outside the slug rule names no shard, and could carry query syntax.
  if (!common::is_valid_slug(slug)) return {};
  // "r:" is a regular expression over repository names: anchored, with the
  // slug's dots escaped, it names the one repository, so another
  // repository's hits cannot fill the display limits first.
  std::string filter = "r:^";
  for (const char c : slug) {
    if (c == '.') filter += '\\';
    filter += c;
  }
  filter += "$ ";
  // The user's query goes in parentheses: a top-level "or" (or a negation)
  // then stays inside the repository filter instead of reading as
  // "(filter a) or b". A ")" of the query that would close them lets the
  // rest out ("a) or (b" would read "(filter (a) or (b)"): such a query must
  // parse on its own first, which it does not.
  if (closes_early(query)) search_zoekt(base_url, query, options);
  ZoektSearchResult result;
  try {
    result = search_zoekt(base_url, filter + "(" + std::string(query) + ")", options);
  } catch (const ZoektUnavailableError& e) {
    if (!std::string_view(e.what()).starts_with(REJECTED)) throw;
    // The rejection is about the text as sent, parentheses and filter
    // included: the query alone is rejected about the text the user wrote.
    // Only one that the parentheses broke parses alone (an empty query,
    // "()"): its hits in this repository are the answer.
    result = search_zoekt(base_url, query, options);
  }
  std::erase_if(result.hits, [&](const ZoektHit& hit) { return hit.repo != slug; });
  return result;
}

std::optional<std::int64_t> zoekt_repo_documents(const std::string& base_url, std::string_view repo,
                                                 const ZoektRequestOptions& options) {
  static const std::string FAILED = "zoekt-webserver /api/list failed: ";
  CallClient client(options.client);
  const std::string body =
      common::write_json(common::JsonObject{{"Q", "r:" + common::decode_utf8_replace(repo)}});
  const HttpResponse response =
      post(*client, strip_trailing_slashes(base_url) + "/api/list", body, options.timeout_seconds, FAILED);
  check_status(response, FAILED);
  client.close();

  const json answer = parse_body(response.body);
  const json* list = object_member(answer, "List");
  if (!list) return std::nullopt;
  const json* repos = array_member(*list, "Repos");
  if (!repos) return std::nullopt;
  for (const json& entry : *repos) {
    const json* repository = object_member(entry, "Repository");
    if (!repository) continue;
    const json* name = member(*repository, "Name");
    if (!name) continue;
    if (!name->is_string()) throw ZoektResponseError("\"Name\" is not text");
    if (name->get_ref<const std::string&>() != repo) continue;
    const json* stats = object_member(entry, "Stats");
    if (!stats) return std::nullopt;
    return integer_member(*stats, "Documents");
  }
  return std::nullopt;
}

}  // namespace trevik::search
