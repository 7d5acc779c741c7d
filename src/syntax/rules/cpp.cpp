// Declaration rule for C++: rule not written yet (returns nothing for
// every node, no unwrap rows).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_cpp(const Node&, std::string_view) { return std::nullopt; }

std::vector<UnwrapRow> unwrap_rows_cpp() { return {}; }

}  // namespace trevik::syntax::detail
