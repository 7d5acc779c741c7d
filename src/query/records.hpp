// Records and the error type that navigation answers carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "interfaces/models.hpp"

namespace trevik::query {

// Freshness of the snapshot an answer was read from.
struct FreshnessSnapshot {
  std::optional<std::string> commit{};
  std::optional<common::DateTime> generated_at{};  // with the offset as written
  bool stale = false;
  models::Freshness freshness = models::Freshness::UNKNOWN;
  common::TimePoint checked_at{};
  std::optional<std::string> generation{};
  bool operator==(const FreshnessSnapshot&) const = default;
};

// The outline of one file, or why none can be given. `entries` is none
// exactly when `error` is set.
struct DocumentSymbolsResult {
  std::optional<std::vector<models::DocumentSymbolEntry>> entries{};
  std::optional<std::string> error{};
  std::optional<models::Coverage> coverage{};
  FreshnessSnapshot freshness{};
  bool operator==(const DocumentSymbolsResult&) const = default;
};

// A navigation tool that only SCIP data can answer has no usable data in
// this snapshot (or was asked about a syntax identifier). The error's text is
// the message.
class CapabilityUnavailableError : public common::Error {
 public:
  struct Fields {
    std::string capability;
    std::string message;
    std::string reason;
    std::string recovery;
    std::optional<FreshnessSnapshot> freshness{};
  };

  explicit CapabilityUnavailableError(Fields fields);

  const std::string& capability() const noexcept { return capability_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& recovery() const noexcept { return recovery_; }
  const std::optional<FreshnessSnapshot>& freshness() const noexcept { return freshness_; }

 private:
  std::string capability_{};
  std::string reason_{};
  std::string recovery_{};
  std::optional<FreshnessSnapshot> freshness_{};
};

// The reason of the type hierarchy's refusal of a snapshot in which no
// symbol carries relationship data.
inline constexpr char NO_RELATIONSHIP_DATA[] = "no SCIP relationship data in this snapshot";

// Answers of the service's operations.
struct DefinitionsResult {
  std::vector<models::Location> locations{};
  FreshnessSnapshot freshness{};
  bool operator==(const DefinitionsResult&) const = default;
};

struct SymbolLocationsResult {
  std::string symbol{};
  std::vector<models::Location> locations{};
  FreshnessSnapshot freshness{};
  bool operator==(const SymbolLocationsResult&) const = default;
};

struct CallHierarchyResult {
  std::string symbol{};
  std::vector<models::CallHierarchyEntry> incoming{};
  std::vector<models::CallHierarchyEntry> outgoing{};
  FreshnessSnapshot freshness{};
  bool operator==(const CallHierarchyResult&) const = default;
};

struct TypeHierarchyResult {
  std::string symbol{};
  std::vector<models::TypeHierarchyEntry> supertypes{};
  std::vector<models::TypeHierarchyEntry> subtypes{};
  FreshnessSnapshot freshness{};
  bool operator==(const TypeHierarchyResult&) const = default;
};

// A supertype that a type's declaration names in its header: as written
// there, and the type declaration of the snapshot it names, when one does.
struct WrittenSupertype {
  std::string written{};
  std::optional<std::string> qualified_name{};
  std::optional<models::Location> location{};
  bool operator==(const WrittenSupertype&) const = default;
};

struct IndexStatus {
  bool indexed = false;
  FreshnessSnapshot freshness{};
  bool operator==(const IndexStatus&) const = default;
};

}  // namespace trevik::query
