// Declaration rule for Bash: rule not written yet (returns nothing for
// every node, no unwrap rows).
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_bash(const Node&, std::string_view) { return std::nullopt; }

std::vector<UnwrapRow> unwrap_rows_bash() { return {}; }

}  // namespace trevik::syntax::detail
