// The snapshot directory of a slug and how a run publishes into it.
//
// Layout (configuration::index_dir(slug, root)):
//   index-<commit>-<generation>.db          a published database, never modified
//   index-<commit>-<generation>.metadata.json  one JSON line describing it
//   current                                  the bare file name of the current database
//   .current.tmp-<pid>                       the next pointer, only while a run stages one
//   index-<commit>.db (+ .metadata.json)     legacy names of an older writer
// Readers resolve `current` and open the named file read-only, so they see the
// old or the new snapshot whole. Publication moves the finished database in
// (copies it from another file system) and writes its metadata under new
// names, fsyncs both (a run does this while its last stages finish: the
// pointer names neither yet), then replaces the pointer atomically (fsynced
// temporary pointer, rename, fsynced directory): after a crash the pointer
// names a complete database. Superseded files are deleted only by
// retire_superseded_snapshots, after the run recorded its outcome, and so
// are the staged files a killed run left.
//
// Ownership: open_previous_snapshot returns a connection the caller owns.
// Threads: every writer holds the slug's build lock; readers never lock.
// Errors: common::OSError for file-system failures, common::SqliteError from
// SQLite; configuration::InvalidValueError for a slug that breaks the rule.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/sqlite.hpp"

namespace trevik::tamberlo {

// Name of the pointer file in a snapshot directory.
inline constexpr std::string_view POINTER_NAME = "current";

// What names one published version; drawn once per run.
struct SnapshotVersion {
  std::string generation;      // 32 lowercase hex digits of a random UUID
  std::string versioned_name;  // "index-<commit>-<generation>.db"
  std::string published_at;    // ISO-8601 UTC time

  bool operator==(const SnapshotVersion&) const = default;
};

// A new generation, its versioned name for `commit_sha` and the current time.
SnapshotVersion new_snapshot_version(const std::string& commit_sha);

namespace detail {

// `db_filename` without one trailing ".db", then ".metadata.json".
std::string metadata_name(std::string_view db_filename);

// The metadata file's one line: project, repo, branch, commit_sha,
// published_at, generation, source_hash.
std::string metadata_json(const std::string& slug, const std::string& commit_sha,
                          const SnapshotVersion& version, const std::string& source_hash);

// Makes `versioned_name` current: writes it to ".current.tmp-<pid>", fsyncs,
// renames over "current" and fsyncs the directory. A failure removes the
// temporary pointer and leaves the old pointer as it was.
void publish_atomically(const std::filesystem::path& target_dir, const std::string& versioned_name);

// A snapshot made ready for its pointer flip: `final_db` moved into the
// slug's snapshot directory (created as needed) under the versioned name (a
// copy, with `final_db` left in place, when the directory lies on another
// file system), its metadata file and the temporary pointer written, and
// all three forced to stable storage. None of it is reachable through the
// pointer before flip(). Unless flipped, the object removes what it put in
// the directory (the next run's retirement and sweep remove what a killed
// run leaves there), so a run that fails after staging publishes nothing.
class StagedSnapshot {
 public:
  StagedSnapshot() = default;
  ~StagedSnapshot();
  StagedSnapshot(const StagedSnapshot&) = delete;
  StagedSnapshot& operator=(const StagedSnapshot&) = delete;

  // Stages the snapshot; at most once. Errors rank as if the three syncs
  // went one after another: the database's, the metadata file's, the
  // pointer's.
  void stage(const std::filesystem::path& final_db, const std::string& slug,
             const std::optional<std::filesystem::path>& root, const std::string& commit_sha,
             const SnapshotVersion& version, const std::string& source_hash);
  // Where the database lies once it was moved in, also when a later step of
  // stage() failed; none before.
  const std::optional<std::filesystem::path>& db() const { return db_; }
  // Renames the temporary pointer over the pointer and forces the directory
  // to stable storage; returns the snapshot directory. A failed rename
  // leaves the old pointer as it was. Only after stage() returned.
  std::filesystem::path flip();
  // The file the flip replaced as the pointer, held open so that the
  // rename frees none of its blocks (which may wait for the disk): hand it
  // to a SnapshotRetirement. An invalid descriptor when there was none.
  common::Fd take_replaced_pointer() { return std::move(replaced_pointer_); }

 private:
  std::filesystem::path target_dir_;
  common::Fd replaced_pointer_;
  std::optional<std::filesystem::path> db_;
  std::optional<std::filesystem::path> metadata_;
  std::optional<std::filesystem::path> temporary_;
  bool ready_ = false;    // stage() returned
  bool flipped_ = false;  // the pointer names the database
};

// Stages `final_db` (see StagedSnapshot) and flips the pointer; returns
// the snapshot directory. Until the flip returns, nothing a reader can see
// has changed, and a failure leaves nothing of this publication behind.
std::filesystem::path publish_snapshot(const std::filesystem::path& final_db, const std::string& slug,
                                       const std::optional<std::filesystem::path>& root,
                                       const std::string& commit_sha, const SnapshotVersion& version,
                                       const std::string& source_hash);

// Deletes every "index-*.db" of the slug except `keep`, each with its
// metadata file, in path order; returns the deleted database paths. Missing
// files are fine; any other failure raises at once (the rest stay).
std::vector<std::filesystem::path> retire_superseded_snapshots(
    const std::string& slug, const std::optional<std::filesystem::path>& root, const std::string& keep);

// retire_superseded_snapshots in two steps, so that what costs can be done
// while the run's end record waits for the disk: the constructor lists the
// files to delete and opens them (it deletes nothing and changes nothing a
// reader sees) and hands them, with `held` (files a publication replaced),
// to a process of their own (common::HeldInBackground), which frees their
// blocks once they are gone; retire() then deletes them. Dropped without
// retire(), it deletes nothing. A failure to list is raised by retire().
class SnapshotRetirement {
 public:
  SnapshotRetirement(const std::string& slug, const std::optional<std::filesystem::path>& root,
                     std::string keep, std::vector<common::Fd> held = {});
  SnapshotRetirement(SnapshotRetirement&&) noexcept = default;
  SnapshotRetirement& operator=(SnapshotRetirement&&) noexcept = default;

  // Deletes the files listed, in path order, as retire_superseded_snapshots
  // does; at most once.
  std::vector<std::filesystem::path> retire();

 private:
  std::filesystem::path dir_;
  std::string keep_;
  std::vector<std::filesystem::path> candidates_;  // sorted
  std::exception_ptr listing_error_;
  common::HeldInBackground held_;
};

// The database file the pointer names, when it names a regular file: none
// when nothing usable is published, with the "warning: " line's text (no
// prefix) when the pointer is not a bare "index-*.db" name, is not UTF-8 or
// cannot be read; nothing is printed.
struct PointedSnapshot {
  std::optional<std::filesystem::path> file;
  std::string warning;
};
PointedSnapshot pointed_snapshot(const std::string& slug, const std::optional<std::filesystem::path>& root);

// A read-only connection to the database the pointer names, or none when
// nothing usable is published: no pointer, an empty one, or a named file that
// is missing. A pointer that is not a bare "index-*.db" name, is not UTF-8 or
// cannot be read, and a database SQLite cannot read, count as absent too,
// with one "warning: " line, so a damaged snapshot never blocks the next run;
// with `held_warning`, the line's text is stored there instead, for the
// caller to write at its place.
std::optional<common::Database> open_previous_snapshot(const std::string& slug,
                                                       const std::optional<std::filesystem::path>& root,
                                                       std::string* held_warning = nullptr);

// The stat of the database a run published last, recorded beside the
// capture's stat cache once the file is in place under its versioned name:
// the file stays as SQLite wrote it for as long as its stat is the same (a
// write moves its modification and change times, a file put in its place
// has another inode). Recording is best effort and waits for no disk: a
// record that is missing, damaged or of another file only vouches for
// nothing.
void record_published_stat(const std::string& slug, const std::optional<std::filesystem::path>& root,
                           const std::filesystem::path& db);
// True when the record vouches for `db`: it names the file and the file's
// stat is the one recorded.
bool published_stat_holds(const std::string& slug, const std::optional<std::filesystem::path>& root,
                          const std::filesystem::path& db);
// Where the record is kept.
std::filesystem::path published_stat_record(const std::string& slug,
                                            const std::optional<std::filesystem::path>& root);

}  // namespace detail
}  // namespace trevik::tamberlo
