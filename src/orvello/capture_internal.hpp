// Internals of capture: the walk over the tracked files behind capture and
// validation, and the digest line of one entry.
// Seen only by src/orvello and its tests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/file_io.hpp"
#include "orvello/capture.hpp"

namespace trevik::orvello::detail {

using common::FileStat;
using common::file_stat_of;

// The content hash of one captured file, with the stat it had all the while
// it was read, and for a file whose bytes decide its language (a ".h"
// header) whether they hold C++ constructs (syntax::has_cpp_constructs).
struct StatRecord {
  FileStat stat;
  std::string hash;
  std::optional<bool> cpp_constructs;
  bool operator==(const StatRecord&) const = default;
};

// The stat cache: what one capture read, keyed by tracked path. `started` is
// the whole second (of the clock that stamps files) in which that capture
// began. A record is trusted only when the file's stat equals it and its
// modification and change times lie in an earlier second than `started`: a
// file written in the second the capture began (or later) may be written
// again with the same times, so its record proves nothing ("racily clean").
struct StatCache {
  std::int64_t started = 0;
  std::unordered_map<std::string, StatRecord> files;

  // The record of `path` when it is trusted for `current`.
  const StatRecord* trusted(const std::string& path, const FileStat& current) const;
  // Its hash.
  const std::string* trusted_hash(const std::string& path, const FileStat& current) const {
    const StatRecord* record = trusted(path, current);
    return record ? &record->hash : nullptr;
  }
};

// The second the clock that stamps files shows now (a lower bound of any
// time stamped after this call).
std::int64_t file_clock_second();

// The cache in `path`; an empty cache when the file is missing, unreadable,
// of another version or damaged in any way (its checksum covers it all).
// `stable` is set to the file's stat when it held through the read.
StatCache read_stat_cache(const std::filesystem::path& path, std::optional<FileStat>* stable = nullptr);
}  // namespace trevik::orvello::detail

namespace trevik::orvello {

struct StatCacheRead {
  std::filesystem::path path;
  detail::StatCache cache;
  std::optional<detail::FileStat> stable;  // see read_stat_cache
};

}  // namespace trevik::orvello

namespace trevik::orvello::detail {

// Whether `kept` trusts exactly what `recorded` would: the same records (at
// least one), each of them older than the second `kept`'s capture began.
bool same_records(const StatCache& kept, const StatCache& recorded);
// Replaces `path` (creating its directory) with the cache; raises OSError.
void write_stat_cache(const std::filesystem::path& path, const StatCache& cache);

struct ScanOptions {
  bool strict;
  // Records trusted in place of reading (validation) or hashing (capture).
  const StatCache* trusted = nullptr;
  // A capture leaves a file whose record is trusted where it is (see
  // CaptureOptions::trusted_in_place).
  bool trusted_in_place = false;
  // Filled by a capture with the records of the files it read whose stat
  // did not change while they were read and lies before `started`.
  StatCache* recorded = nullptr;
  // The index listed beforehand (see CaptureOptions::index), or none.
  const std::vector<IndexEntry>* index = nullptr;
  // Where the warnings go instead of being written (see
  // CaptureOptions::warnings), or none.
  std::vector<std::string>* warnings = nullptr;
  // Stops the walk when set (see CaptureOptions::abandoned), or none.
  const std::atomic<bool>* abandoned = nullptr;
};

// The walk shared by capture (strict, with a scratch directory) and
// validation (lenient, no copies).
SourceManifest scan(const std::filesystem::path& repo_path,
                    const std::optional<std::filesystem::path>& scratch_dir, ScanOptions options);

// Writes the warning, or appends it to `held` when there is one.
void warn_or_hold(std::vector<std::string>* held, std::string warning);

// One digest line: path, mode, admission flag and hash field, tab-separated.
std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash);

}  // namespace trevik::orvello::detail
