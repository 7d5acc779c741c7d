#include "jobs/launch_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace trevik::jobs {
namespace fs = std::filesystem;

namespace {

std::optional<LaunchRecord> parse_record(const std::string& bytes) {
  // UTF-8 text, read as it is: a leading byte-order mark is a character that
  // no JSON text starts with (the JSON parser would skip it).
  if (!common::is_valid_utf8(bytes) || common::starts_with(bytes, common::UTF8_BOM)) return std::nullopt;
  // A record is a flat object: deeper nesting is refused before parsing, as
  // the log value is re-serialised when it is not a string.
  if (!common::json_depth_within(bytes, common::JSON_RECORD_MAX_DEPTH)) return std::nullopt;
  const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto started = json.find("started_at");
  const auto log = json.find("log");
  if (started == json.end() || log == json.end() || !started->is_string()) return std::nullopt;
  auto started_at = common::parse_datetime(started->get_ref<const std::string&>());
  if (!started_at) return std::nullopt;
  // A log that is not a JSON string is kept as its JSON text.
  std::string log_text = log->is_string() ? log->get<std::string>() : log->dump();
  return LaunchRecord{.started_at = *started_at, .log = std::move(log_text)};
}

}  // namespace

void write_launch_record(std::string_view slug, const fs::path& log_path, const RootOption& options) {
  const fs::path path = configuration::index_launchfile(slug, options.root);
  common::make_parent_dirs(path);
  const std::string text = common::write_json(common::JsonObject{
      {"started_at", common::format_iso8601(common::now_utc())},
      {"log", log_path.string()},
  });
  // Each write has its own temporary file; the record is private to its owner.
  common::replace_file_bytes(path, text, {.mode = 0600});
}

std::optional<LaunchRecord> read_launch_record(std::string_view slug, const RootOption& options) {
  // Errors of the path lookup (an invalid slug) and of reading the file mean
  // "no record", like a record that does not parse; so does anything at the
  // path that is not a small regular file.
  try {
    std::string bytes;
    if (common::read_small_file(configuration::index_launchfile(slug, options.root), bytes) != 0) {
      return std::nullopt;
    }
    return parse_record(bytes);
  } catch (const common::ValueError&) {
    return std::nullopt;
  } catch (const common::OSError&) {
    return std::nullopt;
  }
}

void clear_job_files(std::string_view slug, const RootOption& options) {
  const fs::path launch = configuration::index_launchfile(slug, options.root);
  const fs::path log = configuration::index_log(slug, options.root);
  for (const auto& path : {launch, log}) {
    // unlink, not remove: whatever stands there that is not a file stays.
    static_cast<void>(::unlink(path.c_str()));
  }
}

}  // namespace trevik::jobs
