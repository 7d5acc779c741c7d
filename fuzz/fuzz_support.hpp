// Small helpers shared by the libFuzzer targets: the input as text, and a
// scratch directory made once per process and removed at its exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace trevik::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fresh directory under the system's temporary folder, the same one for
// every call in this process.
const std::filesystem::path& scratch_dir();

}  // namespace trevik::fuzz
