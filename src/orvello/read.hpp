// Read functions over the syntax tables of a snapshot database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash.hpp"
#include "common/sqlite.hpp"
#include "orvello/schema.hpp"
#include "symbols/symbols.hpp"
#include "syntax/syntax.hpp"

namespace trevik::orvello {

// One file's parse outcome with its per-file SCIP coverage bits.
struct FileProviderCoverage {
  std::string state;
  std::optional<std::string> reason;
  bool scip_outline = false;
  bool scip_definition = false;

  bool operator==(const FileProviderCoverage&) const = default;
};

// Declarations of one file by ascending selection start byte.
std::vector<syntax::SyntaxSymbol> file_symbols(common::Database& conn, std::string_view file_path);

// The declaration with this id, or none.
std::optional<syntax::SyntaxSymbol> get_syntax_symbol(common::Database& conn, std::string_view symbol);

struct FindSyntaxOptions {
  // Only declarations of files without SCIP definition coverage.
  bool uncovered_only = true;
};

// Declarations whose qualified name equals the query or ends with "." + query,
// in the order of symbols::dotted_suffix_matches over a name map of the
// declarations (keys by first row, rows by rowid): those named like the
// query's last segment when one of them matches, else every match. Read
// through the name index; the few declarations that index cannot find by the
// last segment (dotted names) are listed once per snapshot file and cached
// process-wide (64 files, thread-safe), so a lookup never reads the table.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(common::Database& conn, std::string_view query,
                                                      FindSyntaxOptions options = {});

// (state, reason) of the file's row, or ("unknown", none).
std::pair<std::string, std::optional<std::string>> file_coverage(common::Database& conn,
                                                                 std::string_view path);

// The file's parse outcome and SCIP coverage bits, or none when not recorded.
std::optional<FileProviderCoverage> file_provider_coverage(common::Database& conn, std::string_view path);

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::FileProviderCoverage> {
  std::size_t operator()(const trevik::orvello::FileProviderCoverage& c) const noexcept {
    return trevik::common::hash_values(c.state, c.reason, c.scip_outline, c.scip_definition);
  }
};
