// The SCIP indexer command and environment per language, and the version
// gates of the SCIP tools.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "tamberlo/run_step.hpp"
#include "tamberlo/scip_tools.hpp"

namespace trevik::tamberlo {
namespace {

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
  for (const auto& [file, section, pattern] : SOURCES) {
    std::string text;
    if (common::read_small_file(repo_path / file, text) != 0) continue;
    bool in_section = *section == '\0';
    const RE2 assignment(pattern);
    for (const auto& line : common::splitlines(text)) {
      const std::string stripped = common::strip(line);
      if (*section != '\0' && stripped.starts_with("[")) {
        in_section = stripped == section;
        continue;
      }
      std::string name;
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

std::map<std::string, std::string> java_indexer_env() {
  const char* user_opts = std::getenv("GRADLE_OPTS");
  std::map<std::string, std::string> env;
  env["GRADLE_OPTS"] =
      common::strip(std::string(user_opts ? user_opts : "") + " -Dorg.gradle.parallel=false");
  const std::filesystem::path shims = configuration::shim_dir();
  std::error_code ec;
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
