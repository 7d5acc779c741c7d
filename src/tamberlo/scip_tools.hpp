// The SCIP indexers as programs: each language's command and environment,
// and the version gates of the `scip` converter and `scip-swift`.
//
// Ownership: plain values in and out; nothing is kept after a call.
// Threads: no state, so any thread may call any of them; the Java
// environment reads the process environment afresh on every call.
// Errors: the gates raise IndexingError as they state; other functions
// raise nothing of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

namespace detail {

// True when the repository's top level holds a "*.xcodeproj", else a
// "*.xcworkspace" entry; false when the directory cannot be read.
bool prefers_xcodebuild(const std::filesystem::path& repo_path);
// `base_cmd`, then "--build-tool xcodebuild" (and "--scheme <scheme>" for a
// non-empty scheme) when the repository prefers xcodebuild, then
// "--cache-dir <cache_dir>".
std::vector<std::string> swift_indexer_cmd(const std::vector<std::string>& base_cmd,
                                           const std::filesystem::path& repo_path,
                                           const std::optional<std::string>& scheme,
                                           const std::filesystem::path& cache_dir);
// The Python project's name: [project] or [tool.poetry] "name" of
// pyproject.toml, else [metadata] "name" of setup.cfg, else name= of
// setup.py, else the slug; only a name of letters, digits, ".", "_" and "-"
// is taken from the files.
std::string python_project_name(const std::filesystem::path& repo_path, const std::string& slug);
// `base_cmd`, then "--project-name <python_project_name>": without a name the
// indexer writes the placeholder package ".", which no dependency graph can
// hold.
std::vector<std::string> python_indexer_cmd(const std::vector<std::string>& base_cmd,
                                            const std::filesystem::path& repo_path, const std::string& slug);
// Whether the repository's top level holds no tsconfig.json.
bool needs_inferred_typescript_project(const std::filesystem::path& repo_path);
// The project that scip-typescript indexes in a repository whose top level
// holds no tsconfig.json, which it would otherwise refuse ("no files got
// indexed"): a configuration written to `config_path` (outside the working
// copy, which is never written to) that takes every TypeScript file of the
// repository except those under the ignored folders, with the repository's
// node_modules/@types as type roots, so that names resolve as in a project
// at its root. Returns the argument that names it, or none when the
// repository has its own tsconfig.json (the indexer then reads that).
// Raises common::OSError when the file cannot be written.
std::optional<std::string> inferred_typescript_project(const std::filesystem::path& repo_path,
                                                       const std::filesystem::path& config_path);
// scip-typescript takes as a file's package the nearest folder above it
// that holds a package.json and, with none up to the file system's root,
// that root, as the anonymous package ". .": every symbol of such a file
// then spells the absolute path of its folder
// (`scip-typescript npm . . tmp/work/app/src/`a.ts`/f().`), which changes
// with the checkout's place and reads as "..tmp.work.app.src.a.ts.f". Rewrites
// the index at `index_path` so that those symbols spell the path from
// `repo_path`, as a package.json at the repository's top would give them;
// returns whether a symbol changed. An index that is missing, cannot be read
// or does not parse is left as it is (the converter reports it). Raises
// common::OSError when the rewritten file cannot be written.
bool symbols_from_repository_root(const std::filesystem::path& index_path, const std::filesystem::path& repo_path);
// The variables laid over the environment of the Java indexer step:
// GRADLE_OPTS (the user's value plus " -Dorg.gradle.parallel=false", both
// ends stripped) and, when shim_dir() holds a "bash", PATH with the shim
// directory in front. Reads the process environment afresh on every call.
std::map<std::string, std::string> java_indexer_env();
// Whether `output` holds both BASH_SHIM_TOKENS.
bool bash_shim_failure(std::string_view output);

}  // namespace detail

// The version gates.

// The leftmost "v?N.N.N" of `output`, or none (also when a component does
// not fit in 64 bits).
std::optional<ToolVersion> parse_scip_version(std::string_view output);
// Raise IndexingError when the tool is not on PATH ("scip not found on PATH
// — run setup.sh", chained to the start failure), does not answer within
// VERSION_PROBE_TIMEOUT, or reports a version older than its minimum. A text
// without a version passes.
void check_scip_version();
void check_scip_swift_version();

namespace detail {

inline constexpr std::chrono::seconds VERSION_PROBE_TIMEOUT{60};

// stdout, "\n", stderr of `<tool> --version` (exit status ignored), waiting
// at most `timeout`; raises IndexingError as the gates above.
std::string tool_version_output(const std::string& tool,
                                std::chrono::milliseconds timeout = VERSION_PROBE_TIMEOUT);
std::string scip_version_output();
std::string scip_swift_version_output();
// The gates above, returning the version output they checked.
std::string checked_scip_version_output();
std::string checked_scip_swift_version_output();

}  // namespace detail

}  // namespace trevik::tamberlo
