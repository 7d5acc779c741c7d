// Combining the hashes of several values, for std::hash of value records.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>

namespace trevik::common {

inline void hash_combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Hash of all arguments in order, each hashed with its std::hash.
template <class... Ts>
std::size_t hash_values(const Ts&... values) {
  std::size_t seed = 0;
  (hash_combine(seed, std::hash<Ts>{}(values)), ...);
  return seed;
}

// Hash of a sequence (a vector, a string list, ...) element by element.
template <class Sequence>
std::size_t hash_sequence(const Sequence& values) {
  std::size_t seed = values.size();
  for (const auto& v : values) hash_combine(seed, std::hash<std::decay_t<decltype(v)>>{}(v));
  return seed;
}

}  // namespace trevik::common
