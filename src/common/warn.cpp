/*
 * Builds the whole line in memory first, so that standard error gets it in one write.
 */
#include "common/warn.hpp"

#include <iostream>
#include <string>

namespace trevik::common {

void warn(std::string_view message) {
  std::string line = "warning: ";
  line += message;
  line += '\n';
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

}  // namespace trevik::common
