// The names of a slug's files in the shard folder.
#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "interfaces/configuration.hpp"

namespace trevik::configuration {
namespace {

// The part of `name` after "<slug>_v", or none when it does not start so.
std::optional<std::string_view> after_slug_prefix(std::string_view slug, std::string_view name) {
  if (slug.empty() || name.size() < slug.size() + 2 || name.substr(0, slug.size()) != slug ||
      name.substr(slug.size(), 2) != "_v") {
    return std::nullopt;
  }
  return name.substr(slug.size() + 2);
}

}  // namespace

bool is_zoekt_shard_name(std::string_view slug, std::string_view name) {
  static const RE2 rest(R"([0-9]+\.[0-9]{5}\.zoekt)");
  const auto tail = after_slug_prefix(slug, name);
  return tail && RE2::FullMatch(*tail, rest);
}

bool is_zoekt_temp_shard_name(std::string_view slug, std::string_view name) {
  // zoekt writes "<shard>.<random>.tmp"; the stand-in's partial files add
  // ".part<k>" before ".tmp".
  static const RE2 rest(R"([0-9]+\.[0-9]{5}\.zoekt(\.[A-Za-z0-9]+)+\.tmp)");
  const auto tail = after_slug_prefix(slug, name);
  return tail && RE2::FullMatch(*tail, rest);
}

}  // namespace trevik::configuration
