#include "zoekt/api.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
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

// Printable ASCII other than the quote and the backslash: a text of that
// stands for itself in JSON.
bool plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c != '"' && c != '\\'; });
}

// The JSON text of a string that is not plain(): invalid UTF-8 becomes
// U+FFFD, as dump() does it.
std::string escaped_string(std::string_view text) {
  return common::is_valid_utf8(text)
             ? common::json_string(text, common::JsonStyle::Compact)
             : common::json_string(common::decode_utf8_replace(text), common::JsonStyle::Compact);
}

// Encoded size of `size` bytes, with padding.
constexpr std::size_t base64_size(std::size_t size) { return (size + 2) / 3 * 4; }

// The two base64 digits of each 12-bit value, one after the other: three
// bytes are encoded with two look-ups.
constexpr std::array<char, 2 * 4096> BASE64_PAIRS = [] {
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t value = 0; value < 4096; ++value) {
    pairs[2 * value] = digits[value >> 6];
    pairs[2 * value + 1] = digits[value & 63];
  }
  return pairs;
}();

// The standard base64 of bytes[0, size), with padding, at `out`, a group of
// three bytes at a time.
void encode_base64_groups(const unsigned char* bytes, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const std::uint32_t value = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    std::memcpy(out, &BASE64_PAIRS[2 * (value >> 12)], 2);
    std::memcpy(out + 2, &BASE64_PAIRS[2 * (value & 0xfff)], 2);
  }
  if (i < size) {
    const bool two = i + 2 == size;
    const std::uint32_t value = std::uint32_t{bytes[i]} << 16 | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    std::memcpy(out, &BASE64_PAIRS[2 * (value >> 12)], 2);
    out[2] = two ? BASE64_PAIRS[2 * ((value >> 6) & 0x3f) + 1] : '=';
    out[3] = '=';
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TREVIK_ZOEKT_BASE64_AVX2 1
// Encodes bytes[0, size) 24 at a time into 32 digits, while 24 remain, on a
// processor with AVX2; returns how many bytes it encoded (a multiple of 24).
// Each half of a register takes twelve bytes, four groups of three; every
// group is spread over 32 bits as four 6-bit values, which are then turned
// into digits by adding the offset of their range of the alphabet.
__attribute__((target("avx2"))) std::size_t encode_base64_avx2(const unsigned char* bytes, std::size_t size,
                                                               char* out) {
  // The bytes of each group, as b a c b, so that the multiplications below
  // bring each 6-bit value to a byte of its own. The upper half is loaded
  // from 8 bytes on, so that no load reads past the 24 bytes: its twelve
  // bytes start at its fifth.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14);
  // Offsets from a value to its digit, by range: 0 for 26-51 (a-z), 1-10
  // for 52-61 (0-9), 11 for 62 (+), 12 for 63 (/), 13 for 0-25 (A-Z).
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 24 <= size; i += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 8));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    // The first and third values moved down to the low bits of their
    // bytes, the second and fourth up.
    const __m256i first_third =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first_third, second_fourth);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i digits = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), digits);
  }
  return i;
}
#endif

// Writes the standard base64 of bytes[0, size), with padding, at `out`
// (base64_size(size) bytes).
void encode_base64(const unsigned char* bytes, std::size_t size, char* out) {
#if defined(TREVIK_ZOEKT_BASE64_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && size >= 24) {
    const std::size_t done = encode_base64_avx2(bytes, size, out);
    bytes += done;
    size -= done;
    out += done / 3 * 4;
  }
#endif
  encode_base64_groups(bytes, size, out);
}

// The longest text std::to_chars gives for a number put_file writes.
constexpr std::size_t NUMBER_TEXT = 32;

// The size of std::to_chars's text for `value`.
std::size_t number_size(std::int64_t value) {
  std::uint64_t left = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::size_t size = value < 0 ? 2 : 1;
  for (; left >= 10000; left /= 10000) size += 4;
  if (left >= 100) {
    size += 2;
    left /= 100;
  }
  return size + (left >= 10 ? 1 : 0);
}
std::size_t number_size(double value) {
  char text[NUMBER_TEXT];
  return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

// The text of a file is made in two passes of the same code (put_file over
// either kind of output): the first counts its bytes, the second writes
// them into room made for exactly that many, without a check or a copy per
// piece.
class CountedText {
 public:
  CountedText& operator<<(std::string_view text) {
    size_ += text.size();
    return *this;
  }
  CountedText& operator<<(char) {
    ++size_;
    return *this;
  }
  template <class Number>
  CountedText& number(Number value) {
    size_ += number_size(value);
    return *this;
  }
  CountedText& string(std::string_view text) {
    size_ += plain(text) ? text.size() + 2 : escaped_string(text).size();
    return *this;
  }
  CountedText& base64(std::string_view bytes) {
    size_ += base64_size(bytes.size()) + 2;
    return *this;
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class PlacedText {
 public:
  explicit PlacedText(char* at) : at_(at) {}

  PlacedText& operator<<(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  PlacedText& operator<<(char c) {
    *at_++ = c;
    return *this;
  }
  template <class Number>
  PlacedText& number(Number value) {
    at_ = std::to_chars(at_, at_ + NUMBER_TEXT, value).ptr;
    return *this;
  }
  PlacedText& string(std::string_view text) {
    if (!plain(text)) return *this << escaped_string(text);
    return *this << '"' << text << '"';
  }
  PlacedText& base64(std::string_view bytes) {
    *at_++ = '"';
    encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), at_);
    at_ += base64_size(bytes.size());
    *at_++ = '"';
    return *this;
  }
  char* end() const { return at_; }

 private:
  char* at_;
};

template <class Out>
void put_line(Out& out, const LineView& line, bool with_context) {
  out << "{\"Line\":";
  out.base64(line.line) << ",\"LineStart\":";
  out.number(line.line_start) << ",\"LineEnd\":";
  out.number(line.line_end) << ",\"LineNumber\":";
  out.number(line.line_number) << (line.file_name ? ",\"FileName\":true" : ",\"FileName\":false");
  out << ",\"Score\":";
  out.number(line.score) << ",\"LineFragments\":[";
  for (std::size_t i = 0; i < line.fragments.size(); ++i) {
    const Fragment& fragment = line.fragments[i];
    out << (i == 0 ? "{\"LineOffset\":" : ",{\"LineOffset\":");
    out.number(fragment.line_offset) << ",\"Offset\":";
    out.number(fragment.offset) << ",\"MatchLength\":";
    out.number(fragment.match_length) << '}';
  }
  out << ']';
  if (with_context) {
    out << ",\"Before\":";
    out.base64(line.before) << ",\"After\":";
    out.base64(line.after);
  }
  out << '}';
}

template <class Out>
void put_file(Out& out, const FileView& file, bool with_context) {
  out << "{\"FileName\":";
  out.string(file.file_name) << ",\"Repository\":";
  out.string(file.repository) << ",\"Language\":";
  out.string(file.language) << ",\"Branches\":[";
  out.string(file.branch) << "],\"Version\":";
  out.string(file.version) << ",\"Score\":";
  out.number(file.score) << ",\"LineMatches\":";
  if (file.lines.empty()) {
    out << "null";
  } else {
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
      out << (i == 0 ? '[' : ',');
      put_line(out, file.lines[i], with_context);
    }
    out << ']';
  }
  out << '}';
}

// Writes the JSON text of `file` where room(size) says, size being its size.
template <class Room>
void place_file(const FileView& file, bool with_context, Room&& room) {
  CountedText counted;
  put_file(counted, file, with_context);
  char* const start = room(counted.size());
  PlacedText placed(start);
  put_file(placed, file, with_context);
  if (placed.end() != start + counted.size()) throw std::logic_error("a file's text is not the size counted");
}

// Appends the JSON text of `file` to `text`.
void put_file(std::string& text, const FileView& file, bool with_context) {
  place_file(file, with_context, [&text](std::size_t size) {
    const std::size_t start = text.size();
    text.resize(start + size);
    return text.data() + start;
  });
}

void put_number(std::string& out, std::int64_t value) {
  char text[NUMBER_TEXT];
  out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

// Files rendered ahead of the writer, on several threads, at most, in
// groups: a thread renders a group of files into one text, and takes the
// next group.
constexpr std::size_t FILES_AHEAD = 1024;
constexpr std::size_t FILES_PER_GROUP = 16;
constexpr std::size_t FILES_PER_RENDERER = 64;
// Small texts are gathered into writes of about this size, of at most so
// many texts.
constexpr std::size_t WRITE_BYTES = 64 * 1024;
constexpr std::size_t PIECES_PER_WRITE = 512;

// Writes {"Result": {"Files": [...] or null, "MatchCount": n, "FileCount":
// n, "Stats": {...}}} through `write`: files the search did not render are
// rendered on several threads while the answer so far is written, in order;
// stops (false) when a write fails.
bool write_search_answer(const RankedSearch& ranked, std::int64_t shards, bool with_context,
                         const BodyWriter& write) {
  // Texts are gathered where they lie, and written together once they make
  // WRITE_BYTES: each must stay where it is until then (flush).
  std::vector<std::string_view> pieces;
  std::size_t gathered = 0;
  auto flush = [&] {
    const bool written = pieces.empty() || write(pieces);
    pieces.clear();
    gathered = 0;
    return written;
  };
  auto put = [&](std::string_view text) {
    pieces.push_back(text);
    gathered += text.size();
    return (gathered < WRITE_BYTES && pieces.size() < PIECES_PER_WRITE) || flush();
  };
  put("{\"Result\":{\"Files\":");
  const std::size_t files = ranked.size();
  if (files == 0) put("null");
  bool rendered_ahead = true;
  for (std::size_t i = 0; i < files && rendered_ahead; ++i) rendered_ahead = !ranked.text(i).empty();
  if (rendered_ahead) {
    // Every file was rendered by the search: written in order, on this thread.
    for (std::size_t i = 0; i < files; ++i) {
      if (!put(i == 0 ? "[" : ",") || !put(ranked.text(i))) return false;
    }
  } else {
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
          // Each renderer makes its files in memory of its own.
          auto scratch = std::make_shared<RankedSearch::Scratch>();
          return [&ranked, &spare, files, with_context, scratch](std::size_t group) {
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
                const std::string_view ready = ranked.text(i);
                if (ready.empty()) {
                  put_file(out.text, ranked.file(i, *scratch), with_context);
                } else {
                  out.text += ready;
                }
              }
            } catch (...) {
              out.error = std::current_exception();
            }
            return out;
          };
        }));
    // The texts gathered and not yet written; a deque keeps each where it
    // lies as more are added.
    std::deque<std::string> held;
    for (std::size_t group = 0; group < groups; ++group) {
      Rendered taken = rendered.take(group);
      if (taken.error) std::rethrow_exception(taken.error);
      held.push_back(std::move(taken.text));
      const bool flushed = pieces.size() + 1 >= PIECES_PER_WRITE || gathered + held.back().size() >= WRITE_BYTES;
      if (!put(held.back())) return false;
      if (flushed) {
        common::MutexLock lock(spare.mutex);
        for (auto& text : held) spare.texts.push_back(std::move(text));
        held.clear();
      }
    }
    if (!flush()) return false;  // before the held texts go
  }
  std::string tail;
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
  return put(tail) && flush();
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

ApiResponse handle_search(std::string_view body, ShardDirectory& shards) {
  return with_request(
      body, shards,
      [](const Request& request, const QueryNode& query, const ShardSet& current) -> ApiResponse {
        // Files shown whole are rendered while the search reads them.
        const FileRenderer render = [](const FileView& file, RenderedText& out) {
          place_file(file, false, [&out](std::size_t size) { return out.make(size); });
        };
        auto ranked =
            std::make_shared<const RankedSearch>(rank_search(query, current, request.options, render));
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
