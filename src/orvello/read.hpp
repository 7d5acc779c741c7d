// Read functions over the syntax tables of a snapshot database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
  // Compare the plain spelling (plain_qualified_name) of qualified names
  // and of the query, so that "Vec.push" and "Vec::push" find the method of
  // `impl<T, A> Vec<T, A>`, qualified "Vec<T, A>.push". Only the
  // declarations named like the plain query's last segment are looked at.
  bool plain_names = false;
};

// `name` spelled plainly: every "::", a "#" after a name (Foo#bar, as
// documentation names a member), a "->" between names (SSH2->login, as
// PHP calls a method) and a "$" between a name and a letter
// (ThreadPoolExecutor$Worker, as the JVM and its stack traces name a nested
// class), read as ".", then the type argument list of
// each qualifier left out, a balanced "<...>" right after a name character
// and right before a "." ("Vec<T, A>.push" and "Vec<T, A>::push" read
// "Vec.push", "A::B.C" reads "A.B.C"). A list elsewhere, and a "<" that no
// ">" closes ("operator<"), stay as written.
std::string plain_qualified_name(std::string_view name);

// Whether plain_qualified_name(name) is `name` as it stands, told cheaply:
// it holds none of ":", "#", "-", "$" and "<" (a name that holds one may
// still be plain).
bool spelled_plainly(std::string_view name);

// Declarations whose qualified name equals the query or ends with "." + query,
// in the order of symbols::dotted_suffix_matches over a name map of the
// declarations (keys by first row, rows by rowid): those named like the
// query's last segment when one of them matches, else every match. Read
// through the name index; the few declarations that index cannot find by the
// last segment (dotted names) and the files without SCIP definition coverage
// are listed once per snapshot file and cached process-wide (64 files,
// thread-safe), so a lookup never reads a whole table.
std::vector<syntax::SyntaxSymbol> find_syntax_symbols(common::Database& conn, std::string_view query,
                                                      FindSyntaxOptions options = {});

// A declaration as a lookup first sees it: its row id, file and qualified
// name.
struct SyntaxMatch {
  std::int64_t rowid = 0;
  std::string file_path;
  std::string qualified_name;
  bool operator==(const SyntaxMatch&) const = default;
};

// The declarations find_syntax_symbols finds, in its order, as matches: for
// a caller that needs every match's name but few whole declarations.
std::vector<SyntaxMatch> find_syntax_matches(common::Database& conn, std::string_view query,
                                             FindSyntaxOptions options = {});

// The files of the snapshot written in C or C++ (language "c" or "cpp"),
// listed once per snapshot file and cached with the lookup's other facts.
std::shared_ptr<const std::unordered_set<std::string>> c_family_files(common::Database& conn);

// The length in bytes of the longest qualified name of the snapshot's
// declarations, read once per snapshot file: a name longer than that is
// the qualified name of none.
std::size_t longest_qualified_name(common::Database& conn);

// The language the syntax build parsed `file_path` in (a ".h" file is C or
// C++ by its content and its neighbours), else the one its path names.
std::optional<std::string> file_language(common::Database& conn, const std::string& file_path);

// The declaration in each row of `rowids`, in that order; none for a row
// that does not exist.
std::vector<std::optional<syntax::SyntaxSymbol>> syntax_symbols_at(common::Database& conn,
                                                                   const std::vector<std::int64_t>& rowids);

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
