// Moved: the declarations are in interfaces/models.hpp. This forwarder goes
// away once no file includes it.
#pragma once

#include "interfaces/models.hpp"
