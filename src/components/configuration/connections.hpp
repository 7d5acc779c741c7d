// Moved: the declarations are in interfaces/configuration.hpp. This forwarder goes
// away once no file includes it.
#pragma once

#include "interfaces/configuration.hpp"
