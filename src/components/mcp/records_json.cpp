#include "components/mcp/records_json.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include "common/text.hpp"
#include "common/time.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "symbols/symbols.hpp"
#include "syntax/grammars.hpp"

namespace trevik::mcp::detail {

common::JsonObject freshness_json(const query::FreshnessSnapshot& freshness) {
  return {
      {"commit", freshness.commit},
      {"generatedAt", freshness.generated_at
                          ? common::JsonValue(common::format_datetime(*freshness.generated_at))
                          : common::JsonValue()},
      {"stale", freshness.stale},
      {"freshness", models::to_string(freshness.freshness)},
      {"checkedAt", common::format_iso8601(freshness.checked_at)},
      {"generation", freshness.generation},
  };
}

common::JsonObject range_json(const models::Range& range) {
  return {
      {"start", common::JsonObject{{"line", range.start.line}, {"character", range.start.character}}},
      {"end", common::JsonObject{{"line", range.end.line}, {"character", range.end.character}}},
  };
}

common::JsonObject location_json(const models::Location& location) {
  common::JsonObject out{{"path", location.path}, {"range", range_json(location.range)}};
  if (location.source) out.emplace_back("source", *location.source);
  if (location.positionEncoding) out.emplace_back("positionEncoding", *location.positionEncoding);
  return out;
}

common::JsonArray locations_json(const std::vector<models::Location>& locations) {
  common::JsonArray out;
  out.reserve(locations.size());
  for (const auto& location : locations) out.emplace_back(location_json(location));
  return out;
}

common::JsonObject symbol_info_json(const models::SymbolInfo& info) {
  return {{"symbol", info.symbol}, {"displayName", info.displayName}, {"kind", info.kind}};
}

common::JsonObject coverage_json(const models::Coverage& coverage) {
  return {
      {"state", coverage.state},
      {"reason", coverage.reason},
      {"parsed", coverage.parsed},
      {"partial", coverage.partial},
      {"failed", coverage.failed},
      {"skipped", coverage.skipped},
      {"unsupported", coverage.unsupported},
  };
}

common::JsonObject compact_document_symbol_json(const models::DocumentSymbolEntry& entry) {
  common::JsonObject out{
      {"symbol", entry.symbol},
      {"displayName", entry.displayName},
      {"kind", entry.kind},
      {"range", range_json(entry.range)},
  };
  if (entry.source) out.emplace_back("source", *entry.source);
  if (entry.qualifiedName) out.emplace_back("qualifiedName", *entry.qualifiedName);
  return out;
}

}  // namespace trevik::mcp::detail

namespace trevik::mcp {

namespace {

// Languages in which one scope may declare several methods of one name.
constexpr std::string_view OVERLOADING_LANGUAGES[] = {"java",  "kotlin", "scala",      "swift",
                                                      "cpp",   "csharp", "typescript", "tsx"};

// What to say of an ambiguity whose every candidate is a method of one
// qualified name in one file of a language with overloads: which one is
// meant is told by its parameters, not by a longer name. None otherwise.
std::optional<std::string> overload_note(const symbols::AmbiguousSymbolError& error) {
  const auto& candidates = error.candidates();
  if (candidates.size() < 2 || error.total() != candidates.size()) return std::nullopt;
  const auto& first = candidates.front();
  if (!first.location) return std::nullopt;
  const auto* listed = dynamic_cast<const detail::ParameterListedAmbiguity*>(&error);
  const auto language = listed && listed->first_language() ? listed->first_language()
                                                            : syntax::language_for_path(first.location->path);
  if (!language || std::find(std::begin(OVERLOADING_LANGUAGES), std::end(OVERLOADING_LANGUAGES), *language) ==
                       std::end(OVERLOADING_LANGUAGES)) {
    return std::nullopt;
  }
  for (const auto& c : candidates) {
    if (c.kind != symbols::DescriptorKind::METHOD || c.dotted_path != first.dotted_path || !c.location ||
        c.location->path != first.location->path) {
      return std::nullopt;
    }
  }
  const std::string head = "these are " + std::to_string(candidates.size()) + " overloads of " +
                           first.dotted_path + " in " + first.location->path +
                           ": pass one's symbol, or name it as it is called with its parameter types";
  // The name as asked, without the arguments that chose none.
  std::string name = error.query();
  if (name.ends_with(')')) {
    int depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  if (listed && listed->parameter_lists().size() == candidates.size() &&
      std::all_of(listed->parameter_lists().begin(), listed->parameter_lists().end(),
                  [](const auto& list) { return list.has_value(); })) {
    std::vector<std::string> calls;
    std::set<std::string> spellings;  // the lists without their spaces
    for (const auto& list : listed->parameter_lists()) {
      calls.push_back(name + "(" + *list + ")");
      std::string spelling = *list;
      std::erase_if(spelling, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
      spellings.insert(std::move(spelling));
    }
    if (spellings.size() < calls.size()) {
      // One parameter list twice: no call tells those apart.
      return "these are " + std::to_string(candidates.size()) + " declarations of " + first.dotted_path + " in " +
             first.location->path + ", some with the same parameters (preprocessor conditions, #if or #ifdef, "
             "may choose between them): pass one's symbol";
    }
    return head + " or their number: " + common::join(calls, ", ");
  }
  return head + " (" + name + "(int, String)) or their number";
}

// What to say of an ambiguity among C or C++ declarations of which none
// defines the name (a struct named only as parameters' type, say): where
// its definition may be instead. None otherwise.
std::optional<std::string> undefined_note(const symbols::AmbiguousSymbolError& error) {
  const auto* listed = dynamic_cast<const detail::ParameterListedAmbiguity*>(&error);
  if (!listed || !listed->none_defines()) return std::nullopt;
  return "none of these " + std::to_string(error.total()) + " declarations defines " + common::repr(error.query()) +
         ": each names it without a body (a prototype, a forward declaration, the type of a parameter, a field "
         "or a return value), so its definition lies outside the repository's indexed files, in a file whose "
         "parse is partial, or behind a macro; searchCode finds the lines that name it";
}

// What to say of an ambiguity among Go declarations of one qualified name
// in files that Go builds under different conditions (roundtrip.go and
// roundtrip_js.go): which file builds when. None otherwise.
std::optional<std::string> build_condition_note(const symbols::AmbiguousSymbolError& error) {
  const auto* listed = dynamic_cast<const detail::ParameterListedAmbiguity*>(&error);
  const auto& candidates = error.candidates();
  if (!listed || candidates.size() < 2 || listed->build_conditions().size() != candidates.size() ||
      std::none_of(listed->build_conditions().begin(), listed->build_conditions().end(),
                   [](const auto& condition) { return condition.has_value(); })) {
    return std::nullopt;
  }
  std::set<std::string> paths;
  for (const auto& c : candidates) {
    if (!c.location || c.dotted_path != candidates.front().dotted_path) return std::nullopt;
    paths.insert(c.location->path);
  }
  if (paths.size() != candidates.size()) return std::nullopt;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& condition = listed->build_conditions()[i];
    files.push_back(candidates[i].location->path + " (" + (condition ? "builds for " + *condition : "no build condition") +
                    ")");
  }
  // A name that the runtime declares once per system lists ten of them.
  const std::string more = error.total() > candidates.size()
                               ? "; " + std::to_string(error.total() - candidates.size()) + " more not listed"
                               : "";
  return "these are " + std::to_string(candidates.size()) + " declarations of " + candidates.front().dotted_path +
         " in files that Go builds under different conditions (a //go:build line or a system or architecture "
         "that ends the file's name): " + common::join(files, ", ") + more + "; pass the symbol of the one for the "
         "target you mean";
}

// What to say of an ambiguity among the package or namespace statements of
// one name (Go's package clause and Java's package in every file of it):
// that a package has no one definition, and what does answer for it. None
// otherwise.
std::optional<std::string> package_note(const symbols::AmbiguousSymbolError& error) {
  const auto& candidates = error.candidates();
  if (candidates.size() < 2) return std::nullopt;
  std::set<std::string> paths;
  std::vector<std::string> folders;
  for (const auto& c : candidates) {
    if (c.kind != symbols::DescriptorKind::NAMESPACE || c.dotted_path != candidates.front().dotted_path ||
        !c.location || !paths.insert(c.location->path).second) {
      return std::nullopt;
    }
    const std::string folder = std::filesystem::path(c.location->path).parent_path().string();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  // The statements of several folders are those of several packages, one
  // file each (a Go package main in cmd/a and one in cmd/b).
  if (folders.size() != 1) return std::nullopt;
  const std::string& name = candidates.front().dotted_path;
  const std::string where = !folders.front().empty() ? " in " + folders.front() : "";
  return "these are the package or namespace statements of " + std::to_string(error.total()) + " files" + where +
         " that belong to " + name + ": a package is declared by each of its files and has no one definition; "
         "documentSymbols outlines one of them (a folder's note names its files), and goToDefinition finds what "
         "the package declares by its qualified name (" + name + ".Name)";
}

// The note of an ambiguity, if any.
std::optional<std::string> ambiguity_note(const symbols::AmbiguousSymbolError& error) {
  if (auto note = package_note(error)) return note;
  if (auto note = overload_note(error)) return note;
  if (auto note = build_condition_note(error)) return note;
  return undefined_note(error);
}

}  // namespace

common::JsonObject ambiguity_json(const symbols::AmbiguousSymbolError& error) {
  common::JsonArray candidates;
  for (const auto& c : error.candidates()) {
    candidates.emplace_back(common::JsonObject{
        {"symbol", c.symbol},
        {"qualifiedName", c.dotted_path},
        {"kind", std::string(symbols::to_string(c.kind))},
        {"path", c.location ? common::JsonValue(c.location->path) : common::JsonValue()},
        {"line", c.location ? common::JsonValue(c.location->range.start.line) : common::JsonValue()},
        {"definedInRepository", c.location.has_value()},
    });
  }
  common::JsonObject json{{"error", std::string(error.what())},
                          {"query", error.query()},
                          {"total", static_cast<std::int64_t>(error.total())},
                          {"candidates", std::move(candidates)}};
  if (auto note = ambiguity_note(error)) json.emplace_back("note", std::move(*note));
  return json;
}

std::string ambiguity_text(const symbols::AmbiguousSymbolError& error) {
  std::string text = std::string(error.what()) + "; pass one of these as the symbol:";
  for (const auto& c : error.candidates()) {
    // The qualified name tells apart candidates whose symbol is an opaque
    // syntax identifier.
    text += "\n  " + c.symbol + "  " + c.dotted_path + " (" + std::string(symbols::to_string(c.kind)) + ", ";
    text += c.location ? c.location->path + ":" + std::to_string(c.location->range.start.line + 1)
                       : std::string("not defined in this repository");
    text += ")";
  }
  if (error.total() > error.candidates().size()) {
    text += "\n  ... and " + std::to_string(error.total() - error.candidates().size()) +
            " more; a longer dotted name (Class.method) narrows the matches";
  }
  if (auto note = ambiguity_note(error)) text += "\n\nnote: " + *note;
  return text;
}

}  // namespace trevik::mcp
