// The query language of the web server: blank-separated terms are ANDed,
// lower-case "or" ORs (binding looser than AND), "-" negates, parentheses
// group, double quotes make a literal phrase. A bare term is a regular
// expression (RE2 syntax, ^ and $ at line boundaries); a term without
// metacharacters is a plain substring. Fields: r:/repo:, f:/file:,
// c:/content:, lang:/l:, regex:, sym:, case:, branch:/b:, type:.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace trevik::zoekt {

// The query does not parse: unknown field, bad regular expression,
// unbalanced parenthesis, missing value, more than 1000 terms.
TREVIK_DEFINE_ERROR(QueryError, common::Error);

// Literal trigram prefilter of one content pattern: the lower-cased strings
// at least one combination of which a matching file must contain.
struct Prefilter {
  std::unique_ptr<re2::FilteredRE2> filter;
  std::vector<std::string> atoms;
  // True when the pattern has no usable literal and every file is a candidate.
  bool unfiltered = true;
};

struct QueryNode {
  enum class Kind { And, Or, Not, Const, Content, FileName, Repo, Branch, Lang };
  Kind kind = Kind::Const;
  std::vector<QueryNode> children;             // And, Or, Not (one child)
  bool value = true;                           // Const
  std::string text;                            // the pattern as written, or the language for Lang
  std::string source;                          // the RE2 source of a pattern
  std::shared_ptr<const re2::RE2> regex;       // Content, FileName, Repo, Branch
  std::shared_ptr<const Prefilter> prefilter;  // Content
  // A Content pattern that is a plain string: the bytes to look for, which
  // are ASCII and lower-case when the pattern ignores case. Searching for
  // them gives the regex's matches, except that ignoring case then folds
  // ASCII letters only.
  std::optional<std::string> literal;
};

// Parses a query; throws QueryError. The empty query matches every file.
QueryNode parse_query(std::string_view text);

// `text` with the ASCII letters lower-cased and every other byte kept: the
// case folding of plain-string searches.
std::string fold_ascii(std::string_view text);

}  // namespace trevik::zoekt
