// The dispatch and unwrap tables, assembled from the per-language files.
#include <map>

#include "syntax/rules/rule.hpp"

namespace trevik::syntax::detail {

namespace {

// The functions for one language. unwrap_rows must be set, since unwrap_table() calls it without a
// null check; rule_types may stay null, and types_table() then leaves the language out.
struct LanguageRules {
  Rule rule;
  std::vector<UnwrapRow> (*unwrap_rows)();
  std::vector<std::string_view> (*rule_types)() = nullptr;
};

// Built on the first call and never changed afterwards, so references and pointers into it stay
// valid. The keys view string literals, which live as long as the program. "tsx" shares the
// TypeScript functions.
const std::map<std::string_view, LanguageRules>& dispatch() {
  static const std::map<std::string_view, LanguageRules> table = {
      {"python", {&rule_python, &unwrap_rows_python, nullptr}},
      {"javascript", {&rule_javascript, &unwrap_rows_javascript, nullptr}},
      {"typescript", {&rule_typescript, &unwrap_rows_typescript, nullptr}},
      {"tsx", {&rule_typescript, &unwrap_rows_typescript, nullptr}},
      {"java", {&rule_java, &unwrap_rows_java, &rule_types_java}},
      {"kotlin", {&rule_kotlin, &unwrap_rows_kotlin, nullptr}},
      {"swift", {&rule_swift, &unwrap_rows_swift, nullptr}},
      {"go", {&rule_go, &unwrap_rows_go, &rule_types_go}},
      {"ruby", {&rule_ruby, &unwrap_rows_ruby, nullptr}},
      {"rust", {&rule_rust, &unwrap_rows_rust, nullptr}},
      {"c", {&rule_c, &unwrap_rows_c, &rule_types_c}},
      {"cpp", {&rule_cpp, &unwrap_rows_cpp, &rule_types_cpp}},
      {"csharp", {&rule_csharp, &unwrap_rows_csharp, nullptr}},
      {"php", {&rule_php, &unwrap_rows_php, nullptr}},
      {"scala", {&rule_scala, &unwrap_rows_scala, nullptr}},
      {"bash", {&rule_bash, &unwrap_rows_bash, nullptr}},
      {"sql", {&rule_sql, &unwrap_rows_sql, nullptr}},
  };
  return table;
}

// Derived from dispatch() once, on first use. A language whose function returns no rows gets no
// entry: "cpp" and "csharp" both return {} and are absent here.
const std::map<std::string_view, std::vector<UnwrapRow>>& unwrap_table() {
  static const std::map<std::string_view, std::vector<UnwrapRow>> table = [] {
    std::map<std::string_view, std::vector<UnwrapRow>> rows;
    for (const auto& [language, rules] : dispatch()) {
      auto language_rows = rules.unwrap_rows();
      if (!language_rows.empty()) rows.emplace(language, std::move(language_rows));
    }
    return rows;
  }();
  return table;
}

const std::map<std::string_view, std::vector<std::string_view>>& types_table() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = [] {
    std::map<std::string_view, std::vector<std::string_view>> types;
    for (const auto& [language, rules] : dispatch()) {
      if (rules.rule_types != nullptr) types.emplace(language, rules.rule_types());
    }
    return types;
  }();
  return table;
}

}  // namespace

// Null means either an unknown language or one without a list, so "python" gives null while "cpp"
// gives 11 types. The pointer refers to the static table and the caller must not free it.
const std::vector<std::string_view>* rule_types(std::string_view language) {
  const auto it = types_table().find(language);
  return it == types_table().end() ? nullptr : &it->second;
}

// Null for an unknown language; check before calling the result.
Rule rule_for(std::string_view language) {
  const auto it = dispatch().find(language);
  return it == dispatch().end() ? nullptr : it->second.rule;
}

const std::vector<UnwrapRow>& unwrap_rows(std::string_view language) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::vector<UnwrapRow> none;
  const auto it = unwrap_table().find(language);
  return it == unwrap_table().end() ? none : it->second;
}

// C++ has no rows, so its templates are handled through the flag instead.
Node unwrap(std::string_view language, const Node& node) {
  return unwrap(unwrap_rows(language), language == "cpp", node);
}

Node unwrap(const std::vector<UnwrapRow>& rows, bool cpp_templates, const Node& node) {
  if (rows.empty() && !cpp_templates) return Node();
  const std::string_view type = node.type();
  for (const UnwrapRow& row : rows) {
    // The first row matching the type decides, whatever the field lookup yields; later rows and
    // the template case are not tried.
    if (row.wrapper_type == type) return node.child_by_field_name(row.field);
  }
  if (cpp_templates && type == "template_declaration") {
    return child_of_type(node, CPP_TEMPLATE_INNER);
  }
  return Node();
}

}  // namespace trevik::syntax::detail
