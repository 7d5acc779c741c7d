// Capture of the tracked sources into a scratch copy with a source digest, and
// the validation that the sources did not change since.
//
// The manifest is a value owned by the caller; its source paths name files in
// the caller's scratch directory. Files are read on worker threads that the
// calls start and join; the calls themselves may run on any thread.
// Errors: SourceCaptureError, SourceChangedError, common::OSError for the
// scratch directory.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "orvello/schema.hpp"

namespace trevik::orvello {

// One tracked entry as capture saw it.
struct CapturedFile {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::filesystem::path> source_path;
  bool in_scope = true;
  std::optional<std::string> reason;
  // Of a file in scope that was read (or whose stat record vouched for it):
  // its size in bytes as captured, which is the size of its source.
  std::optional<std::int64_t> size;

  bool operator==(const CapturedFile&) const = default;
};

// The result of one capture: one record per stage-0 tracked entry, in git's
// listing order, and the source digest.
struct SourceManifest {
  std::vector<CapturedFile> files;
  std::string source_hash;

  bool operator==(const SourceManifest&) const = default;
};

// One entry of the index as `git ls-files --stage -z` lists it: git's mode
// text, the stage (0; 1 to 3 for the sides of a conflict) and the path as
// bytes.
struct IndexEntry {
  std::string mode;
  int stage = 0;
  std::string path;
  bool operator==(const IndexEntry&) const = default;
};

// The entries of `git ls-files --stage -z` output, in git's order; a record
// that is not "<mode> <object> <stage>\t<path>" is left out.
std::vector<IndexEntry> parse_index_listing(std::string_view listing);

// The entries of the index file at `path` read from the file itself, in
// its order, as `git ls-files --stage -z` lists them, and the hash the file
// ends with (its index_checksum). None unless the file is one whose every
// entry this reader knows git to list as it stands: a file of format 2, 3 or
// 4 whose SHA-1 checksum holds, with files, symbolic links and submodules
// alone and no extension git must understand to read it (a split or sparse
// index); for any other the caller asks git, which lists it or says why not.
// Whether git reads this file for the work tree at all (the environment, the
// repository's settings) is the caller's to judge.
struct IndexFile {
  std::vector<IndexEntry> entries;
  std::string checksum;
};
std::optional<IndexFile> read_index_file(const std::filesystem::path& path);

// The hash git ends the index file with, which stands for its whole
// content (git replaces the file whenever it writes it); none without one:
// no index, one written without it, a work tree whose ".git" is not a
// folder, or GIT_INDEX_FILE naming another file.
std::optional<std::string> index_checksum(const std::filesystem::path& repo_path);

// A tracked eligible source changed between capture and validation.
TREVIK_DEFINE_ERROR(SourceChangedError, common::Error);
// A tracked file cannot be captured.
TREVIK_DEFINE_ERROR(SourceCaptureError, common::Error);

// A stat cache file (CaptureOptions::stat_cache) as read ahead of the
// capture that uses it, on any thread; the file must not change in between
// (the index run holds the repository's build lock).
struct StatCacheRead;
std::shared_ptr<StatCacheRead> read_stat_cache_ahead(const std::filesystem::path& path);

struct CaptureOptions {
  // A file in which a capture records, per captured file, its size,
  // modification and change times, inode and device with its content hash.
  // The next capture with the same file takes the hash of a file whose stat
  // is unchanged (and was already older than the recording capture) instead
  // of computing it, and validation takes it instead of reading the file:
  // the manifest and the digest are exactly those of a full walk. A missing
  // or damaged file is a full walk; a file that cannot be written is a
  // warning. Only one capture of a repository may use the file at a time
  // (the index run holds the repository's build lock).
  std::optional<std::filesystem::path> stat_cache;
  // With a stat cache: a regular file whose record is trusted is neither
  // read nor copied, and a file read whose stat held through the read and
  // was older than the capture (one the capture records) is not copied;
  // the source_path of either names the file in the work tree, where a
  // later reader finds the bytes of its hash for as long as the sources are
  // unchanged (the run's validation checks that, and a reader that must not
  // take other bytes compares their hash). A ".h" header is still read,
  // since its bytes decide its language.
  bool trusted_in_place = false;
  // The index as the caller listed it (parse_index_listing), for a capture
  // to walk; none: the capture lists it itself.
  const std::vector<IndexEntry>* index = nullptr;
  // With `index`: the index_checksum the index had before and after it was
  // listed. Validation walks `index` again while the index still ends with
  // it, and lists the index anew otherwise.
  std::optional<std::string> index_checksum;
  // For a capture that runs before its place in the caller's order (beside
  // checks that must win over it): its warnings are appended here, for the
  // caller to write at that place, instead of being written as they come.
  std::vector<std::string>* warnings = nullptr;
  // With a stat cache: the file as read ahead (read_stat_cache_ahead),
  // called once as the capture starts (it may wait); a read of another
  // file, or none, and the capture reads the file itself.
  std::function<std::shared_ptr<StatCacheRead>()> stat_cache_read;
  // With a stat cache: called once the walk is done (it may wait); the
  // capture records the stat cache only when it answers true, and leaves
  // the file as it was otherwise.
  std::function<bool()> may_record;
  // Set by a caller that no longer wants the capture (checks it runs beside
  // failed): the walk stops at the file it reached and raises
  // CaptureAbandoned, and the stat cache is left as it was.
  const std::atomic<bool>* abandoned = nullptr;
};

// Raised by a capture whose caller abandoned it (CaptureOptions::abandoned).
struct CaptureAbandoned : std::runtime_error {
  CaptureAbandoned() : std::runtime_error("capture abandoned") {}
};

// Creates scratch_dir (and missing parents) and copies the bytes of every
// eligible tracked file into it as <n>.src, n (written 00000001, ...) being
// the file's place among the tracked files of a parsed language, from 1: a
// file that is not copied (missing, too large, left in place) leaves its
// number unused. The copies are written by the threads that read the files.
SourceManifest capture_sources(const std::filesystem::path& repo_path,
                               const std::filesystem::path& scratch_dir, const CaptureOptions& options = {});

// Walks the repository again without copying; raises SourceChangedError when
// the source digest differs from the manifest's.
void validate_sources(const std::filesystem::path& repo_path, const SourceManifest& manifest,
                      const CaptureOptions& options = {});

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::CapturedFile> {
  std::size_t operator()(const trevik::orvello::CapturedFile& f) const noexcept {
    std::optional<std::string> source;
    if (f.source_path) source = f.source_path->native();
    return trevik::common::hash_values(f.file_path, f.language, f.file_hash, source, f.in_scope, f.reason);
  }
};

template <>
struct std::hash<trevik::orvello::SourceManifest> {
  std::size_t operator()(const trevik::orvello::SourceManifest& m) const noexcept {
    std::size_t h = trevik::common::hash_sequence(m.files);
    trevik::common::hash_combine(h, std::hash<std::string>{}(m.source_hash));
    return h;
  }
};
