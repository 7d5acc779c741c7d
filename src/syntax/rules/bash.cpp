// Declaration rule for shell scripts: function definitions, written with or
// without the `function` keyword.
#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

std::optional<RuleOutcome> rule_bash(const Node& node, std::string_view) {
  if (node.type() == "function_definition") return simple(node, "name", METHOD);
  return std::nullopt;
}

std::vector<UnwrapRow> unwrap_rows_bash() { return {}; }

}  // namespace trevik::syntax::detail
