// The text-search client of the zoekt web server's JSON API: search_zoekt
// runs a query through POST /api/search and returns the matching lines with
// zoekt's own totals; zoekt_repo_documents asks POST /api/list how many
// documents the server holds for one repository.
//
// Ownership: a client that the caller passes is used and never closed; with
// none, a call makes its own and closes it before it returns, also on
// failure. Nothing is kept between calls.
// Threads: calls may run at once on any threads (a passed client allows it).
// Errors: ZoektUnavailableError when the server cannot be reached, rejects
// the request or answers outside 2xx (with the HTTP client's error as cause,
// except for a rejected query); JsonDecodeError for a 2xx body that is not
// JSON; ZoektResponseError for JSON that is not shaped as zoekt answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "search/http_client.hpp"

namespace trevik::search {

// The web server cannot be reached, rejected the request, or answered with a
// status outside 2xx.
TREVIK_DEFINE_ERROR(ZoektUnavailableError, common::Error);
// A body that should be JSON is not; the message is the decoder's.
TREVIK_DEFINE_ERROR(JsonDecodeError, common::ValueError);
// A JSON answer with a member of a type zoekt never sends.
TREVIK_DEFINE_ERROR(ZoektResponseError, common::ValueError);

inline constexpr int MAX_DOC_DISPLAY = 50;
inline constexpr int MAX_MATCH_DISPLAY = 200;
// Code points of a hit's text before it is cut and the suffix added.
inline constexpr std::size_t MAX_LINE_CHARS = 2000;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

struct ZoektHit {
  std::string repo{};            // zoekt's repository name (the slug for our shards)
  std::string path{};            // path within the repository
  std::int64_t line_number = 0;  // one-based; 0 when zoekt gives none
  std::string line_text{};       // decoded line, cut at MAX_LINE_CHARS
  bool operator==(const ZoektHit&) const = default;
};

struct ZoektSearchResult {
  std::vector<ZoektHit> hits{};    // best first (see search_zoekt)
  std::int64_t total_matches = 0;  // counted before zoekt trims the answer
  std::int64_t file_count = 0;
  // The matches on the lines zoekt answered (their fragments; a line without
  // any counts one): below total_matches when zoekt left lines out.
  std::int64_t shown_matches = 0;
  bool operator==(const ZoektSearchResult&) const = default;
};

struct ZoektRequestOptions {
  // The client to send through; none: a client of this call only.
  HttpClient* client = nullptr;
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
};

// Sends `query` unchanged (search_zoekt_in_repo limits it to one
// repository) to `base_url` + "/api/search", trailing
// "/" of the base URL ignored, asking for at most MAX_DOC_DISPLAY files and
// MAX_MATCH_DISPLAY matches. Bytes of `query` that are not UTF-8 are sent as
// U+FFFD. The hits are one per line zoekt shows; when each line carries its
// "Score", best first over all files: by score, then a file's first line of
// that score before any file's second and so on, then in zoekt's order of
// files (so a file's first hit comes in that order, and no file fills the
// first hits while other files have lines as good); else in zoekt's order,
// file after file. A 400 raises "zoekt rejected the query: " + zoekt's message; any
// other failure "zoekt-webserver request failed: " + the client's
// description.
ZoektSearchResult search_zoekt(const std::string& base_url, std::string_view query,
                               const ZoektRequestOptions& options = {});

// search_zoekt within one repository: sends "r:^" + slug + "$ (" + query +
// ")" (the parentheses keep a top-level "or" inside the filter),
// the slug's dots escaped ("r:" is a regular expression over repository
// names: a bare "r:app" also finds "webapp", whose hits could fill the
// display limits), and keeps only the hits of the repository named exactly
// `slug`. A `slug` that breaks the slug rule names no repository: an empty
// result and no request, so no query syntax can arrive through it. A query
// zoekt rejects is rejected about its own text (the rejection of the query
// alone), and so is one whose ")" would close the parentheses around it.
ZoektSearchResult search_zoekt_in_repo(const std::string& base_url, std::string_view slug,
                                       std::string_view query, const ZoektRequestOptions& options = {});

// The "Documents" count of the repository named exactly `repo` (case
// sensitive) in POST /api/list {"Q": "r:" + repo}; none when the server does
// not list it or gives no count. Any status outside 2xx, 400 included, and
// any transport failure raise "zoekt-webserver /api/list failed: " + the
// client's description.
std::optional<std::int64_t> zoekt_repo_documents(const std::string& base_url, std::string_view repo,
                                                 const ZoektRequestOptions& options = {});

namespace detail {
inline constexpr std::string_view TRUNCATED_SUFFIX = " \u2026[truncated]";
// A "Line" member: standard base64 (characters outside the alphabet
// skipped; a non-ASCII text or one whose data does not end in a whole group
// gives ""), decoded as UTF-8 with U+FFFD, then cut. The line's own text
// only: the carriage return of a CRLF line end and, on line 1
// (`line_number`), a UTF-8 byte order mark are not part of it.
std::string decode_line(std::string_view raw_line, std::int64_t line_number = 0);
// The whole body of a request to /api/search for `query`.
std::string search_request_body(std::string_view query);
}  // namespace detail

}  // namespace trevik::search
