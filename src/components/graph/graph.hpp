// Moved: the declarations are in interfaces/graph.hpp. This forwarder goes
// away once no file includes it.
#pragma once

#include "interfaces/graph.hpp"
