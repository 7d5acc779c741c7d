// The input of the SCIP targets: the bytes written as an index file and read
// back as an indexer's output is read; none when the reader refuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>

#include "fuzz_support.hpp"
#include "plinwick/scip.pb.h"
#include "scip/scip_convert.hpp"

namespace trevik::fuzz {

inline std::optional<::scip::Index> scip_index(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_dir() / "index.scip";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    return scip_convert::read_index_file(path);
  } catch (const scip_convert::ConvertError&) {
    return std::nullopt;
  }
}

}  // namespace trevik::fuzz
