// Moved: the declarations are in interfaces/registry.hpp. This forwarder goes
// away once no file includes it.
#pragma once

#include "interfaces/registry.hpp"
