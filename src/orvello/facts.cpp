/*
 * Turns a snapshot database into a SnapshotFacts value. read_snapshot_facts picks the route by
 * whether a trevik_snapshot table exists. If it does, its singleton row is read and checked, and a
 * missing row, a null required field or malformed counts raise SnapshotCorruptionError with no
 * fallback to derivation. If it does not, the flags are derived from the converter tables through
 * scip_capability_facts and cached by database path.
 */
#include "orvello/facts.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text.hpp"
#include "orvello/finalize.hpp"
#include "orvello/probes.hpp"
#include "orvello/facts_internal.hpp"
#include "orvello/finalize_internal.hpp"
#include "orvello/schema_internal.hpp"

namespace trevik::orvello {

namespace detail {

namespace {

// Converts one JSON value much as Python's int() does: 2.9 gives 2, -2.9 gives -2, true gives 1,
// and strings are parsed. The key serves only the error messages.
std::int64_t count_value(const nlohmann::json& value, std::string_view key) {
  if (value.is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the int64 read below without this test.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range("count for " + common::repr(key) + " is out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Casting a double outside the int64 range is undefined behaviour. 9.2e18 lies just under the
    // limit of about 9.223e18, so 1e19 is refused here.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      throw std::out_of_range("count for " + common::repr(key) + " is out of range");
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Surrounding blanks are allowed, then an optional sign and decimal digits.
    const auto n = common::parse_int(text);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + common::repr(text));
    return *n;
  }
  throw std::invalid_argument("count for " + common::repr(key) + " is not a number: " + value.dump());
}

}  // namespace

CoverageCounts parse_syntax_counts(const std::string& text) {
  const auto raw = nlohmann::json::parse(text);
  if (!raw.is_object())
    throw std::invalid_argument(std::string("syntax_counts is not a JSON object: ") + raw.type_name());
  CoverageCounts counts;
  // Extra keys in the object are ignored. The pointer from state_count is dereferenced untested,
  // so it must know every entry of STATE_KEYS.
  for (const std::string_view key : STATE_KEYS) {
    auto it = raw.find(key);
    if (it == raw.end()) throw std::invalid_argument("missing key " + common::repr(key));
    *state_count(counts, key) = count_value(*it, key);
  }
  return counts;
}

SnapshotFacts read_new_format_facts(common::Database& conn) {
  auto stmt = conn.prepare(
      "SELECT generation, commit_sha, source_hash, scip_state, scip_outlines, scip_definitions, "
      "scip_references, scip_calls, scip_types, syntax_counts FROM trevik_snapshot WHERE singleton = 1");
  if (!stmt.step()) throw SnapshotCorruptionError("trevik_snapshot table exists but has no singleton row");
  // Columns 0 to 3 are generation, commit_sha, source_hash and scip_state, so this loop depends on
  // the SELECT order. The flags and counts after them treat null in their own way.
  for (int i = 0; i < 4; ++i) {
    if (stmt.is_null(i)) throw SnapshotCorruptionError("trevik_snapshot row is missing required fields");
  }
  CoverageCounts counts;
  try {
    // SQLite may hold a value of another type than the column declares, so the stored type is
    // tested first. What is thrown here lands in the catch below and leaves as
    // SnapshotCorruptionError.
    switch (stmt.column_type(9)) {
      case SQLITE_NULL: throw std::invalid_argument("syntax_counts is null");
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: throw std::invalid_argument("syntax_counts is a number, not text");
      default: counts = parse_syntax_counts(stmt.column_blob(9));
    }
  } catch (const std::exception& error) {
    throw SnapshotCorruptionError(std::string("trevik_snapshot.syntax_counts is malformed: ") + error.what(),
                                  std::current_exception());
  }
  // A flag is true when stored non-zero; null reads as false.
  auto flag = [&](int i) {
    switch (stmt.column_type(i)) {
      case SQLITE_NULL: return false;
      case SQLITE_INTEGER: return stmt.column_int(i) != 0;
      case SQLITE_FLOAT: return stmt.column_double(i) != 0.0;
      // Text and blobs count as true when they hold at least one byte.
      default: return !stmt.column_blob(i).empty();
    }
  };
  return SnapshotFacts{
      .generation = stmt.column_text(0),
      .commit_sha = stmt.column_text(1),
      .source_hash = stmt.column_text(2),
      .scip_state = stmt.column_text(3),
      .syntax_counts = counts,
      .scip_outlines = flag(4),
      .scip_definitions = flag(5),
      .scip_references = flag(6),
      .scip_calls = flag(7),
      .scip_types = flag(8),
  };
}

LegacyFactsCache& legacy_facts_cache() {
  static LegacyFactsCache cache(LEGACY_FACTS_CACHE_MAX_SIZE);
  return cache;
}

namespace {

SnapshotFacts derive_legacy_facts(common::Database& conn) {
  const auto capabilities = scip_capability_facts(conn);
  // One path in a set is enough to turn its flag on. The optional fields stay empty, which tells
  // callers the value is unknown rather than zero or blank.
  SnapshotFacts facts{
      .generation = std::nullopt,
      .commit_sha = std::nullopt,
      .source_hash = std::nullopt,
      .scip_state = "legacy",
      .syntax_counts = std::nullopt,
      .scip_outlines = !capabilities.outline_paths.empty(),
      .scip_definitions = !capabilities.definition_paths.empty(),
      .scip_references = capabilities.has_references,
      .scip_calls = capabilities.has_calls,
      .scip_types = capabilities.has_types,
  };
  return facts;
}

}  // namespace

SnapshotFacts legacy_snapshot_facts(common::Database& conn) {
  const std::string path = common::main_database_path(conn);
  // Distinct in-memory databases would share the empty key: never cached.
  if (path.empty()) return derive_legacy_facts(conn);
  // The key says nothing about the file's content, so cached facts hold only while the converter
  // rows under that path stay unchanged.
  return legacy_facts_cache().get_or_build(path, [&] { return derive_legacy_facts(conn); });
}

}  // namespace detail

SnapshotFacts read_snapshot_facts(common::Database& conn) {
  if (common::table_exists(conn, "trevik_snapshot")) return detail::read_new_format_facts(conn);
  return detail::legacy_snapshot_facts(conn);
}

}  // namespace trevik::orvello
