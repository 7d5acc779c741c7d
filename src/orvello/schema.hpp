// Constants, table schema, records and errors of the syntax snapshot builder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"

namespace trevik::orvello {

// Largest file size in bytes admitted as a syntax candidate.
inline constexpr std::int64_t MAX_SOURCE_BYTES = 1048576;
// Value written to trevik_snapshot.format_version.
inline constexpr std::int64_t FORMAT_VERSION = 1;

// Six statements creating syntax_files, syntax_symbols, their three indexes
// and trevik_snapshot. None of them tests for existing objects.
extern const std::string SYNTAX_SCHEMA;

// The 18 columns of syntax_symbols in table order, joined by ", ".
extern const std::string SYNTAX_SYMBOL_COLUMNS;

// One tracked entry as capture saw it.
struct CapturedFile {
  std::string file_path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::filesystem::path> source_path;
  bool in_scope = true;
  std::optional<std::string> reason;

  bool operator==(const CapturedFile&) const = default;
};

// The result of one capture: one record per stage-0 tracked entry, in git's
// listing order, and the source digest.
struct SourceManifest {
  std::vector<CapturedFile> files;
  std::string source_hash;

  bool operator==(const SourceManifest&) const = default;
};

// Number of in-scope files per state.
struct CoverageCounts {
  std::int64_t parsed = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t unsupported = 0;

  bool operator==(const CoverageCounts&) const = default;
};

// One file's parse outcome with its per-file SCIP coverage bits.
struct FileProviderCoverage {
  std::string state;
  std::optional<std::string> reason;
  bool scip_outline = false;
  bool scip_definition = false;

  bool operator==(const FileProviderCoverage&) const = default;
};

// The outcome of one syntax build.
struct SyntaxBuildReport {
  CoverageCounts counts;
  std::int64_t reused_files = 0;

  bool operator==(const SyntaxBuildReport&) const = default;
};

// Facts about one published generation.
struct SnapshotFacts {
  std::optional<std::string> generation;
  std::optional<std::string> commit_sha;
  std::optional<std::string> source_hash;
  std::string scip_state;
  std::optional<CoverageCounts> syntax_counts;
  bool scip_outlines = false;
  bool scip_definitions = false;
  bool scip_references = false;
  bool scip_calls = false;
  bool scip_types = false;

  bool operator==(const SnapshotFacts&) const = default;
};

// A tracked eligible source changed between capture and validation.
TREVIK_DEFINE_ERROR(SourceChangedError, common::Error);
// A tracked file cannot be captured.
TREVIK_DEFINE_ERROR(SourceCaptureError, common::Error);
// trevik_snapshot exists but its row is missing or cannot be trusted.
TREVIK_DEFINE_ERROR(SnapshotCorruptionError, common::Error);

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::CoverageCounts> {
  std::size_t operator()(const trevik::orvello::CoverageCounts& c) const noexcept {
    return trevik::common::hash_values(c.parsed, c.partial, c.failed, c.skipped, c.unsupported);
  }
};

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

template <>
struct std::hash<trevik::orvello::FileProviderCoverage> {
  std::size_t operator()(const trevik::orvello::FileProviderCoverage& c) const noexcept {
    return trevik::common::hash_values(c.state, c.reason, c.scip_outline, c.scip_definition);
  }
};

template <>
struct std::hash<trevik::orvello::SyntaxBuildReport> {
  std::size_t operator()(const trevik::orvello::SyntaxBuildReport& r) const noexcept {
    return trevik::common::hash_values(r.counts, r.reused_files);
  }
};

template <>
struct std::hash<trevik::orvello::SnapshotFacts> {
  std::size_t operator()(const trevik::orvello::SnapshotFacts& f) const noexcept {
    return trevik::common::hash_values(f.generation, f.commit_sha, f.source_hash, f.scip_state,
                                       f.syntax_counts, f.scip_outlines, f.scip_definitions,
                                       f.scip_references, f.scip_calls, f.scip_types);
  }
};
