// The one way the system reports a problem it works around: a line
// "warning: <message>" on standard error.
//
// Threads: any thread; each call writes its whole line at once, so lines of
// two threads never interleave. Errors: none (a failed write is ignored).
#pragma once

#include <string_view>

namespace trevik::common {

void warn(std::string_view message);

}  // namespace trevik::common
