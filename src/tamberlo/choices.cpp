// The persisted per-repository choices and the watch suppression rule.
#include "common/text.hpp"
#include "tamberlo/choices.hpp"

namespace trevik::tamberlo::detail {

// Presence decides here, not the value: an explicit false in `cli` wins over a stored true, and
// the registry isn't read. A slug without a row gets true.
bool resolve_scip_enabled(registry::Registry& registry, const std::string& slug, std::optional<bool> cli) {
  if (cli) return *cli;
  const auto row = registry.get(slug);
  return row ? row->scip_enabled : true;
}

std::optional<std::string> resolve_scheme(registry::Registry& registry, const std::string& slug,
                                          const std::optional<std::string>& scheme) {
  if (scheme) return scheme;
  const auto row = registry.get(slug);
  return row ? row->scheme_override : std::nullopt;
}

std::optional<std::string> resolve_language(registry::Registry& registry, const std::string& slug,
                                            const std::optional<std::string>& language) {
  if (language) return language;
  const auto row = registry.get(slug);
  return row ? row->language_override : std::nullopt;
}

std::vector<std::string> resolve_semantic_include(registry::Registry& registry, const std::string& slug,
                                                  const std::optional<std::vector<std::string>>& include) {
  // A given but empty vector still counts as a choice, so it overrides stored prefixes with none;
  // only nullopt falls through to the row.
  if (include) return *include;
  const auto row = registry.get(slug);
  return row ? row->semantic_include : std::vector<std::string>{};
}

void validate_language_override(const std::string& slug, const std::string& language_override) {
  if (INDEXER_BY_LANGUAGE.count(language_override)) return;
  std::vector<std::string> keys;
  // The map iterates sorted, so the message lists java, python, swift, typescript.
  for (const auto& [language, argv] : INDEXER_BY_LANGUAGE) keys.push_back(common::repr(language));
  throw UnsupportedLanguageError(
      common::repr(slug) + " has a persisted language override " + common::repr(language_override) +
      " that is no longer supported (expected one of [" + common::join(keys, ", ") + "])");
}

// Every check must pass before the attempt is skipped; anything that could change the outcome
// returns false and lets SCIP run again.
bool scip_suppressed(const std::optional<registry::RegisteredRepo>& entry, const SuppressionArgs& args) {
  if (!args.watch || !entry || !args.scip_enabled) return false;
  if (!INDEXER_BY_LANGUAGE.count(entry->language)) return false;
  if (entry->scip_state != registry::SCIP_FAILED && entry->scip_state != registry::SCIP_UNAVAILABLE)
    return false;
  // A new commit may index cleanly, so a failure counts only at the HEAD where it happened.
  if (entry->scip_failed_at_sha != args.head) return false;
  // Unset and false both differ from true, so only an explicit request for SCIP forces the retry.
  if (args.explicit_scip == true) return false;
  // With no stored override, a given language differs from nullopt and so also allows a retry.
  if (args.language && args.language != entry->language_override) return false;
  if (args.scheme && args.scheme != entry->scheme_override) return false;
  return true;
}

}  // namespace trevik::tamberlo::detail
