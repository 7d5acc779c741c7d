// The working copy's bytes of a snapshot's file, read only while they are
// still the bytes the snapshot was built from. Internal to the query layer:
// the definition candidates read a declaration's text through it, the call
// hierarchy the text around a call site. Single-threaded per IndexedFile;
// read failures are answered as "no bytes", never raised.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"

namespace trevik::query::detail {

// A file of the snapshot: its hash as the snapshot recorded it and, once
// asked for, the working copy's bytes when they are still the ones the
// snapshot was built from, with the stat they were read under when that
// stat can vouch for them later (it did not change during the read, and
// the file was last written in an earlier second: a file written in the
// second it is read may be written again with the same times).
struct IndexedFile {
  std::string file_hash;
  bool read = false;
  std::optional<std::string> bytes;
  std::optional<common::FileStat> stamp;
};

// The file at `file_path` with the hash the snapshot's syntax tables give
// it (empty when they list no such file, or the snapshot has no syntax
// tables, so that no bytes match).
IndexedFile indexed_file(common::Database& conn, const std::string& file_path);

// The working copy's bytes of `file`, when they hash as the snapshot
// recorded; else none (the file changed, went away or cannot be read). The
// file is read on the first call only.
const std::optional<std::string>& indexed_bytes(const std::filesystem::path& working_copy,
                                                const std::string& file_path, IndexedFile& file);

}  // namespace trevik::query::detail
