// Published snapshots for query tests: converter tables from the converter
// writer, syntax tables filled with declaration rows, the facts row written
// by the real finalisation, and publication into a temporary data directory
// (TREVIK_HOME) with pointer and metadata files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/converter_db.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "syntax/syntax.hpp"

namespace trevik::query::fixture {

// One syntax_files row.
struct FileRow {
  std::string file_path;
  std::string state = "parsed";
  std::optional<std::string> reason{};
  bool in_scope = true;
};

// One declaration row; spans are (start line, start character, end line,
// end character) with byte offsets derived from them.
struct Declaration {
  std::string symbol;
  std::string file_path;
  std::string name;
  std::string qualified_name;
  std::string kind = "TYPE";
  std::optional<std::string> parent_symbol{};
  std::vector<std::int64_t> declaration{0, 0, 0, 0};
  std::vector<std::int64_t> selection{0, 0, 0, 0};
  std::optional<std::int64_t> selection_start_byte{};
};

struct SnapshotContents {
  // Converter tables; none for a syntax-only snapshot.
  std::optional<test_support::ConverterIndex> scip{};
  // Syntax tables; false for a snapshot made before they existed.
  bool syntax = true;
  // When set, the syntax tables come from the real capture and syntax build
  // of this git working copy, and `files` and `declarations` are not used.
  std::optional<std::filesystem::path> repo{};
  std::vector<FileRow> files{};
  std::vector<Declaration> declarations{};
  // Write the facts row with the real finalisation (needs syntax tables);
  // when false the snapshot has no facts table at all.
  bool finalize = true;
  std::string commit_sha = "0123456789abcdef0123456789abcdef01234567";
};

// Builds a snapshot database at `path`.
void build_snapshot_db(const std::filesystem::path& path, const SnapshotContents& spec);

struct PublishOptions {
  std::string commit_sha = "0123456789abcdef0123456789abcdef01234567";
  std::optional<std::string> published_at = "2026-12-14T05:06:07+00:00";
  std::optional<std::string> generation = "gen-1";
  bool write_metadata = true;
};

// A temporary data directory installed as TREVIK_HOME for the fixture's
// lifetime (the previous value is restored afterwards).
class DataHome {
 public:
  DataHome();
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // The snapshot directory of a slug under this data directory.
  std::filesystem::path snapshot_dir(const std::string& slug) const;

  // Builds the snapshot and publishes it as the slug's current version;
  // returns the versioned database path.
  std::filesystem::path publish(const std::string& slug, const SnapshotContents& spec,
                                const PublishOptions& options = {});
  // Publishes unless the slug already has a current version.
  void ensure(const std::string& slug, const SnapshotContents& spec);

 private:
  test_support::TempDir dir_;
  test_support::ScopedEnv home_;
  int generation_counter_ = 0;
};

// SCIP symbol strings of a python package "pkg" 1.0: scip_symbol("`mod`/Name#")
// gives "scip-python python pkg 1.0 `mod`/Name#".
std::string scip_symbol(const std::string& descriptors);

}  // namespace trevik::query::fixture
