// Declaration rule for Go: rule not written yet (returns nothing for
// every node, no unwrap rows).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_go(const Node&, std::string_view) { return std::nullopt; }

std::vector<UnwrapRow> unwrap_rows_go() { return {}; }

}  // namespace trevik::syntax::detail
