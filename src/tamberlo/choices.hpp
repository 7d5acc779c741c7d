// The per-repository choices an index run persists (SCIP on or off, the
// Swift scheme, a language override, semantic include prefixes) and the rule
// that keeps `watch` from repeating a SCIP attempt that already failed.
//
// Ownership: every function borrows an open Registry that the caller owns
// and closes, and keeps nothing after it returns.
// Threads: no state; the registry handle's own rules apply.
// Errors: UnsupportedLanguageError as validate_language_override states;
// registry and SQLite errors propagate unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "interfaces/registry.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::tamberlo {

namespace detail {

// Each returns the explicit value when given, else the slug's stored
// choice, else the default (SCIP on, no scheme, no language override, no
// include prefixes).
bool resolve_scip_enabled(registry::Registry& registry, const std::string& slug, std::optional<bool> cli);
std::optional<std::string> resolve_scheme(registry::Registry& registry, const std::string& slug,
                                          const std::optional<std::string>& scheme);
std::optional<std::string> resolve_language(registry::Registry& registry, const std::string& slug,
                                            const std::optional<std::string>& language);
std::vector<std::string> resolve_semantic_include(registry::Registry& registry, const std::string& slug,
                                                  const std::optional<std::vector<std::string>>& include);

// Raises UnsupportedLanguageError "'<slug>' has a persisted language
// override '<x>' that is no longer supported (expected one of [...])" when
// `language_override` is not a key of INDEXER_BY_LANGUAGE.
void validate_language_override(const std::string& slug, const std::string& language_override);

// The run's values the suppression rule reads; `explicit_scip`, `language`
// and `scheme` are the run's explicit arguments, not the resolved ones.
struct SuppressionArgs {
  bool watch = false;
  bool scip_enabled = true;
  std::optional<bool> explicit_scip{};
  std::optional<std::string> language{};
  std::optional<std::string> scheme{};
  std::string head{};
};

// True when a watch reindex would repeat a SCIP attempt that already failed
// (or was unavailable) at this very HEAD with the same language and scheme.
bool scip_suppressed(const std::optional<registry::RegisteredRepo>& entry, const SuppressionArgs& args);

}  // namespace detail

}  // namespace trevik::tamberlo
