// The system's JSON values as nlohmann documents (the protocol's own
// encoding, which writes non-finite numbers as null). Internal to the MCP
// component.
#pragma once

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace trevik::mcp::detail {

template <class Json>
Json to_nlohmann(const common::JsonValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, common::JsonArray>) {
          Json out = Json::array();
          for (const auto& item : v) out.push_back(to_nlohmann<Json>(item));
          return out;
        } else if constexpr (std::is_same_v<T, common::JsonObject>) {
          Json out = Json::object();
          for (const auto& [key, item] : v) out[key] = to_nlohmann<Json>(item);
          return out;
        } else {
          return Json(v);
        }
      },
      value.variant());
}

}  // namespace trevik::mcp::detail
