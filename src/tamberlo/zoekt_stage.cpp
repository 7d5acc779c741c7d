// The zoekt shard build's own steps: the repository name pin, the indexer's
// command, the record of its inputs, the coverage check and the sweep of
// stranded temporary shards.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <set>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/capture.hpp"
#include "tamberlo/run_step.hpp"
#include "tamberlo/zoekt_stage.hpp"
#include "zoekt/git_tree.hpp"
#include "zoekt/shard.hpp"

extern char** environ;

namespace trevik::tamberlo {
namespace detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view INPUTS_HEADER = "trevik shard inputs 2\n";

// Where a shard build records its indexer's inputs.
fs::path inputs_record_path(const std::string& slug, const std::optional<fs::path>& root) {
  return configuration::shard_build_cache(slug, root) / "inputs";
}

// Appends what tells one file from another and from its earlier self.
void put_identity(std::string& out, const struct stat& st) {
  for (const long long n :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
        static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
        static_cast<long long>(st.st_ctim.tv_nsec)})
    put_field(out, std::to_string(n));
}

// What the indexer reads besides the shard folder and the commit: its
// command, its program file, the git environment and the repository's own
// settings; none when these cannot vouch for its outcome.
std::optional<std::string> indexer_inputs(const fs::path& repo_path, const fs::path& zoekt_dir) {
  std::string out;
  for (const std::string& arg : zoekt_index_cmd(zoekt_dir, repo_path)) put_field(out, arg);
  const std::optional<fs::path> program = common::which("zoekt-git-index");
  struct stat st {};
  if (!program || ::stat(program->c_str(), &st) != 0) return std::nullopt;
  put_field(out, program->string());
  put_identity(out, st);
  const std::optional<std::string> settings = git_context(repo_path);
  if (!settings) return std::nullopt;
  out += *settings;
  return out;
}

// The record's text for `inputs`, the slug's shard files as they are and
// `commit`; none when the slug has no head shard.
std::optional<std::string> inputs_record(const std::string& inputs, const fs::path& zoekt_dir,
                                         const std::string& slug, const std::string& commit,
                                         const ShardBuild& build) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(zoekt_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (configuration::is_zoekt_shard_name(slug, name)) names.push_back(std::move(name));
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  if (!std::binary_search(names.begin(), names.end(), zoekt::shard_file_name(slug))) return std::nullopt;
  std::string state = inputs;
  put_field(state, commit);
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat((zoekt_dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    put_field(state, name);
    put_identity(state, st);
  }
  std::string record = std::string(INPUTS_HEADER) + common::sha256_hex(state) + "\nindexed " +
                       std::to_string(build.indexed.value_or(0)) + "\n";
  if (build.skipped)
    record += "skipped " + std::to_string(build.skipped->binary) + " " +
              std::to_string(build.skipped->over_limit) + "\n";
  return record;
}

// The decimal number `text` is wholly, when it fits.
std::optional<std::int64_t> parse_count(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || next != end) return std::nullopt;
  return value;
}

// The counts a record's text tells, when they parse: "<header><hash>\nindexed
// N\n", then "skipped B L\n" when the indexer told them.
std::optional<ShardBuild> recorded_counts(const std::string& recorded) {
  if (!recorded.starts_with(INPUTS_HEADER) || !recorded.ends_with("\n")) return std::nullopt;
  const std::vector<std::string> lines = common::split(recorded.substr(0, recorded.size() - 1), "\n");
  if (lines.size() < 3 || lines.size() > 4 || !lines[2].starts_with("indexed ")) return std::nullopt;
  ShardBuild build{.indexed = parse_count(std::string_view(lines[2]).substr(8)), .reused = true};
  if (!build.indexed) return std::nullopt;
  if (lines.size() == 4) {
    const std::vector<std::string> fields = common::split(lines[3], " ");
    if (fields.size() != 3 || fields[0] != "skipped") return std::nullopt;
    const auto binary = parse_count(fields[1]), over_limit = parse_count(fields[2]);
    if (!binary || !over_limit) return std::nullopt;
    build.skipped = SkippedOnPurpose{.binary = *binary, .over_limit = *over_limit};
  }
  return build;
}

// The counts of the recorded indexer run when its record matches `inputs`,
// the shard files and `commit` as they are now.
std::optional<ShardBuild> recorded_build(const fs::path& record_path, const std::string& inputs,
                                         const fs::path& zoekt_dir, const std::string& slug,
                                         const std::string& commit) {
  std::string recorded;
  if (common::read_small_file(record_path, recorded) != 0) return std::nullopt;
  const std::optional<ShardBuild> build = recorded_counts(recorded);
  if (!build) return std::nullopt;
  const std::optional<std::string> now = inputs_record(inputs, zoekt_dir, slug, commit, *build);
  if (!now || *now != recorded) return std::nullopt;
  return build;
}

// Records the indexer run that read `inputs` and reported `build`'s counts,
// when the slug's head shard holds `commit`. A record that cannot be
// written is left out: the next run runs the indexer.
void record_inputs(const fs::path& record_path, const std::string& inputs, const fs::path& zoekt_dir,
                   const std::string& slug, const std::string& commit, const ShardBuild& build) {
  if (zoekt::read_shard_commit(zoekt_dir / zoekt::shard_file_name(slug)) != commit) return;
  const std::optional<std::string> record = inputs_record(inputs, zoekt_dir, slug, commit, build);
  if (!record) return;
  try {
    common::make_parent_dirs(record_path);
    common::replace_file_bytes(record_path, *record, {.mode = 0600, .durable = false});
  } catch (const common::OSError&) {
  }
}


// What decides the counts of files skipped on purpose: HEAD's tree (sizes),
// the index's blobs (binary content) and git's context; none when it cannot
// be told.
std::optional<std::string> coverage_key(const fs::path& repo_path, const std::string& head) {
  const std::optional<std::string> index = orvello::index_checksum(repo_path);
  if (!index) return std::nullopt;
  const std::optional<std::string> context = git_context(repo_path);
  if (!context) return std::nullopt;
  std::string key;
  put_field(key, std::to_string(ZOEKT_FILE_LIMIT));
  put_field(key, head);
  put_field(key, *index);
  key += *context;
  return "trevik coverage 1\n" + common::sha256_hex(key) + "\n";
}

// The counts recorded under `key`, when the record holds that key.
std::optional<SkippedOnPurpose> recorded_skipped(const fs::path& record, const std::string& key) {
  std::string recorded;
  SkippedOnPurpose skipped;
  if (common::read_small_file(record, recorded) != 0 || !recorded.starts_with(key) ||
      std::sscanf(recorded.c_str() + key.size(), "%" SCNd64 " %" SCNd64, &skipped.binary,
                  &skipped.over_limit) != 2)
    return std::nullopt;
  return skipped;
}

// Records the counts under `key`; a record that cannot be written is left
// out (the next run counts again).
void record_skipped(const fs::path& record, const std::string& key, const SkippedOnPurpose& skipped) {
  try {
    common::make_parent_dirs(record);
    common::replace_file_bytes(
        record, key + std::to_string(skipped.binary) + " " + std::to_string(skipped.over_limit) + "\n",
        {.mode = 0600, .durable = false});
  } catch (const common::OSError&) {
  }
}

// The record of a name pin: `slug` with git's context as the pin left it.
std::optional<std::string> pin_record(const fs::path& repo_path, const std::string& slug) {
  const std::optional<std::string> context = git_context(repo_path);
  if (!context) return std::nullopt;
  std::string pinned;
  put_field(pinned, slug);
  pinned += *context;
  return "trevik name pin 1\n" + common::sha256_hex(pinned) + "\n";
}

// True when the repository's own settings file sets zoekt.name to `slug`,
// once and plainly (zoekt::sole_name_from_files, which leaves settings
// given in git's environment and another git folder named there to git),
// and no GIT_CONFIG sends git config's writes to another file: setting it
// again would leave the setting as it is.
bool named_already(const fs::path& repo_path, const std::string& slug) {
  return std::getenv("GIT_CONFIG") == nullptr && zoekt::sole_name_from_files(repo_path) == slug;
}

// Pins the repository's name unless git's context (the environment and the
// repository's own settings, byte for byte) is what the last pin of `slug`
// left, in which case the settings already name `slug` and the pin would
// write the same bytes again, or the settings name `slug` plainly already
// (a repository indexed before under another data directory): git's
// process would stand first on the shard stage's path for no change.
void pin_unless_pinned(const fs::path& repo_path, const std::string& slug, const fs::path& record) {
  std::string recorded;
  if (common::read_small_file(record, recorded) == 0 && pin_record(repo_path, slug) == recorded) return;
  if (!named_already(repo_path, slug)) pin_zoekt_repo_name(repo_path, slug);
  const std::optional<std::string> pinned = pin_record(repo_path, slug);
  try {
    if (!pinned) {
      std::error_code ignored;
      fs::remove(record, ignored);
      return;
    }
    common::make_parent_dirs(record);
    common::replace_file_bytes(record, *pinned, {.mode = 0600, .durable = false});
  } catch (const common::OSError&) {
  }
}

}  // namespace

void pin_zoekt_repo_name(const std::filesystem::path& repo_path, const std::string& slug) {
  run({"git", "-C", repo_path.string(), "config", "zoekt.name", slug},
      StepOptions{.cwd = repo_path, .step = "git config zoekt.name"});
}

std::vector<std::string> zoekt_index_cmd(const std::filesystem::path& zoekt_dir,
                                         const std::filesystem::path& repo_path) {
  return {"zoekt-git-index",   "-index",          zoekt_dir.string(), "-incremental=false",
          "-submodules=false", repo_path.string()};
}

std::optional<std::int64_t> parse_indexed_file_count(std::string_view output) {
  static const RE2 pattern(INDEXED_FILE_COUNT_PATTERN);
  std::string digits;
  if (!RE2::PartialMatch(output, pattern, &digits)) return std::nullopt;
  std::int64_t count = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, count);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return count;
}

std::optional<SkippedOnPurpose> parse_skipped_report(std::string_view output) {
  static const RE2 pattern(
      R"((?m)^skipped \d+ files: (\d+) over the size limit, (\d+) binary, \d+ unreadable$)");
  std::string over_limit, binary;
  if (!RE2::PartialMatch(output, pattern, &over_limit, &binary)) return std::nullopt;
  const auto over = parse_count(over_limit), nul = parse_count(binary);
  if (!over || !nul) return std::nullopt;
  return SkippedOnPurpose{.binary = *nul, .over_limit = *over};
}

void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected, std::string_view output,
                                const SkippedOnPurpose& skipped) {
  warn_on_coverage_shortfall(slug, expected, parse_indexed_file_count(output), skipped);
}

void warn_on_coverage_shortfall(const std::string& slug, std::int64_t expected,
                                std::optional<std::int64_t> indexed, const SkippedOnPurpose& skipped) {
  if (!indexed || *indexed + skipped.binary + skipped.over_limit >= expected) return;
  const std::int64_t shortfall = expected - *indexed - skipped.binary - skipped.over_limit;
  const std::int64_t uncommitted = std::min(shortfall, skipped.uncommitted);
  std::string missing;
  if (shortfall > uncommitted) missing = std::to_string(shortfall - uncommitted) + " left out for no known reason";
  if (uncommitted > 0) {
    missing += (missing.empty() ? "" : " and ") + std::to_string(uncommitted) +
               " staged but not committed, which text search finds once committed";
  }
  common::warn(slug + " indexed " + std::to_string(*indexed) + " of " + std::to_string(expected) +
               " git-tracked files — " + missing + " (besides " + std::to_string(skipped.binary) + " binary and " +
               std::to_string(skipped.over_limit) +
               " over 2 MiB, skipped on purpose); searchCode results will be incomplete.");
}

std::vector<std::filesystem::path> sweep_zoekt_tmp_orphans(const std::string& slug,
                                                           const std::optional<std::filesystem::path>& root) {
  const std::filesystem::path zoekt_dir = configuration::zoekt_dir(root);
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(zoekt_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (configuration::is_zoekt_temp_shard_name(slug, it->path().filename().string()))
      candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::filesystem::path> deleted;
  for (const auto& path : candidates) {
    // unlink() refuses a directory; a file already gone is skipped too.
    if (::unlink(path.c_str()) == 0) deleted.push_back(path);
  }
  return deleted;
}

ShardBuild build_zoekt_shards_quietly(const std::filesystem::path& repo_path, const std::string& slug,
                                      const std::optional<std::filesystem::path>& root,
                                      const std::optional<std::string>& head,
                                      std::function<void()>* record_later) {
  const std::filesystem::path zoekt_dir = configuration::zoekt_dir(root);
  common::make_dirs(zoekt_dir);
  const std::filesystem::path record = inputs_record_path(slug, root);
  if (head) {
    if (const std::optional<std::string> inputs = indexer_inputs(repo_path, zoekt_dir)) {
      if (std::optional<ShardBuild> recorded = recorded_build(record, *inputs, zoekt_dir, slug, *head)) {
        sweep_zoekt_tmp_orphans(slug, root);
        return *recorded;
      }
    }
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
  }
  pin_unless_pinned(repo_path, slug, configuration::shard_build_cache(slug, root) / "pin");
  // Read after the pin, which may have rewritten the settings.
  const std::optional<std::string> inputs = head ? indexer_inputs(repo_path, zoekt_dir) : std::nullopt;
  const std::string indexer_stderr =
      run(zoekt_index_cmd(zoekt_dir, repo_path), StepOptions{.cwd = repo_path, .step = "zoekt-git-index"})
          .stderr_text;
  ShardBuild build{.indexed = parse_indexed_file_count(indexer_stderr),
                   .skipped = parse_skipped_report(indexer_stderr)};
  sweep_zoekt_tmp_orphans(slug, root);
  // A run that warned (a blob git could not read) may come out otherwise next time.
  if (inputs && build.indexed && indexer_stderr.find("warning:") == std::string::npos) {
    auto record_step = [record, inputs = *inputs, zoekt_dir, slug, commit = *head, build] {
      record_inputs(record, inputs, zoekt_dir, slug, commit, build);
    };
    if (record_later != nullptr) {
      *record_later = std::move(record_step);
    } else {
      record_step();
    }
  }
  return build;
}

// Git holds binary content as "i/-text", as `git ls-files --eol` tells.
SkippedOnPurpose files_added_since(const std::filesystem::path& repo_path, const std::string& head) {
  constexpr std::string_view NUL("\0", 1);
  const common::RunResult added =
      common::run_process({"git", "-C", repo_path.string(), "diff-index", "--cached", "--no-renames",
                           "--relative", "--diff-filter=A", "-z", "--name-only", head, "--"});
  if (added.returncode != 0) return {};
  std::set<std::string> paths;
  for (std::string& path : common::split(added.stdout_data, NUL)) {
    if (!path.empty()) paths.insert(std::move(path));
  }
  if (paths.empty()) return {};
  // A few paths are named to git; many are picked out of the whole listing.
  constexpr std::size_t NAMED_PATHS = 1000;
  std::vector<std::string> args = {"git", "-C", repo_path.string(), "--literal-pathspecs",
                                   "ls-files", "--eol", "-z"};
  if (paths.size() <= NAMED_PATHS) {
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  const common::RunResult eol = common::run_process(args);
  if (eol.returncode != 0) return {};
  // "i/<eol> w/<eol> attr/<attr> \t<path>"
  SkippedOnPurpose counts;
  for (const std::string& record : common::split(eol.stdout_data, NUL)) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos || !paths.contains(record.substr(tab + 1))) continue;
    ++(record.starts_with("i/-text") ? counts.binary : counts.uncommitted);
  }
  return counts;
}

bool shard_inputs_recorded_short(const std::string& slug, const std::optional<std::filesystem::path>& root,
                                 std::int64_t tracked) {
  std::string recorded;
  if (common::read_small_file(inputs_record_path(slug, root), recorded) != 0) return false;
  const std::optional<ShardBuild> build = recorded_counts(recorded);
  if (!build) return false;
  const SkippedOnPurpose skipped = build->skipped.value_or(SkippedOnPurpose{});
  const std::int64_t accounted = *build->indexed + skipped.binary + skipped.over_limit;
  return accounted < tracked;
}

std::filesystem::path kept_coverage_counts(const std::string& slug, const std::optional<std::filesystem::path>& root) {
  return configuration::shard_build_cache(slug, root) / "coverage";
}

SkippedOnPurpose count_skipped_on_purpose(const std::filesystem::path& repo_path, const std::string& slug,
                                          const std::optional<std::filesystem::path>& root,
                                          const std::optional<std::string>& head, std::int64_t tracked,
                                          const ShardBuild& build, std::future<SkippedOnPurpose>* added) {
  if (!build.indexed || *build.indexed >= tracked) return {};
  if (build.skipped) {
    // The indexer told what it left out of HEAD; the files the index holds
    // beyond HEAD are binary (as git judges them) or not committed yet,
    // unless HEAD's own counts reach `tracked` already, which leaves no
    // shortfall for them to explain.
    SkippedOnPurpose skipped = *build.skipped;
    if (*build.indexed + skipped.binary + skipped.over_limit >= tracked) return skipped;
    const SkippedOnPurpose beyond =
        added && added->valid() ? added->get() : files_added_since(repo_path, head.value_or("HEAD"));
    skipped.binary += beyond.binary;
    skipped.uncommitted += beyond.uncommitted;
    return skipped;
  }
  // The counts are kept with their key: counting them reads every tracked file.
  const std::filesystem::path record = kept_coverage_counts(slug, root);
  const std::optional<std::string> key = head ? coverage_key(repo_path, *head) : std::nullopt;
  if (const auto recorded = key ? recorded_skipped(record, *key) : std::nullopt) return *recorded;
  const SkippedOnPurpose skipped = skipped_on_purpose(repo_path, ZOEKT_FILE_LIMIT);
  // An index replaced while it was read leaves its counts unrecorded.
  if (key && coverage_key(repo_path, *head) == key) record_skipped(record, *key, skipped);
  return skipped;
}

void check_shard_coverage(const std::filesystem::path& repo_path, const std::string& slug,
                          const std::optional<std::filesystem::path>& root,
                          const std::optional<std::string>& head, std::int64_t tracked,
                          const ShardBuild& build) {
  warn_on_coverage_shortfall(slug, tracked, build.indexed,
                             count_skipped_on_purpose(repo_path, slug, root, head, tracked, build));
}

std::int64_t build_zoekt_shards(const std::filesystem::path& repo_path, const std::string& slug,
                                const std::optional<std::filesystem::path>& root) {
  const ShardBuild build = build_zoekt_shards_quietly(repo_path, slug, root);
  const std::int64_t tracked = tracked_blob_count(repo_path);
  check_shard_coverage(repo_path, slug, root, std::nullopt, tracked, build);
  return tracked;
}

}  // namespace detail
}  // namespace trevik::tamberlo
