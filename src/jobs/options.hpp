// The data-root override shared by the coordination functions.
#pragma once

#include "interfaces/configuration.hpp"

namespace trevik::jobs {

struct RootOption {
  // Passed unchanged to the configuration component; none: its default.
  configuration::OptionalRoot root;
};

}  // namespace trevik::jobs
