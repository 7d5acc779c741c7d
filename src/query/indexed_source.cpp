/*
 * Ties a snapshot's recorded hash to one lazy read of the working copy. indexed_file fills in the
 * hash alone; indexed_bytes later takes that same object, reads the file and keeps its bytes if
 * their SHA-256 matches. The IndexedFile is itself the cache, so callers hold on to it between
 * calls.
 */
#include "query/indexed_source.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "common/digest.hpp"
#include "orvello/probes.hpp"

namespace trevik::query::detail {

IndexedFile indexed_file(common::Database& conn, const std::string& file_path) {
  IndexedFile file;
  // A snapshot from before the syntax tables records no hash to compare.
  if (!orvello::has_syntax_tables(conn)) return file;
  auto file_row = conn.prepare("SELECT file_hash FROM syntax_files WHERE file_path = ?");
  file_row.bind(1, file_path);
  if (file_row.step()) file.file_hash = file_row.column_text(0);
  return file;
}

const std::optional<std::string>& indexed_bytes(const std::filesystem::path& working_copy,
                                                const std::string& file_path, IndexedFile& file) {
  if (file.read) return file.bytes;
  // Set before the attempt, so a failed read or a mismatch is remembered too and later calls
  // return none without touching the disk.
  file.read = true;
  if (file.file_hash.empty()) return file.bytes;
  std::string bytes;
  struct stat before {};
  struct stat after {};
  const std::int64_t now = ::time(nullptr);
  // The path comes from the snapshot; a link in its place is not followed.
  if (common::read_file(working_copy / file_path, bytes,
                        {.regular_only = true, .stat_before = &before, .stat_after = &after}) == 0 &&
      common::sha256_hex(bytes) == file.file_hash) {
    file.bytes = std::move(bytes);
    const common::FileStat stamp = common::file_stat_of(after);
    if (common::file_stat_of(before) == stamp && stamp.mtime_sec < now && stamp.ctime_sec < now) {
      file.stamp = stamp;
    }
  }
  return file.bytes;
}

}  // namespace trevik::query::detail
