// The SCIP indexer command and environment per language, and the version
// gates of the SCIP tools.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "plinwick/scip.pb.h"
#include "tamberlo/run_step.hpp"
#include "tamberlo/scip_tools.hpp"

namespace trevik::tamberlo {
namespace {

// The error-code overloads keep a missing or unreadable directory from throwing: the loop ends and
// the answer is false, as if no entry matched. Only the entry's name is tested, so a file counts
// as much as a folder.
bool has_entry_with_suffix(const std::filesystem::path& dir, std::string_view suffix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (common::ends_with(it->path().filename().string(), suffix)) return true;
  }
  return false;
}

std::string format_version(const ToolVersion& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

// Output in which parse_scip_version finds no version passes the gate; only a version that was
// read and is lower than the minimum raises. Components compare as numbers from left to right, so
// 0.10.0 passes a minimum of 0.3.0, although as text it would sort before it.
void check_tool_version(const std::string& output, const ToolVersion& minimum, const std::string& tool,
                        const std::string& consequence) {
  const std::optional<ToolVersion> current = parse_scip_version(output);
  if (!current || *current >= minimum) return;
  throw IndexingError(tool + " v" + format_version(*current) + " is too old (need >= v" +
                      format_version(minimum) + "): " + consequence +
                      " Re-run setup.sh, and remove any older " + tool + " earlier on PATH.");
}

}  // namespace

namespace detail {

bool prefers_xcodebuild(const std::filesystem::path& repo_path) {
  return has_entry_with_suffix(repo_path, ".xcodeproj") || has_entry_with_suffix(repo_path, ".xcworkspace");
}

std::vector<std::string> swift_indexer_cmd(const std::vector<std::string>& base_cmd,
                                           const std::filesystem::path& repo_path,
                                           const std::optional<std::string>& scheme,
                                           const std::filesystem::path& cache_dir) {
  std::vector<std::string> cmd = base_cmd;
  if (prefers_xcodebuild(repo_path)) {
    cmd.insert(cmd.end(), {"--build-tool", "xcodebuild"});
    if (scheme && !scheme->empty()) cmd.insert(cmd.end(), {"--scheme", *scheme});
  }
  cmd.insert(cmd.end(), {"--cache-dir", cache_dir.string()});
  return cmd;
}

std::string python_project_name(const std::filesystem::path& repo_path, const std::string& slug) {
  // (file, section header or empty for any, the name assignment)
  static const std::tuple<const char*, const char*, const char*> SOURCES[] = {
      {"pyproject.toml", "[project]", R"(^\s*name\s*=\s*["']([A-Za-z0-9._-]+)["'])"},
      {"pyproject.toml", "[tool.poetry]", R"(^\s*name\s*=\s*["']([A-Za-z0-9._-]+)["'])"},
      {"setup.cfg", "[metadata]", R"(^\s*name\s*=\s*([A-Za-z0-9._-]+)\s*$)"},
      {"setup.py", "", R"(\bname\s*=\s*["']([A-Za-z0-9._-]+)["'])"},
  };
  // The order of the rows is the order of preference. pyproject.toml is read once per section, so
  // a name under [project] wins over one under [tool.poetry] even when the latter stands higher in
  // the file.
  for (const auto& [file, section, pattern] : SOURCES) {
    std::string text;
    if (common::read_small_file(repo_path / file, text) != 0) continue;
    bool in_section = *section == '\0';
    const RE2 assignment(pattern);
    for (const auto& line : common::splitlines(text)) {
      const std::string stripped = common::strip(line);
      if (*section != '\0' && stripped.starts_with("[")) {
        // Any line that begins with a bracket ends the section unless it equals the header
        // exactly, so a name under [project.urls] is not taken for the one under [project].
        in_section = stripped == section;
        continue;
      }
      std::string name;
      // In the quoted forms both quotes must enclose permitted characters only: name = "my app"
      // does not match because of the blank, and the search goes on to later lines and sources.
      if (in_section && RE2::PartialMatch(line, assignment, &name)) return name;
    }
  }
  return slug;
}

std::vector<std::string> python_indexer_cmd(const std::vector<std::string>& base_cmd,
                                            const std::filesystem::path& repo_path, const std::string& slug) {
  std::vector<std::string> cmd = base_cmd;
  cmd.insert(cmd.end(), {"--project-name", python_project_name(repo_path, slug)});
  return cmd;
}

bool needs_inferred_typescript_project(const std::filesystem::path& repo_path) {
  std::error_code ec;
  return !std::filesystem::exists(repo_path / "tsconfig.json", ec);
}

std::optional<std::string> inferred_typescript_project(const std::filesystem::path& repo_path,
                                                       const std::filesystem::path& config_path) {
  if (!needs_inferred_typescript_project(repo_path)) return std::nullopt;
  const std::string root = repo_path.lexically_normal().generic_string();
  nlohmann::json exclude = nlohmann::json::array();
  for (const auto& name : configuration::IGNORED_DIRS) exclude.push_back(root + "/**/" + name);
  const nlohmann::json config = {
      {"compilerOptions", {{"typeRoots", {root + "/node_modules/@types"}}}},
      {"include", {root + "/**/*"}},
      {"exclude", std::move(exclude)},
  };
  common::write_file_bytes(config_path, config.dump());
  return config_path.string();
}

namespace {

// The anonymous package of scip-typescript's symbols, with its trailing blank.
constexpr std::string_view ANONYMOUS_TYPESCRIPT_PACKAGE = "scip-typescript npm . . ";

// A folder's name as scip-typescript writes it in a package descriptor:
// letters, digits and "_$+-" as they are, anything else between backticks
// (a backtick doubled).
std::string typescript_namespace(const std::string& name) {
  // An empty name is not simple and gives two backticks and a slash. Otherwise app gives app/,
  // my.app gives `my.app`/, and a`b gives `a``b`/.
  const bool simple = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '-';
  });
  if (simple) return name + "/";
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`/";
}

// Drops `folders` from `symbol` when it starts with the anonymous package
// followed by them; whether it did.
bool drop_folders(std::string& symbol, const std::string& folders) {
  const std::string_view head = ANONYMOUS_TYPESCRIPT_PACKAGE;
  // The comparison is <=, so a symbol with nothing after the folders stays as it is, and a
  // rewritten one keeps at least one character after the package. As folders ends in a slash,
  // tmp/work/app/ does not match a symbol under tmp/work/app2/.
  if (symbol.size() <= head.size() + folders.size() || symbol.compare(0, head.size(), head) != 0 ||
      symbol.compare(head.size(), folders.size(), folders) != 0) {
    return false;
  }
  symbol.erase(head.size(), folders.size());
  return true;
}

// Each call must stand left of the ||: with changed first, one hit would short-circuit the rest
// and leave later fields with the old path. An empty enclosing symbol is too short to match and
// stays empty.
bool drop_folders(::scip::SymbolInformation& info, const std::string& folders) {
  bool changed = drop_folders(*info.mutable_symbol(), folders);
  changed = drop_folders(*info.mutable_enclosing_symbol(), folders) || changed;
  for (auto& relationship : *info.mutable_relationships()) {
    changed = drop_folders(*relationship.mutable_symbol(), folders) || changed;
  }
  return changed;
}

}  // namespace

bool symbols_from_repository_root(const std::filesystem::path& index_path, const std::filesystem::path& repo_path) {
  std::string folders;
  // relative_path() drops the leading slash, and the empty part after a trailing slash is skipped,
  // so /tmp/work/app/ gives tmp/work/app/. At the file system's root nothing is left, and the
  // symbols already spell the path from there.
  for (const auto& part : repo_path.lexically_normal().relative_path()) {
    if (!part.empty()) folders += typescript_namespace(part.string());
  }
  if (folders.empty()) return false;
  std::string bytes;
  if (common::read_file(index_path, bytes) != 0) return false;
  ::scip::Index index;
  if (!index.ParseFromString(bytes)) return false;
  bool changed = false;
  // Symbols link definitions, occurrences and relationships by equal text, so they are all
  // rewritten alike; leaving one kind out would cut references off from their definitions.
  for (auto& document : *index.mutable_documents()) {
    for (auto& occurrence : *document.mutable_occurrences()) {
      changed = drop_folders(*occurrence.mutable_symbol(), folders) || changed;
    }
    for (auto& info : *document.mutable_symbols()) changed = drop_folders(info, folders) || changed;
  }
  for (auto& info : *index.mutable_external_symbols()) changed = drop_folders(info, folders) || changed;
  if (changed) common::write_file_bytes(index_path, index.SerializeAsString());
  return changed;
}

std::map<std::string, std::string> java_indexer_env() {
  const char* user_opts = std::getenv("GRADLE_OPTS");
  std::map<std::string, std::string> env;
  // The setting goes after the user's options because the JVM lets the last -D of a property win.
  // With GRADLE_OPTS unset, the strip removes the leading blank.
  env["GRADLE_OPTS"] =
      common::strip(std::string(user_opts ? user_opts : "") + " -Dorg.gradle.parallel=false");
  const std::filesystem::path shims = configuration::shim_dir();
  std::error_code ec;
  // Without a shim, PATH is left out of the map and nothing is laid over the inherited one. With a
  // shim, its folder comes first because the search takes the first bash it meets.
  if (std::filesystem::exists(shims / "bash", ec)) {
    const char* path = std::getenv("PATH");
    env["PATH"] = shims.string() + ":" + (path ? path : "");
  }
  return env;
}

bool bash_shim_failure(std::string_view output) {
  for (const std::string& token : BASH_SHIM_TOKENS)
    if (output.find(token) == std::string_view::npos) return false;
  return true;
}

std::string tool_version_output(const std::string& tool, std::chrono::milliseconds timeout) {
  common::RunResult result;
  try {
    result = common::run_process({tool, "--version"}, common::RunOptions{.timeout = timeout});
  } catch (const common::ProcessStartError& e) {
    // Only ENOENT is reported as an absent tool; another start failure, such as a lack of
    // permission, goes on as ProcessStartError.
    if (e.errno_value() != ENOENT) throw;
    throw IndexingError(tool + " not found on PATH — run setup.sh", std::current_exception());
  } catch (const common::ProcessTimeoutError&) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000.0);
    throw IndexingError(tool + " --version did not finish within " + seconds + " seconds",
                        std::current_exception());
  }
  return decode_output(result.stdout_data) + "\n" + decode_output(result.stderr_data);
}

std::string scip_version_output() { return tool_version_output("scip"); }
std::string scip_swift_version_output() { return tool_version_output("scip-swift"); }

}  // namespace detail

std::optional<ToolVersion> parse_scip_version(std::string_view output) {
  static const RE2 pattern(R"(v?(\d+)\.(\d+)\.(\d+))");
  std::array<std::string, 3> digits;
  // The parts are captured as text and converted below, so that one too large for its type gives
  // none instead of a wrong number. The text "scip v0.6.1" gives 0, 6, 1; "1.2" has too few parts
  // and gives none.
  if (!RE2::PartialMatch(output, pattern, &digits[0], &digits[1], &digits[2])) return std::nullopt;
  ToolVersion version{};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* end = digits[i].data() + digits[i].size();
    const auto [ptr, ec] = std::from_chars(digits[i].data(), end, version[i]);
    if (ec != std::errc() || ptr != end) return std::nullopt;
  }
  return version;
}

namespace detail {

// Returns the very text that passed, so a caller that needs it as well as the gate starts the tool
// once.
std::string checked_scip_version_output() {
  std::string output = scip_version_output();
  check_tool_version(output, MIN_SCIP_VERSION, "scip",
                     "it cannot read scip.proto's typed_range oneof, so occurrence positions are dropped and "
                     "navigation returns empty results.");
  return output;
}

std::string checked_scip_swift_version_output() {
  std::string output = scip_swift_version_output();
  check_tool_version(output, MIN_SCIP_SWIFT_VERSION, "scip-swift",
                     "versions before 0.3.0 dispatch xcodebuild incorrectly for .xcodeproj repos and produce "
                     "broken indexes.");
  return output;
}

}  // namespace detail

void check_scip_version() { detail::checked_scip_version_output(); }
void check_scip_swift_version() { detail::checked_scip_swift_version_output(); }

}  // namespace trevik::tamberlo
