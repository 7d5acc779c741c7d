#include "zoekt/api.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/json_writer.hpp"
#include "common/parallel.hpp"
#include "common/thread_annotations.hpp"
#include "common/text.hpp"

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

// The JSON text of one string: invalid UTF-8 becomes U+FFFD, as dump()
// does it.
void put_string(std::string& out, std::string_view text) {
  out += common::is_valid_utf8(text)
             ? common::json_string(text, common::JsonStyle::Compact)
             : common::json_string(common::decode_utf8_replace(text), common::JsonStyle::Compact);
}

// Standard base64 of `bytes`, quoted, appended a block at a time through a
// buffer on the stack (no zero fill of `out` ahead of the encoding).
void put_base64(std::string& out, std::string_view bytes) {
  constexpr std::size_t BLOCK = 3 * 1024;  // a multiple of 3: no padding inside
  unsigned char encoded[4 * BLOCK / 3 + 1];
  out += '"';
  for (std::size_t at = 0; at < bytes.size(); at += BLOCK) {
    const std::size_t size = std::min(BLOCK, bytes.size() - at);
    const int written = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                        static_cast<int>(size));
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
  }
  out += '"';
}

template <class Number>
void put_number(std::string& out, Number value) {
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, error == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
}

void put_line(std::string& out, const LineMatch& line, bool with_context) {
  out += "{\"Line\":";
  put_base64(out, line.line);
  out += ",\"LineStart\":";
  put_number(out, line.line_start);
  out += ",\"LineEnd\":";
  put_number(out, line.line_end);
  out += ",\"LineNumber\":";
  put_number(out, line.line_number);
  out += line.file_name ? ",\"FileName\":true" : ",\"FileName\":false";
  out += ",\"LineFragments\":[";
  for (std::size_t i = 0; i < line.fragments.size(); ++i) {
    const Fragment& fragment = line.fragments[i];
    out += i == 0 ? "{\"LineOffset\":" : ",{\"LineOffset\":";
    put_number(out, fragment.line_offset);
    out += ",\"Offset\":";
    put_number(out, fragment.offset);
    out += ",\"MatchLength\":";
    put_number(out, fragment.match_length);
    out += '}';
  }
  out += ']';
  if (with_context) {
    out += ",\"Before\":";
    put_base64(out, line.before);
    out += ",\"After\":";
    put_base64(out, line.after);
  }
  out += '}';
}

void put_file(std::string& out, const FileMatch& file, bool with_context) {
  out += "{\"FileName\":";
  put_string(out, file.file_name);
  out += ",\"Repository\":";
  put_string(out, file.repository);
  out += ",\"Language\":";
  put_string(out, file.language);
  out += ",\"Branches\":[";
  put_string(out, file.branch);
  out += "],\"Version\":";
  put_string(out, file.version);
  out += ",\"Score\":";
  put_number(out, file.score);
  out += ",\"LineMatches\":";
  if (file.line_matches.empty()) {
    out += "null";
  } else {
    for (std::size_t i = 0; i < file.line_matches.size(); ++i) {
      out += i == 0 ? '[' : ',';
      put_line(out, file.line_matches[i], with_context);
    }
    out += ']';
  }
  out += '}';
}

// Files rendered ahead of the writer, on several threads, at most, in
// groups: a thread renders a group of files into one text, and takes the
// next group.
constexpr std::size_t FILES_AHEAD = 1024;
constexpr std::size_t FILES_PER_GROUP = 16;
constexpr std::size_t FILES_PER_RENDERER = 64;
// Small texts are gathered into writes of about this size.
constexpr std::size_t WRITE_BYTES = 64 * 1024;

// Writes {"Result": {"Files": [...] or null, "MatchCount": n, "FileCount":
// n, "Stats": {...}}} through `write`: files are rendered on several threads
// while the answer so far is written, in order; stops (false) when a write fails.
bool write_search_answer(const RankedSearch& ranked, std::int64_t shards, bool with_context,
                         const BodyWriter& write) {
  std::string pending = "{\"Result\":{\"Files\":";
  const std::size_t files = ranked.size();
  if (files == 0) pending += "null";
  {
    // A group's JSON text, or why one of its files could not be read.
    struct Rendered {
      std::string text;
      std::exception_ptr error;
    };
    // Texts written out, kept for the renderers to fill again: their memory
    // is not allocated, grown and touched anew for each group.
    struct Spare {
      common::Mutex mutex;
      std::vector<std::string> texts GUARDED_BY(mutex);
    } spare;
    using Render = std::function<Rendered(std::size_t)>;
    const std::size_t groups = (files + FILES_PER_GROUP - 1) / FILES_PER_GROUP;
    common::OrderedWork<Rendered> rendered(
        groups, common::worker_count(files, FILES_PER_RENDERER), FILES_AHEAD / FILES_PER_GROUP,
        std::function<Render()>([&ranked, &spare, files, with_context]() -> Render {
          // Each renderer reads its files' contents into a buffer of its own.
          auto buffer = std::make_shared<std::string>();
          return [&ranked, &spare, files, with_context, buffer](std::size_t group) {
            Rendered out;
            {
              common::MutexLock lock(spare.mutex);
              if (!spare.texts.empty()) {
                out.text = std::move(spare.texts.back());
                spare.texts.pop_back();
              }
            }
            out.text.clear();
            try {
              const std::size_t end = std::min(files, (group + 1) * FILES_PER_GROUP);
              for (std::size_t i = group * FILES_PER_GROUP; i < end; ++i) {
                out.text.push_back(i == 0 ? '[' : ',');
                put_file(out.text, ranked.file(i, *buffer), with_context);
              }
            } catch (...) {
              out.error = std::current_exception();
            }
            return out;
          };
        }));
    for (std::size_t group = 0; group < groups; ++group) {
      Rendered taken = rendered.take(group);
      if (taken.error) std::rethrow_exception(taken.error);
      if (pending.empty() && taken.text.size() >= WRITE_BYTES) {
        if (!write(taken.text)) return false;
      } else {
        pending += taken.text;
        if (pending.size() >= WRITE_BYTES) {
          if (!write(pending)) return false;
          pending.clear();
        }
      }
      common::MutexLock lock(spare.mutex);
      spare.texts.push_back(std::move(taken.text));
    }
  }
  std::string& tail = pending;
  if (files > 0) tail += "]";
  tail += ",\"MatchCount\":";
  put_number(tail, ranked.match_count);
  tail += ",\"FileCount\":";
  put_number(tail, ranked.file_count);
  tail += ",\"Stats\":{\"MatchCount\":";
  put_number(tail, ranked.match_count);
  tail += ",\"FileCount\":";
  put_number(tail, ranked.file_count);
  tail += ",\"FilesConsidered\":";
  put_number(tail, ranked.files_considered);
  tail += ",\"ShardsScanned\":";
  put_number(tail, shards);
  tail += "}}}";
  return write(tail);
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

ApiResponse handle_search(std::string_view body, ShardDirectory& shards) {
  return with_request(
      body, shards,
      [](const Request& request, const QueryNode& query, const ShardSet& current) -> ApiResponse {
        auto ranked = std::make_shared<const RankedSearch>(rank_search(query, current, request.options));
        const auto count = static_cast<std::int64_t>(current.size());
        const bool with_context = request.options.num_context_lines > 0;
        ApiResponse response;
        response.stream = [ranked, count, with_context](const BodyWriter& write) {
          return write_search_answer(*ranked, count, with_context, write);
        };
        return response;
      });
}

ApiResponse handle_list(std::string_view body, ShardDirectory& shards) {
  return with_request(
      body, shards, [](const Request&, const QueryNode& query, const ShardSet& current) -> ApiResponse {
        json repos = nullptr;
        for (const auto& repo : list_repos(query, current)) {
          repos.push_back(
              {{"Repository",
                {{"Name", repo.name},
                 {"Branches", json::array({json{{"Name", repo.branch}, {"Version", repo.commit}}})}}},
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
