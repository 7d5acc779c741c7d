// The SCIP enrichment attempt: gates, indexer, converter, and the checks on
// the converter's database.
#include <re2/re2.h>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/stages.hpp"

namespace trevik::tamberlo {

bool index_has_navigation_data(common::Database& conn) {
  const auto count = [&](std::string_view sql) {
    auto statement = conn.prepare(sql);
    return statement.step() ? statement.column_int(0) : 0;
  };
  const std::int64_t chunks = count("SELECT COUNT(*) FROM chunks");
  const std::int64_t mentions = count("SELECT COUNT(*) FROM mentions");
  return chunks > 0 && mentions > 0;
}

namespace detail {
namespace {

const std::string NO_DOCUMENTS =
    "scip expt-convert produced no SCIP documents table — the indexer output was empty or invalid";

bool has_documents_table(const std::filesystem::path& db_path) {
  common::Database db = common::Database::open(db_path, common::Database::Mode::ReadWriteCreate);
  return common::table_exists(db, "documents");
}

}  // namespace

std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (const std::string& line : common::splitlines(text)) {
    if (!common::strip(line).empty()) return line;
  }
  return std::nullopt;
}

std::optional<std::string> failure_reason_line(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  std::size_t header = 0;
  while (header < lines.size() && common::strip(lines[header]).empty()) ++header;
  if (header == lines.size()) return std::nullopt;
  const std::string head = common::strip(lines[header]);
  if (head.empty() || head.back() != ':') return lines[header];
  static const RE2 error_word(R"((?i)\berror\b)");
  std::optional<std::string> why;
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    const std::string line = common::strip(lines[i]);
    if (line.empty()) continue;
    if (RE2::PartialMatch(line, error_word)) {
      why = line;
      break;
    }
    why = line;  // the last non-blank line, unless an error line comes
  }
  if (!why) return lines[header];
  const std::size_t command = head.find(" (");
  return (command == std::string::npos ? head.substr(0, head.size() - 1) : head.substr(0, command)) + ": " + *why;
}

ScipAttempt attempt_from_text(const std::string& text, const std::string& state,
                              const std::optional<std::string>& fallback_reason) {
  std::optional<std::string> reason = failure_reason_line(text);
  if (!reason) reason = (fallback_reason && !fallback_reason->empty()) ? *fallback_reason : state;
  return ScipAttempt{.state = state, .reason = reason, .stderr_text = text};
}

ScipAttempt attempt_from_exception(const common::Error& error, const std::string& state) {
  return attempt_from_text(error.what(), state, error.type_name());
}

ScipAttempt attempt_scip(const std::filesystem::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug,
                         const std::filesystem::path& scratch) {
  try {
    check_scip_version();
    if (language == "swift") check_scip_swift_version();
  } catch (const IndexingError& e) {
    return attempt_from_exception(e, "unavailable");
  }

  const auto indexer = INDEXER_BY_LANGUAGE.find(language);
  if (indexer == INDEXER_BY_LANGUAGE.end()) {
    throw UnsupportedLanguageError("no SCIP indexer for the language " + common::repr(language));
  }
  std::vector<std::string> cmd = indexer->second;
  if (language == "swift") {
    const std::filesystem::path cache_dir = configuration::swift_cache_dir(slug);
    cmd = swift_indexer_cmd(cmd, repo_path, scheme, cache_dir);
  }
  const std::filesystem::path index_path = scratch / "index.scip";
  const std::filesystem::path db_path = scratch / "index.db";
  cmd.insert(cmd.end(), {"--output", index_path.string()});
  try {
    run(cmd, StepOptions{.cwd = repo_path,
                         .step = cmd.front() + " index",
                         .env = language == "java" ? java_indexer_env() : std::map<std::string, std::string>{}});
    run({"scip", "expt-convert", "--output", db_path.string(), index_path.string()},
        StepOptions{.cwd = repo_path, .step = "scip expt-convert"});
  } catch (const MissingBinaryError& e) {
    return attempt_from_exception(e, "unavailable");
  } catch (const IndexingError& e) {
    const std::string text = e.what();
    if (language == "java" && bash_shim_failure(text)) {
      return attempt_from_text(BASH_SHIM_REMEDY + "\n\n" + text, "failed");
    }
    return attempt_from_text(text, "failed");
  }

  if (!has_documents_table(db_path)) return attempt_from_text(NO_DOCUMENTS, "failed");
  return ScipAttempt{.state = "available", .db_path = db_path};
}

}  // namespace detail
}  // namespace trevik::tamberlo
