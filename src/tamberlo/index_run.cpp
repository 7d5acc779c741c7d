#include "tamberlo/index_run.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/interrupt.hpp"
#include "common/orphans.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/graph.hpp"
#include "interfaces/registry.hpp"
#include "jobs/build_lock.hpp"
#include "orvello/build.hpp"
#include "orvello/capture.hpp"
#include "orvello/finalize.hpp"
#include "orvello/probes.hpp"
#include "syntax/parser_pool.hpp"
#include "tamberlo/errors.hpp"
#include "tamberlo/publish.hpp"
#include "tamberlo/run_outcome.hpp"
#include "tamberlo/semantic_stage.hpp"
#include "tamberlo/choices.hpp"
#include "tamberlo/failure_recording.hpp"
#include "tamberlo/git_queries.hpp"
#include "tamberlo/language_detection.hpp"
#include "tamberlo/ownership.hpp"
#include "tamberlo/scip_stage.hpp"
#include "tamberlo/zoekt_stage.hpp"

extern char** environ;

namespace trevik::tamberlo {

namespace fs = std::filesystem;

namespace detail {
namespace {

constexpr std::string_view SCRATCH_PREFIX = "trevik-index-";

// The run's private scratch directory, removed with its content when the
// object goes (on every error path). remove() is the explicit removal after
// publication, whose failure is only a warning.
class ScratchDir {
 public:
  // Named after this process, so that a later run sweeps it if this one is
  // killed outright.
  ScratchDir() : path_(common::make_owned_scratch_dir(SCRATCH_PREFIX)) {}
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

  void remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec)
      common::warn("could not remove the scratch directory " + common::repr(path_.string()) + ": " +
                   common::errno_message(ec.value(), path_.string()));
    path_.clear();
  }

 private:
  fs::path path_;
};

// Reports a stage's duration to the measurement hook, when there is one.
class StageClock {
 public:
  explicit StageClock(const IndexOptions& options) : options_(options) {}
  // Tells the progress hook that the stage `label` starts.
  void starts(std::string_view label) const {
    if (options_.on_progress) options_.on_progress(label, 0, 0);
  }
  void done(std::string_view stage) {
    const auto now = std::chrono::steady_clock::now();
    if (options_.on_stage) options_.on_stage(stage, now - last_);
    last_ = now;
  }

 private:
  const IndexOptions& options_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// What the stages inside the scratch scope hand to the record step.
struct StageResults {
  RunResults run;
  std::int64_t tracked = 0;
  bool semantic_ok = false;
};

// The SCIP attempt, taking the output kept by an earlier run of the same
// tree, sources, indexer and options when there is one.
ScipAttempt scip_stage(const fs::path& repo_path, const std::string& language,
                       const std::optional<std::string>& scheme, const std::string& slug,
                       const std::optional<fs::path>& root, const std::string& sha,
                       const orvello::SourceManifest& manifest, const fs::path& scratch) {
  const std::optional<std::string> tree = git_tree_of(repo_path, sha);
  if (!tree) return attempt_scip(repo_path, language, scheme, slug, scratch);
  const ScipReuse reuse{.dir = configuration::scip_output_cache(slug, root),
                        .tree = *tree,
                        .source_hash = manifest.source_hash};
  return attempt_scip(repo_path, language, scheme, slug, scratch, &reuse);
}

// The shard stage, started on a thread of its own as soon as the run has its
// scratch directory: it reads the committed HEAD tree through git, never the
// capture, so it needs nothing of the stages before it. The same thread then
// takes the count of the files skipped on purpose when the indexer fell
// short of the `tracked` index entries (git reads every tracked file for
// that), so the count overlaps the syntax build too. When an earlier run
// kept such counts, the indexer most likely falls short again: the count
// then starts beside the indexer on a thread of its own; a count the indexer
// does not need (it did not fall short, or it told its own counts) is
// dropped, with its error, and so are the kept counts, so that the next run
// counts only when it must. A build whose record tells of fewer files than
// `tracked` most likely falls short again: the files added to the index
// since HEAD (binary or not committed yet), which the counts the indexer
// tells are taken with, are
// then counted through git beside the pin and the indexer rather than after
// them, and dropped (with their error) when the counts do not need them. A
// build with no record (a slug's first run) counts them only once the
// indexer fell short: the indexer then mostly accounts for every file, and
// the count's git process would only take a core from the syntax build,
// which a first run waits for longer than for the shard stage.
// The stage's outcome is taken at its place in the run's order: the coverage warning is printed there and
// the error raised there (the indexer's before the count's), so an error of
// an earlier stage wins and a run that fails earlier prints nothing of the
// shard stage. The record of the indexer's inputs is written after the
// outcome is handed over, beside the later stages. Destruction waits for
// both threads.
class ShardStage {
 public:
  ShardStage(const fs::path& repo_path, const std::string& slug, const std::optional<fs::path>& root,
             const std::string& head, std::int64_t tracked)
      : slug_(slug), root_(root), tracked_(tracked) {
    std::error_code ec;
    if (fs::exists(kept_coverage_counts(slug, root), ec)) {
      count_ahead_ = std::async(std::launch::async, [repo_path, slug, root, head, tracked] {
        return count_skipped_on_purpose(repo_path, slug, root, head, tracked, ShardBuild{.indexed = 0});
      });
    }
    if (shard_inputs_recorded_short(slug, root, tracked)) {
      added_ahead_ = std::async(std::launch::async, [repo_path, head] { return files_added_since(repo_path, head); });
    }
    build_ = std::async(std::launch::async, [this, repo_path, slug, root, head, tracked] {
      std::function<void()> record;
      try {
        Outcome outcome;
        outcome.build = build_zoekt_shards_quietly(repo_path, slug, root, head, &record);
        // An indexer that told its own counts needs no count through git.
        const bool ahead_needed = count_ahead_.valid() && !outcome.build.skipped && outcome.build.indexed &&
                                  *outcome.build.indexed < tracked;
        outcome.skipped = ahead_needed ? count_ahead_.get()
                                       : count_skipped_on_purpose(repo_path, slug, root, head, tracked,
                                                                  outcome.build, &added_ahead_);
        outcome_.set_value(std::move(outcome));
      } catch (...) {
        outcome_.set_exception(std::current_exception());
        return;
      }
      if (record) record();
    });
  }
  ~ShardStage() {
    settle();
    if (count_ahead_.valid()) {
      std::error_code ignored;
      fs::remove(kept_coverage_counts(slug_, root_), ignored);
    }
  }
  ShardStage(const ShardStage&) = delete;
  ShardStage& operator=(const ShardStage&) = delete;

  // Waits for every thread of the stage, a count the indexer did not need
  // included: until then one of them may start a git process, whose
  // temporary folder lies in the run's scratch folder.
  void settle() {
    if (build_.valid()) build_.wait();
    if (added_ahead_.valid()) added_ahead_.wait();
    if (count_ahead_.valid()) count_ahead_.wait();
  }

  // Warns of a coverage shortfall once the stage is done; raises its error.
  void finish() {
    const Outcome outcome = outcome_.get_future().get();
    warn_on_coverage_shortfall(slug_, tracked_, outcome.build.indexed, outcome.skipped);
  }

 private:
  struct Outcome {
    ShardBuild build;
    SkippedOnPurpose skipped;
  };

  const std::string slug_;
  const std::optional<fs::path> root_;
  const std::int64_t tracked_;
  // Taken by the build's thread only.
  std::future<SkippedOnPurpose> count_ahead_;
  std::future<SkippedOnPurpose> added_ahead_;
  // The outcome is handed over as soon as it is known; the thread then
  // records the indexer's inputs, which the next run reads.
  std::promise<Outcome> outcome_;
  std::future<void> build_;
};

// `read` of the published snapshot file `file`, through a read-only
// connection of its own, on a thread of its own; `unreadable` when the file
// cannot be opened or read.
template <class T, class Read>
std::future<T> read_snapshot_file_async(const fs::path& file, Read read, T unreadable) {
  return std::async(std::launch::async, [file, read, unreadable = std::move(unreadable)]() -> T {
    try {
      common::Database db = common::Database::open_uri(common::sqlite_uri(file, "mode=ro"));
      return read(db);
    } catch (const common::SqliteError&) {
      return unreadable;
    }
  });
}

// SQLite's quick check of the previous snapshot's database file, run on a
// thread of its own from before the capture, so that the syntax build's
// whole-file copy of it needs no check of its own after the capture. The
// file is found without a word (the build's own opening of it warns); a
// file that cannot be opened or read fails the check, and the build then
// checks its copy as it would have. A file still as the run that published
// it left it (its recorded stat holds) passes without being read. Destruction
// waits for the check.
class PreviousSnapshotCheck {
 public:
  PreviousSnapshotCheck(const std::string& slug, const std::optional<fs::path>& root)
      : file_(pointed_snapshot(slug, root).file) {
    if (!file_) return;
    vouched_ = published_stat_holds(slug, root, *file_);
    if (vouched_) return;
    passed_ = read_snapshot_file_async(
        *file_, [](common::Database& db) { return orvello::passes_quick_check(db); }, false);
  }
  ~PreviousSnapshotCheck() {
    if (passed_.valid()) passed_.wait();
  }
  PreviousSnapshotCheck(const PreviousSnapshotCheck&) = delete;
  PreviousSnapshotCheck& operator=(const PreviousSnapshotCheck&) = delete;

  // True when `previous` reads the file checked and that file passed.
  bool passed(common::Database& previous) { return passed(fs::path(common::main_database_path(previous))); }
  // True when `path` is the file checked and that file passed. Not to be
  // called from two threads at once.
  bool passed(const fs::path& path) {
    std::error_code ec;
    if (!file_ || !fs::equivalent(path, *file_, ec) || ec) return false;
    if (vouched_) return true;
    if (!result_) result_ = passed_.valid() && passed_.get();
    return *result_;
  }

 private:
  const std::optional<fs::path> file_;
  bool vouched_ = false;
  std::future<bool> passed_;
  std::optional<bool> result_;  // passed_'s answer once taken
};

// The previous snapshot's rows as an incremental syntax build reads them
// (orvello::read_previous_rows), read on a thread of its own, through a
// connection of its own, from before the capture, so that the build finds
// them read. A file that cannot be opened or read gives none: the build
// then reads it itself, and warns at its place. Destruction waits for the
// read.
class PreviousRowsAhead {
 public:
  // With `copy_to`, a snapshot holding the syntax tables alone is copied
  // there as its rows are read (see orvello::read_previous_rows).
  PreviousRowsAhead(const std::string& slug, const std::optional<fs::path>& root,
                    const std::optional<fs::path>& copy_to = std::nullopt) {
    const std::optional<fs::path> file = pointed_snapshot(slug, root).file;
    if (!file) return;
    rows_ = read_snapshot_file_async<std::shared_ptr<const orvello::PreviousRows>>(
        *file, [copy_to](common::Database& db) { return orvello::read_previous_rows(db, copy_to); }, nullptr);
  }
  ~PreviousRowsAhead() {
    if (rows_.valid()) rows_.wait();
  }
  PreviousRowsAhead(const PreviousRowsAhead&) = delete;
  PreviousRowsAhead& operator=(const PreviousRowsAhead&) = delete;

  // The rows once read, or none; to be taken once.
  std::shared_ptr<const orvello::PreviousRows> take() { return rows_.valid() ? rows_.get() : nullptr; }

 private:
  std::future<std::shared_ptr<const orvello::PreviousRows>> rows_;
};

std::set<std::string> semantic_parse_paths(const interfaces::SemanticWork& work) {
  interfaces::SemanticIndex* index = interfaces::semantic_index();
  return index ? index->parse_paths(work) : std::set<std::string>{};
}

// What the setup step settles before any work: HEAD, the resolved choices and
// what the SCIP stage will do.
struct RunPlan {
  std::string sha;
  // The index as setup listed it: the survey, the capture and the shard
  // stage's count read this one listing, and validation too while the index
  // keeps `index_checksum`.
  std::vector<orvello::IndexEntry> index;
  std::optional<std::string> index_checksum;
  std::optional<std::string> language_override;
  std::string language = registry::UNKNOWN_LANGUAGE;
  std::string main_language = registry::UNKNOWN_LANGUAGE;
  std::optional<std::string> scheme;
  std::vector<std::string> semantic_include;
  bool scip_enabled = true;
  std::optional<registry::RegisteredRepo> existing;
  bool suppressed = false;
  bool scip_supported = false;
  bool attempt_wanted = false;
  // The override in force when the repository tracks no file of its language.
  std::optional<std::string> override_without_files;
};

// The persisted choices the run's explicit ones override, written with every
// registry record of the run.
registry::UpsertOptions recorded_choices(const RunPlan& plan) {
  return {.scheme_override = plan.scheme,
          .semantic_include = plan.semantic_include,
          .language_override = plan.language_override,
          .scip_enabled = plan.scip_enabled};
}

// What names one state of the index file for its listing: the repository,
// the file's checksum and stat (the same before and after the checksum was
// read) and git's environment; none when the file cannot tell (see
// orvello::index_checksum). `checksum` is set to the checksum either way.
std::optional<std::string> index_listing_key(const fs::path& repo_path, std::optional<std::string>& checksum) {
  const fs::path index = repo_path / ".git" / "index";
  struct stat before {}, after {};
  const bool stat_before = ::lstat(index.c_str(), &before) == 0;
  checksum = orvello::index_checksum(repo_path);
  if (!stat_before || !checksum || ::lstat(index.c_str(), &after) != 0 ||
      common::file_stat_of(before) != common::file_stat_of(after))
    return std::nullopt;
  std::string key = repo_path.string();
  key.push_back('\0');
  key += *checksum;
  key += common::file_stat_text(common::file_stat_of(before));
  key.push_back('\0');
  std::vector<std::string_view> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).starts_with("GIT_")) variables.emplace_back(*variable);
  }
  std::sort(variables.begin(), variables.end());
  for (const std::string_view variable : variables) {
    key += variable;
    key.push_back('\0');
  }
  return "trevik index listing 1\n" + common::sha256_hex(key) + "\n";
}

// Kept listings are read whole; a larger one is listed again.
constexpr std::size_t KEPT_LISTING_MAX_BYTES = 64 << 20;

// The index as `git ls-files` lists it, asked for as the run starts: the
// listing runs while HEAD is read and the registry opened, and its answer
// or error is taken where setup needs it. The listing git gave for the
// index file as it is now (its key, index_listing_key, the same) is kept in
// `kept` and stands for git's: the index's content decides the listing.
// Else an index file that read_index_without_git reads stands for git's
// listing too (a commit or an added file rewrites the index, and git's
// process would be the longest step before the shard stage starts), read on
// the listing's thread and taken only after HEAD's check, which vouches for
// the rest. Otherwise git lists it: a listing is kept (without waiting for
// the disk) only when the index was the same before and after git listed
// it; it is written after the listing is handed over, so that setup does
// not wait for the file.
class IndexListing {
 public:
  IndexListing(const fs::path& repo_path, const fs::path& kept) {
    const std::optional<std::string> key = index_listing_key(repo_path, checksum_before);
    std::string bytes;
    if (key && common::read_small_file(kept, bytes, KEPT_LISTING_MAX_BYTES) == 0 && bytes.starts_with(*key)) {
      kept_ = orvello::parse_index_listing(std::string_view(bytes).substr(key->size()));
      return;
    }
    std::promise<Listed> listed;
    listed_ = listed.get_future();
    keeping_ = std::async(std::launch::async, [repo_path, kept, key, listed = std::move(listed)]() mutable {
      std::string listing;
      bool keep = false;
      try {
        if (std::optional<orvello::IndexFile> read = read_index_without_git(repo_path)) {
          listed.set_value({std::move(read->entries), std::move(read->checksum)});
          return;
        }
        listing = git_index_listing(repo_path);
        std::optional<std::string> checksum;
        keep = key && index_listing_key(repo_path, checksum) == key;
        listed.set_value({orvello::parse_index_listing(listing), std::nullopt});
      } catch (...) {
        listed.set_exception(std::current_exception());
        return;
      }
      if (!keep) return;
      try {
        common::make_parent_dirs(kept);
        common::replace_file_bytes(kept, *key + listing, {.mode = 0600, .durable = false});
      } catch (const common::OSError&) {
        // The next run lists the index through git.
      }
    });
  }
  IndexListing(const IndexListing&) = delete;
  IndexListing& operator=(const IndexListing&) = delete;

  // The entries; raises the listing's error. An index file read without git
  // sets checksum_before to the checksum of the file read.
  std::vector<orvello::IndexEntry> take() {
    if (kept_) return std::move(*kept_);
    Listed listed = listed_.get();
    if (listed.checksum) checksum_before = std::move(listed.checksum);
    return std::move(listed.entries);
  }

  // The index's checksum before the listing started.
  std::optional<std::string> checksum_before;

 private:
  struct Listed {
    std::vector<orvello::IndexEntry> entries;
    std::optional<std::string> checksum;  // of the index file read without git
  };
  std::optional<std::vector<orvello::IndexEntry>> kept_;
  std::future<Listed> listed_;
  std::future<void> keeping_;  // lists, then keeps the listing; destruction waits for it
};

// A registry being made by the process <pid> is named "<stem><pid>" beside
// the registry's file.
constexpr std::string_view PREPARED_REGISTRY_STEM = ".registry.db.new-";

fs::path prepared_registry_path(const fs::path& registry) {
  return registry.parent_path() / (std::string(PREPARED_REGISTRY_STEM) + std::to_string(::getpid()));
}

// The registry, opened on a thread of its own while the run takes its lock
// and reads HEAD when its file is there already: take() hands it over, or
// raises the error opening it raised, at its place after HEAD's check, so
// that HEAD's error wins and the connection goes unused when that check
// fails. A registry still to be
// created is made meanwhile under a name of this process's own
// (registry::create_registry_file), without the waits for the disk of each
// step of its creation, and take() moves it into place once HEAD passed: a
// run that fails that check leaves no registry file behind. When that
// preparation fails, take() creates the registry as the open always did,
// which raises that open's own error.
class RegistryOpening {
 public:
  explicit RegistryOpening(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    if (fs::exists(path_, ec)) {
      opened_ = std::async(std::launch::async, [path = path_] { return registry::Registry(path); });
      return;
    }
    prepared_path_ = prepared_registry_path(path_);
    prepared_ = std::async(std::launch::async, [prepared = prepared_path_] {
      try {
        registry::create_registry_file(prepared);
        return true;
      } catch (const std::exception&) {
        remove_prepared(prepared);
        return false;
      }
    });
  }
  ~RegistryOpening() {
    if (prepared_.valid() && prepared_.get()) remove_prepared(prepared_path_);
  }
  RegistryOpening(const RegistryOpening&) = delete;
  RegistryOpening& operator=(const RegistryOpening&) = delete;

  registry::Registry take() {
    if (opened_.valid()) return opened_.get();
    if (prepared_.valid() && prepared_.get()) {
      try {
        registry::install_registry_file(prepared_path_, path_);
      } catch (const common::OSError&) {
        // The open below creates it, or raises why it cannot.
      }
    }
    return registry::Registry(path_);
  }

 private:
  static void remove_prepared(const fs::path& prepared) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((prepared.string() + suffix).c_str());
  }

  const fs::path path_;
  fs::path prepared_path_;
  std::future<registry::Registry> opened_;  // destruction waits for it
  std::future<bool> prepared_;              // true: a file waits at prepared_path_
};

// The index as the listing gave it, into `plan` (with its checksum when
// the index kept it through the listing); raises the listing's error.
void take_index(IndexListing& listing, const fs::path& repo_path, RunPlan& plan) {
  const std::optional<std::string>& index_before = listing.checksum_before;
  plan.index = listing.take();
  if (index_before && orvello::index_checksum(repo_path) == index_before) plan.index_checksum = index_before;
}

// The capture of the sources, started on a thread of its own as soon as
// HEAD passed its check and the index was listed, while setup opens,
// checks and writes the registry, from the stat cache as `stat_cache` read
// it; the published snapshot's check and rows are read ahead from then on
// as well, and the copy of that snapshot that an incremental build starts
// from is made as its rows are read. The capture reads the work tree and
// writes only into the run's scratch folder, made for it from the run's
// start (`scratch`, taken here), so nothing
// of it shows before its place in the run: its warnings are held and
// written there, and its error raised there (take_manifest), so that an
// error of setup wins and a run whose setup fails prints nothing of it;
// and it records its stat cache only once setup has passed
// (setup_passed), so a failed setup leaves the cache as it was. An error
// making the scratch folder is raised where the stages take its path.
// Destruction stops a capture whose setup failed at the file it reached,
// waits for it, then removes the scratch folder unless the stages took it.
class CaptureAhead {
 public:
  CaptureAhead(const fs::path& repo_path, const std::string& slug, const std::optional<fs::path>& root,
               const RunPlan& plan, std::shared_future<std::shared_ptr<orvello::StatCacheRead>> stat_cache,
               std::future<std::unique_ptr<ScratchDir>>& scratch)
      : options_{.stat_cache = configuration::capture_stat_cache(slug, root),
                 .trusted_in_place = true,
                 .index = &plan.index,
                 .index_checksum = plan.index_checksum,
                 .warnings = &warnings_,
                 .stat_cache_read = [stat_cache] { return stat_cache.get(); },
                 .may_record = [passed = setup_.get_future().share()] { return passed.get(); },
                 .abandoned = &abandoned_},
        scratch_(taken_scratch(scratch, scratch_error_)),
        previous_check_(slug, root),
        // An incremental build starts from a copy of the published file,
        // made as its rows are read, beside the build's database.
        previous_rows_(slug, root,
                       scratch_ ? std::optional(scratch_->path() / PREVIOUS_COPY_NAME) : std::nullopt) {
    if (!scratch_) return;
    manifest_ = std::async(std::launch::async, [this, repo_path] {
      return orvello::capture_sources(repo_path, scratch_->path(), options_);
    });
  }
  ~CaptureAhead() {
    if (!settled_) {
      // Setup failed: the capture stops at the file it reached.
      abandoned_.store(true, std::memory_order_relaxed);
      setup_.set_value(false);
    }
    if (manifest_.valid()) manifest_.wait();
  }
  CaptureAhead(const CaptureAhead&) = delete;
  CaptureAhead& operator=(const CaptureAhead&) = delete;

  // Lets the capture record its stat cache.
  void setup_passed() {
    settled_ = true;
    setup_.set_value(true);
  }
  // The scratch folder's path; raises the error making it raised.
  const fs::path& scratch_path() const {
    if (scratch_error_) std::rethrow_exception(scratch_error_);
    return scratch_->path();
  }
  // The capture's manifest, once its held warnings are written; raises its
  // error. To be taken once.
  orvello::SourceManifest take_manifest() {
    manifest_.wait();
    for (const std::string& warning : warnings_) common::warn(warning);
    return manifest_.get();
  }
  // The scratch folder, from the stages' taking on theirs to remove.
  std::unique_ptr<ScratchDir> take_scratch() { return std::move(scratch_); }
  const orvello::CaptureOptions& options() const { return options_; }
  PreviousSnapshotCheck& previous_check() { return previous_check_; }
  PreviousRowsAhead& previous_rows() { return previous_rows_; }

 private:
  // The scratch folder `made`, or none with `error` set to the error
  // making it raised.
  static std::unique_ptr<ScratchDir> taken_scratch(std::future<std::unique_ptr<ScratchDir>>& made,
                                                   std::exception_ptr& error) {
    try {
      return made.get();
    } catch (...) {
      error = std::current_exception();
      return nullptr;
    }
  }

  static constexpr std::string_view PREVIOUS_COPY_NAME = "previous.db";

  std::promise<bool> setup_;  // whether setup passed
  bool settled_ = false;
  std::atomic<bool> abandoned_ = false;  // set when setup failed
  std::vector<std::string> warnings_;  // written by the capture's thread until it ends
  const orvello::CaptureOptions options_;
  std::exception_ptr scratch_error_;
  std::unique_ptr<ScratchDir> scratch_;
  PreviousSnapshotCheck previous_check_;
  PreviousRowsAhead previous_rows_;
  std::future<orvello::SourceManifest> manifest_;
};

// Setup, step 1: the languages, the persisted choices and the suppression
// rule. A failure is recorded (best effort) and raised with its own type.
void resolve_choices(registry::Registry& registry, const fs::path& repo_path, const std::string& slug,
                     const IndexOptions& options, const std::exception_ptr& listing_error, RunPlan& plan) {
  bool language_resolved = false;
  try {
    plan.language_override = resolve_language(registry, slug, options.language);
    // The index was taken before the registry was (see take_index).
    if (listing_error) std::rethrow_exception(listing_error);
    const LanguageSurvey survey = survey_languages(plan.index);
    plan.main_language = survey.main_language;
    if (plan.language_override) {
      validate_language_override(slug, *plan.language_override);
      plan.language = *plan.language_override;
      if (scip_language_files(plan.index, plan.language) == 0) plan.override_without_files = plan.language;
    } else {
      plan.language = survey.scip_language.value_or(registry::UNKNOWN_LANGUAGE);
    }
    language_resolved = true;
    plan.scheme = resolve_scheme(registry, slug, options.scheme);
    plan.semantic_include = resolve_semantic_include(registry, slug, options.semantic_include);
    plan.scip_enabled = resolve_scip_enabled(registry, slug, options.scip);
    plan.existing = registry.get(slug);
    plan.suppressed = scip_suppressed(plan.existing, {.watch = options.watch,
                                                      .scip_enabled = plan.scip_enabled,
                                                      .explicit_scip = options.scip,
                                                      .language = options.language,
                                                      .scheme = options.scheme,
                                                      .head = plan.sha});
  } catch (const std::exception& error) {
    record_failure_best_effort(registry, slug, repo_path,
                               language_resolved ? plan.language : std::string(registry::UNKNOWN_LANGUAGE),
                               failure_summary(error), error.what());
    registry.close();
    throw;
  }
  plan.scip_supported = INDEXER_BY_LANGUAGE.count(plan.language) > 0;
  plan.attempt_wanted = plan.scip_enabled && plan.scip_supported && !plan.suppressed;
}

// Setup, step 2: the row says "indexing" (with the surveyed main language,
// in the same transaction); the commit of the snapshot still served stays
// recorded while the run goes.
//
// The mark is committed without waiting for the disk. A killed process
// leaves it behind as any commit (the system holds it). A power loss may
// take it back, leaving the row as it was before the run; never more than
// that, as whatever the run writes to the registry later waits for the
// disk (the package graph, the end or failure record, and the checkpoint
// as the registry closes after an interrupt), and the WAL syncs the mark
// with it:
// - until the pointer flips, the row (before the run, or the mark) names
//   the commit of the snapshot still served, which stays on disk and valid:
//   the new one is built in the scratch folder;
// - publication syncs the new snapshot, its metadata file and the pointer
//   before the flip and the folder after it, all before the end record; a
//   power loss between the flip and the end record leaves the row before
//   the run or the mark, both naming the commit of the previous snapshot,
//   which is still on disk (as a power loss there always did);
// - the end record (or the failure record) waits for the disk, and carries
//   the mark with it, before the superseded snapshots are removed: the row
//   never names a snapshot that is gone or not yet durable.
void record_run_start(registry::Registry& registry, const fs::path& repo_path, const std::string& slug,
                      const RunPlan& plan) {
  registry::UpsertOptions record = recorded_choices(plan);
  record.main_language = plan.main_language;
  record.wait_for_disk = false;
  registry.upsert(slug, repo_path.string(), plan.language,
                  plan.existing ? plan.existing->commit_sha : std::nullopt, registry::INDEXING_STATUS, record);
}

// The results the stages start from: what setup knows of the SCIP stage and
// of the row as it was.
StageResults initial_results(const RunPlan& plan) {
  StageResults results;
  results.run.suppressed = plan.suppressed;
  results.run.scip_enabled = plan.scip_enabled;
  results.run.scip_supported = plan.scip_supported;
  results.run.override_without_files = plan.override_without_files;
  if (plan.existing) {
    results.run.had_row = true;
    results.run.stored_scip_state = plan.existing->scip_state;
    results.run.stored_failure_reason = plan.existing->scip_failure_reason;
  }
  return results;
}

// The run's semantic parts: the parser pool the syntax build and the semantic
// stage share, the chunks collected while parsing, the stage's work (none
// when the stage does not run), its encoding in progress, and its source
// files being listed while the capture runs. Destruction waits for the
// listing and the encoding first, and drops what they made.
struct SemanticParts {
  syntax::ParserPool pool;
  interfaces::PreparedChunks prepared_chunks;
  SemanticCollector collector{pool, prepared_chunks};
  std::unique_ptr<interfaces::SemanticWork> work;
  // What the encoding thread gives: the collector's error when chunking
  // failed, else the encoded stage.
  struct Encoded {
    std::exception_ptr chunking_error;
    EncodedStage stage;
  };
  std::future<Encoded> encoding;
  std::future<std::shared_ptr<const interfaces::SourceListing>> listing;
};

// The published snapshot an incremental build starts from, opened (its
// schema read) while the sources are captured, with the warning its opening
// gave, which build_syntax writes at its place.
struct OpenedPrevious {
  std::optional<common::Database> db;
  std::string warning;
};

// The syntax build into `syntax_db`, reusing the rows of unchanged files of
// the `opened` previous snapshot and collecting the semantic stage's chunks
// as files are parsed; returns the previous snapshot's path when one could
// be read.
// When the SCIP stage is to run (its output most often taken from the one
// that finished the previous snapshot), a previous SCIP snapshot holding
// every row the build would write stands for the syntax database:
// `rows_in_previous` is then set and `syntax_db` is not written.
// `syntax_counts` is set to the build's count of its rows when it knows
// them (see orvello::SyntaxBuildReport::in_scope_counts).
std::optional<fs::path> build_syntax(const fs::path& repo_path, const std::string& slug,
                                     const IndexOptions& options, const RunPlan& plan,
                                     const orvello::SourceManifest& manifest, const fs::path& syntax_db,
                                     OpenedPrevious& opened, SemanticParts& semantic,
                                     PreviousSnapshotCheck& previous_check,
                                     PreviousRowsAhead& previous_rows,
                                     const std::function<void()>& sources_read, StageClock& clock,
                                     RunResults& run, bool& rows_in_previous,
                                     std::optional<orvello::CoverageCounts>& syntax_counts) {
  const std::optional<fs::path>& root = options.root;
  if (!opened.warning.empty()) common::warn(opened.warning);
  std::optional<common::Database>& previous = opened.db;
  if (options.semantic)
    semantic.work = prepare_semantic_stage(repo_path, slug, root, plan.semantic_include, &manifest,
                                           semantic.listing.valid() ? semantic.listing.get() : nullptr);
  std::set<std::string> parse_for;
  if (semantic.work) {
    parse_for = semantic_parse_paths(*semantic.work);
    // Only files the build parses can be handed over; the collector chunks
    // the rest from source while the build goes on, and after it the files
    // it did not hand over (their rows reused, or their parse given up).
    std::set<std::string> parsed;
    for (const orvello::CapturedFile& file : manifest.files) {
      if (file.in_scope && file.language && file.source_path && parse_for.contains(file.file_path))
        parsed.insert(file.file_path);
    }
    parse_for = std::move(parsed);
    // The vector table's rows are written as the chunks come.
    semantic.collector.stream_to(*semantic.work);
    semantic.collector.chunk_from_source(*semantic.work, parse_for);
  }
  clock.starts("parsing files");
  const orvello::SyntaxBuildReport report = orvello::build_orvello(
      syntax_db, manifest,
      {.pool = semantic.pool,
       .previous = previous ? &*previous : nullptr,
       .previous_passed_check = [&] { return previous && previous_check.passed(*previous); },
       .previous_rows = [&] { return previous_rows.take(); },
       .parse_for = std::move(parse_for),
       .on_parsed = semantic.work ? orvello::OnParsed(std::ref(semantic.collector)) : orvello::OnParsed(),
       .on_file = options.on_progress ? [&](std::size_t done, std::size_t total) {
         options.on_progress("parsing files", static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
       } : orvello::OnFile(),
       // The semantic stage reads sources after the build.
       .on_sources_read = semantic.work ? nullptr : sources_read,
       .rows_may_stay_in_previous = plan.attempt_wanted,
       // Without a SCIP attempt, the build's database is the snapshot.
       .early_writeback = !plan.attempt_wanted,
       // Finalisation writes the facts row of whichever database it
       // finishes; the converter's takes the syntax tables alone.
       .facts_row_replaced_after = true});
  rows_in_previous = report.rows_in_previous;
  syntax_counts = report.in_scope_counts;
  if (semantic.work) semantic.collector.chunk_from_source(*semantic.work);
  run.syntax_gap = report.counts.failed != 0 || report.counts.partial != 0 || report.counts.skipped != 0;
  if (!previous) return std::nullopt;
  const std::string previous_path = common::main_database_path(*previous);
  return previous_path.empty() ? std::nullopt : std::optional<fs::path>(previous_path);
}

// Starts the semantic stage's encoding on a thread of its own once the
// syntax build has handed over its last tree: chunking the rest, learning
// and encoding go on while the later stages run, and only memory holds what
// they make. From here on the run's thread leaves the work, the pool and the
// prepared chunks to that thread.
void start_semantic_encoding(SemanticParts& semantic) {
  semantic.encoding = std::async(std::launch::async, [&semantic] {
    SemanticParts::Encoded encoded;
    semantic.collector.wait();
    encoded.chunking_error = semantic.collector.error();
    if (!encoded.chunking_error)
      encoded.stage =
          encode_semantic_stage(*semantic.work, std::move(semantic.prepared_chunks), semantic.pool);
    return encoded;
  });
}

// The semantic stage's write and report, at its place in the run's order;
// true when the vector table is complete.
bool finish_semantic(SemanticParts& semantic) {
  SemanticParts::Encoded encoded = semantic.encoding.get();
  if (encoded.chunking_error) {
    std::cerr << SEMANTIC_FAILED_PREFIX << common::message_of(encoded.chunking_error) << '\n' << std::flush;
    return false;
  }
  return publish_semantic_stage(*semantic.work, std::move(encoded.stage));
}

// Finalises the snapshot database (the converter's when the SCIP attempt gave
// one, with the syntax tables copied in, else the syntax build's); returns
// the database to publish. Nothing but the run's scratch files changes
// here. When the converter
// output was taken from the kept one that finished `previous_db`, and the
// syntax rows are the same, a copy of `previous_db` (beside `syntax_db`)
// with the run's own facts stands for that work: it holds what the long
// way would give. With `rows_in_previous`, the syntax rows are taken from
// `previous_db` (see build_syntax), and `syntax_db` is made from them when
// it is the database to publish.
fs::path finalise_snapshot(const std::string& slug, const std::optional<fs::path>& root,
                           const std::string& sha, const SnapshotVersion& version,
                           const orvello::SourceManifest& manifest, const fs::path& syntax_db,
                           const std::optional<fs::path>& previous_db, bool rows_in_previous,
                           const std::optional<orvello::CoverageCounts>& syntax_counts,
                           PreviousSnapshotCheck& previous_check, RunResults& run) {
  const bool converter_output = run.attempt && run.attempt->db_path;
  if (rows_in_previous && !previous_db) throw std::logic_error("the syntax rows lie in no previous snapshot");
  fs::path final_db = converter_output ? *run.attempt->db_path : syntax_db;
  const orvello::FinalizeArgs facts{
      .generation = version.generation,
      .commit_sha = sha,
      .published_at = version.published_at,
      .source_hash = manifest.source_hash,
      .scip_state = converter_output ? run.attempt->state : syntax_only_scip_state(run),
      // The syntax database as the build wrote it is the snapshot: the
      // build's count of its rows stands.
      .syntax_counts = converter_output || rows_in_previous ? std::nullopt : syntax_counts};
  bool finished = false;
  if (converter_output && run.attempt->kept_key && previous_db) {
    const fs::path copy = syntax_db.parent_path() / "finished.db";
    if (copy_finished_snapshot(configuration::scip_output_cache(slug, root), *run.attempt->kept_key,
                               *previous_db, rows_in_previous ? std::nullopt : std::optional(syntax_db),
                               copy, previous_check.passed(*previous_db))) {
      final_db = copy;
      finished = true;
    }
  }
  {
    // A syntax database the build did not write is made here.
    const bool made_here = rows_in_previous && !converter_output;
    // Opened by URI, so the previous snapshot can be attached by URI (read
    // only) whatever SQLite's own default for URI names is.
    common::Database conn = common::Database::open_uri(
        common::sqlite_uri(final_db, made_here ? "mode=rwc" : "mode=rw"),
        made_here ? common::Database::Mode::ReadWriteCreate : common::Database::Mode::ReadWrite);
    // The database is scratch until publication moves it in and syncs it:
    // a crash before that leaves nothing of it in use, so neither the disk
    // nor a journal file is waited for.
    conn.exec("PRAGMA synchronous = OFF");
    conn.exec("PRAGMA journal_mode = MEMORY");
    if (finished) {
      orvello::restamp_snapshot(conn, facts);
    } else {
      // The previous snapshot is read as published files are, read only.
      if (rows_in_previous) {
        orvello::copy_syntax_tables(common::sqlite_uri(*previous_db, "mode=ro"), conn);
      } else if (converter_output) {
        orvello::copy_syntax_tables(syntax_db, conn);
      }
      orvello::finalize_snapshot(conn, facts);
    }
    run.has_nav = converter_output && index_has_navigation_data(conn);
    // Published files are read without a journal beside them.
    conn.exec("PRAGMA journal_mode=DELETE");
    conn.close();
  }
  return final_db;
}

// The package graph's edges of the snapshot `final_db`: the converter's
// when the SCIP attempt gave its output, else none. `opening` gives the
// store, or raises the error opening it raised.
void record_package_graph(const std::string& slug, std::future<graph::GraphStore>& opening,
                          const fs::path& final_db, const RunResults& run) {
  const bool converter_output = run.attempt && run.attempt->db_path;
  {
    graph::GraphStore store = opening.get();
    if (converter_output) {
      common::Database conn = common::Database::open(final_db, common::Database::Mode::ReadOnly);
      graph::populate_graph_for_repo(store, slug, conn);
      conn.close();
    } else {
      graph::clear_graph_edges_for_repo(store, slug);
    }
    store.close();
  }
}

// The stages in the run's scratch directory, from the capture to the
// publication; `published` turns true once the snapshot is live, and
// `version` is the published one from then on; `replaced_pointer` then
// holds the pointer file the flip replaced, when there was one.
void build_and_publish(const fs::path& repo_path, const std::string& slug, const IndexOptions& options,
                       const RunPlan& plan, CaptureAhead& capture, StageClock& clock, StageResults& results,
                       SnapshotVersion& version, bool& published, std::future<void>& tail,
                       common::Fd& replaced_pointer) {
  const std::optional<fs::path>& root = options.root;
  RunResults& run = results.run;
  common::check_interrupt();
  clock.starts("capturing sources");
  const fs::path scratch_path = capture.scratch_path();
  // Each child's temporary files go with the scratch folder.
  common::ChildTempRoot child_temp(scratch_path / "tmp");
  results.tracked = count_tracked_blobs(plan.index);
  ShardStage shards(repo_path, slug, root, plan.sha, results.tracked);
  // The graph's store is opened (its tables made, in a new registry, which
  // waits for the disk) while the stages run; it is taken, or its error
  // raised, at the graph's place after finalisation.
  std::future<graph::GraphStore> graph_store = std::async(
      std::launch::async, [registry = configuration::registry_db(root)] { return graph::GraphStore(registry); });
  SemanticParts semantic;
  if (options.semantic) {
    // Git is asked about ignored files only for those its index does not hold.
    semantic.listing = std::async(std::launch::async, [&] {
      return list_semantic_sources(repo_path, plan.semantic_include, &plan.index);
    });
  }
  PreviousSnapshotCheck& previous_check = capture.previous_check();
  PreviousRowsAhead& previous_rows = capture.previous_rows();
  // Files the stat cache vouches for stay in the work tree: only the files
  // that changed are read and copied.
  const orvello::CaptureOptions& capture_options = capture.options();
  OpenedPrevious previous;
  previous.db = open_previous_snapshot(slug, root, &previous.warning);
  const orvello::SourceManifest manifest = capture.take_manifest();
  std::unique_ptr<ScratchDir> scratch = capture.take_scratch();
  clock.done("capture");
  const fs::path syntax_db = scratch_path / "syntax.db";

  // The sources are validated on a thread of their own once the last stage
  // that reads them is done with them: while the syntax build makes its
  // indexes when no SCIP indexer or semantic stage reads them after it,
  // else after the SCIP indexer while the shards are built, or after the
  // semantic stage, while the snapshot's file may still be finished. The
  // answer is taken at finalisation either way, so an error of a stage in
  // between still wins; a run that fails first waits for the thread here.
  std::future<void> validated;
  const std::function<void()> validate = [&] {
    validated = std::async(std::launch::async,
                           [&] { orvello::validate_sources(repo_path, manifest, capture_options); });
  };
  bool rows_in_previous = false;
  std::optional<orvello::CoverageCounts> syntax_counts;
  const std::optional<fs::path> previous_db = build_syntax(
      repo_path, slug, options, plan, manifest, syntax_db, previous, semantic, previous_check, previous_rows,
      plan.attempt_wanted ? std::function<void()>() : validate, clock, run, rows_in_previous, syntax_counts);
  previous.db.reset();
  if (semantic.work) start_semantic_encoding(semantic);
  clock.done("syntax build");

  common::check_interrupt();
  if (plan.attempt_wanted) {
    clock.starts("SCIP indexer " + INDEXER_BY_LANGUAGE.at(plan.language).front());
    run.attempt =
        scip_stage(repo_path, plan.language, plan.scheme, slug, root, plan.sha, manifest, scratch_path);
  }
  clock.done("scip");

  // The snapshot's file is finished in the scratch folder on a thread of
  // its own while the shards are built, the semantic stage encodes and
  // writes its table and the sources are validated, and then staged for
  // publication there: moved into the snapshot directory under its new name
  // beside its metadata file and the next pointer, all three synced, so
  // that publication itself only renames the pointer and syncs the
  // directory. Finalisation reads no source file and prints nothing, and
  // the semantic stage reads nothing it writes. Its outcome (the file, or
  // the error) is taken at finalisation's place, so that an error of the
  // shard stage or of validation still wins, and the staging's error at
  // the place of publication. Finalisation changes
  // nothing but the run's scratch files and `run.has_nav`, which nothing
  // reads meanwhile, and staging nothing a reader sees: a run that fails
  // before the flip removes what it staged (`staged` goes after the thread).
  fs::path final_db;
  StagedSnapshot staged;
  std::exception_ptr finalisation_error, staging_error;
  auto finalise_and_stage = [&] {
    try {
      final_db = finalise_snapshot(slug, root, plan.sha, version, manifest, syntax_db, previous_db,
                                   rows_in_previous, syntax_counts, previous_check, run);
    } catch (...) {
      finalisation_error = std::current_exception();
      return;
    }
    try {
      staged.stage(final_db, slug, root, plan.sha, version, manifest.source_hash);
    } catch (...) {
      staging_error = std::current_exception();
    }
  };
  // Without a semantic stage no stage after the SCIP indexer reads the
  // sources; else they are validated once it is done with them.
  if (!semantic.work && !validated.valid()) validate();
  version = new_snapshot_version(plan.sha);
  std::future<void> finalised = std::async(std::launch::async, finalise_and_stage);

  common::check_interrupt();
  clock.starts("building search shards");
  shards.finish();
  clock.done("zoekt shards");

  if (semantic.work) {
    clock.starts("semantic index");
    results.semantic_ok = finish_semantic(semantic);
  }
  clock.done("semantic");

  clock.starts("finishing the snapshot");
  // The package graph is written once the sources passed validation, whose
  // error wins over finalisation's, as if it had come first.
  if (!validated.valid()) validate();
  finalised.get();
  validated.get();
  if (finalisation_error) std::rethrow_exception(finalisation_error);
  // Nothing reads the scratch folder once the snapshot is staged: it is
  // removed on a thread of its own (its removal waits for the disk), which
  // `tail` waits for; a warning of its failure comes before the run's notice.
  std::future<void> scratch_removed;
  if (!staging_error) {
    // No child may make its temporary folder in the scratch folder while or
    // after it goes: that would fail its removal or leave it behind.
    shards.settle();
    child_temp.release();
    scratch_removed = std::async(std::launch::async, [scratch = std::move(scratch)] { scratch->remove(); });
  }
  record_package_graph(slug, graph_store, staged.db().value_or(final_db), run);
  clock.done("finalisation");

  common::check_interrupt();
  clock.starts("publishing");
  if (staging_error) std::rethrow_exception(staging_error);
  const fs::path published_db = staged.flip() / version.versioned_name;
  published = true;
  replaced_pointer = staged.take_replaced_pointer();
  // The rest goes on a thread of its own while the caller writes the
  // registry's end record: the records of the published file that the next
  // run reads, and the wait for the scratch folder's removal. `tail` waits
  // for it.
  std::optional<std::string> kept_key;
  if (run.attempt) kept_key = run.attempt->kept_key;
  tail = std::async(std::launch::async, [slug, root, published_db, kept_key, name = version.versioned_name,
                                         scratch_removed = std::move(scratch_removed)]() mutable {
    record_published_stat(slug, root, published_db);
    if (kept_key) record_published_snapshot(configuration::scip_output_cache(slug, root), *kept_key, name);
    scratch_removed.get();
  });
  clock.done("publication");
}

// The registry record of a finished run, and its one notice once `tail`
// (what is left of publication) is done; its error is raised there.
void record_outcome(registry::Registry& registry, const fs::path& repo_path, const std::string& slug,
                    const RunPlan& plan, const StageResults& results, std::future<void>& tail) {
  const RunResults& run = results.run;
  const std::string status = final_status(run);
  registry::UpsertOptions record = recorded_choices(plan);
  record.status_reason = status_reason(run, status);
  record.scip_stage = scip_stage_record(run, plan.sha);
  record.tracked_files = results.tracked;
  record.semantic_indexed = results.semantic_ok;
  registry.upsert(slug, repo_path.string(), plan.language, plan.sha, status, record);
  tail.get();
  if (auto notice = run_notice(run, slug, repo_path)) std::cerr << *notice << '\n' << std::flush;
}

// Records a run that failed after setup and raises IndexingError chained to
// the error being handled; once the snapshot is live, the reason says so.
[[noreturn]] void record_failed_run(registry::Registry& registry, const fs::path& repo_path,
                                    const std::string& slug, const RunPlan& plan, bool published,
                                    const SnapshotVersion& version, const std::exception& error) {
  const std::string text = error.what();
  const std::string reason = failure_summary(error);
  if (!published) {
    record_failure_best_effort(registry, slug, repo_path, plan.language, reason, text);
    throw IndexingError(text, std::current_exception());
  }
  const std::string note = reason + " — the navigation snapshot is already live (" + version.versioned_name +
                           "); recording its registry state failed";
  record_failure_best_effort(registry, slug, repo_path, plan.language, note, text);
  throw IndexingError(note, std::current_exception());
}

// Removes the snapshots the new one supersedes, as `prepared` listed them;
// a failure is only a warning.
void retire_old_snapshots(const std::string& slug, std::future<SnapshotRetirement>& prepared) {
  try {
    prepared.get().retire();
  } catch (const std::exception& error) {
    common::warn("retiring superseded snapshots for " + slug + " failed — " + error.what() +
                 ". The new snapshot is live and recorded; the next successful index cleans them up.");
  }
}

}  // namespace

fs::path resolve_repo_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // "/a/b/" and "/a/b/." name "/a/b".
  while (resolved.has_parent_path() && resolved != resolved.root_path() && resolved.filename().empty())
    resolved = resolved.parent_path();
  return resolved;
}

namespace {

// The run's body while the build lock is held, with the registry being
// opened (or made) by `opening`.
std::string index_with_registry(const fs::path& repo_path, const std::string& slug, const IndexOptions& options,
                                RegistryOpening& opening) {
  StageClock clock(options);

  // Setup: nothing of the run exists yet; errors keep their type.
  RunPlan plan;
  // The capture's stat cache is read from the start, while HEAD and the
  // index are read and the registry opened.
  std::shared_future<std::shared_ptr<orvello::StatCacheRead>> stat_cache =
      std::async(std::launch::async, [file = configuration::capture_stat_cache(slug, options.root)] {
        return orvello::read_stat_cache_ahead(file);
      }).share();
  // So is the run's scratch folder made, in the system's temporary folder,
  // where each new name waits for the other programs' changes there; it
  // goes with the future when no capture takes it.
  std::future<std::unique_ptr<ScratchDir>> scratch =
      std::async(std::launch::async, [] { return std::make_unique<ScratchDir>(); });
  IndexListing listing(repo_path, kept_index_listing(slug, options.root));
  plan.sha = kept_git_head(repo_path, kept_head(slug, options.root));
  // The index is taken before the registry, so that the capture starts
  // now; the listing's error is raised at its place in resolve_choices.
  std::exception_ptr listing_error;
  try {
    take_index(listing, repo_path, plan);
  } catch (...) {
    listing_error = std::current_exception();
  }
  std::optional<CaptureAhead> capture;
  if (!listing_error) capture.emplace(repo_path, slug, options.root, plan, stat_cache, scratch);
  registry::Registry registry = opening.take();
  reject_ownership_conflicts(registry, slug, repo_path);
  resolve_choices(registry, repo_path, slug, options, listing_error, plan);
  record_run_start(registry, repo_path, slug, plan);
  capture->setup_passed();
  clock.done("setup");

  // The stages, then the record; from here every failure is a failed run.
  bool published = false;
  SnapshotVersion version;
  StageResults results = initial_results(plan);
  // The retirement is made ready (its files listed and opened, the process
  // that frees their blocks forked) while the end record waits for the
  // disk; it deletes nothing before retire(), and nothing when dropped.
  std::future<SnapshotRetirement> retirement;
  try {
    std::future<void> tail;
    common::Fd replaced_pointer;
    build_and_publish(repo_path, slug, options, plan, *capture, clock, results, version, published, tail,
                      replaced_pointer);
    std::vector<common::Fd> held;
    if (replaced_pointer) held.push_back(std::move(replaced_pointer));
    retirement = std::async(std::launch::async,
                            [&slug, &root = options.root, keep = version.versioned_name,
                             held = std::move(held)]() mutable {
                              return SnapshotRetirement(slug, root, keep, std::move(held));
                            });
    record_outcome(registry, repo_path, slug, plan, results, tail);
  } catch (const std::exception& error) {
    record_failed_run(registry, repo_path, slug, plan, published, version, error);
  }

  retire_old_snapshots(slug, retirement);
  registry.close();
  clock.done("record");
  return slug;
}

}  // namespace

std::string index_repo_locked(const fs::path& repo_path, const std::string& slug,
                              const IndexOptions& options) {
  RegistryOpening opening(configuration::registry_db(options.root));
  return index_with_registry(repo_path, slug, options, opening);
}

}  // namespace detail

std::string index_repo(const fs::path& repo_path, const IndexOptions& options) {
  const fs::path resolved = detail::resolve_repo_path(repo_path);
  const std::string slug = configuration::repo_slug(
      options.slug && !options.slug->empty() ? *options.slug : resolved.filename().string());
  // The registry is opened, or a new one made, while the lock is taken and
  // what killed runs left is swept (a registry being made is named after
  // this process, which the sweep leaves).
  detail::RegistryOpening opening(configuration::registry_db(options.root));
  const jobs::BuildLock lock = jobs::build_lock(slug, {options.root});
  // What runs killed outright left behind: scratch folders, the
  // repository's temporary pointer files and registries being made, swept
  // on a thread of its own while the run goes (each is named after its
  // owner, and this process's own stay) and waited for before the lock goes.
  const std::future<void> swept = std::async(std::launch::async, [&slug, &root = options.root] {
    common::sweep_orphaned_scratch(detail::SCRATCH_PREFIX);
    common::sweep_orphaned_files(configuration::index_dir(slug, root),
                                 "." + std::string(POINTER_NAME) + ".tmp-");
    common::sweep_orphaned_files(configuration::registry_db(root).parent_path(),
                                 detail::PREPARED_REGISTRY_STEM);
  });
  return detail::index_with_registry(resolved, slug, options, opening);
}

}  // namespace trevik::tamberlo
