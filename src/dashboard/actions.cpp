// Operator actions: start an index run of a path, repeat one of a registered
// repository, and forget a repository after the operator typed its slug.
#include "common/text.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/mcp.hpp"
#include "tamberlo/forget.hpp"

namespace trevik::dashboard {
namespace {

// The truth value of a JSON value: false for false, null, zero, "", [] and
// {}; true for everything else (so the text "false" is true).
bool truth(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

struct RunChoices {
  bool semantic = false;
  std::optional<bool> scip;
};

RunChoices choices_of(const nlohmann::json& body) {
  RunChoices choices;
  if (body.contains("semantic")) choices.semantic = truth(body["semantic"]);
  if (body.contains("scip") && !body["scip"].is_null()) choices.scip = truth(body["scip"]);
  return choices;
}

ApiAnswer spawn_or_error(const std::string& path, const RunChoices& choices) {
  common::JsonObject result = mcp::spawn_index(path, {.semantic = choices.semantic, .scip = choices.scip});
  for (const auto& [key, value] : result) {
    if (key != "error") continue;
    const auto* text = std::get_if<std::string>(&value.variant());
    throw DashboardError(400, text ? *text : common::write_json(value));
  }
  bool already_running = false;
  for (const auto& [key, value] : result) {
    if (key == "alreadyRunning") {
      const auto* flag = std::get_if<bool>(&value.variant());
      already_running = flag && *flag;
    }
  }
  if (!already_running) return {202, std::move(result)};
  common::JsonObject rest;
  for (auto& [key, value] : result) {
    if (key != "alreadyRunning") rest.emplace_back(key, std::move(value));
  }
  return {409, std::move(rest)};
}

}  // namespace

namespace handlers {

ApiAnswer index_action(const QueryMap&, const nlohmann::json& body) {
  if (!body.contains("path") || !body["path"].is_string() || body["path"].get<std::string>().empty()) {
    throw DashboardError(400, "body must include a string 'path'");
  }
  return spawn_or_error(body["path"].get<std::string>(), choices_of(body));
}

ApiAnswer reindex_action(const std::string& slug, const QueryMap&, const nlohmann::json& body) {
  const auto entry = repo_entry_or_404(slug);
  if (const auto vanished = tamberlo::vanished_folder_message(slug, entry.path))
    throw DashboardError(400, *vanished);
  return spawn_or_error(entry.path, choices_of(body));
}

ApiAnswer forget_action(const std::string& slug, const QueryMap&, const nlohmann::json& body) {
  repo_entry_or_404(slug);
  if (!body.contains("confirm") || !body["confirm"].is_string() ||
      body["confirm"].get<std::string>() != slug) {
    throw DashboardError(400, "confirm must be the exact slug " + common::repr(slug));
  }
  // A run that was spawned but has not taken the build lock yet would
  // re-register the repository right after the forget: refuse while one is in
  // flight.
  for (const auto& [key, value] : mcp::indexing_fields(slug, /*indexed=*/true)) {
    const auto* run = std::get_if<common::JsonObject>(&value.variant());
    if (key != "indexing" || !run) continue;
    for (const auto& [field, state] : *run) {
      const auto* text = std::get_if<std::string>(&state.variant());
      if (field == "state" && text && (*text == "starting" || *text == "running")) {
        throw DashboardError(409, "an index run is in flight for " + common::repr(slug));
      }
    }
  }
  const tamberlo::ForgetResult result = tamberlo::forget_repo(slug);
  if (result.ok) return {200, {{"ok", true}, {"message", result.message}}};
  throw DashboardError(result.refusal == tamberlo::ForgetRefusal::LOCK_HELD ? 409 : 400, result.message);
}

}  // namespace handlers
}  // namespace trevik::dashboard
