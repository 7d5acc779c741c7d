// Where this build put things, fixed when the tests were compiled.
#pragma once

#include <filesystem>

namespace trevik::test_support {

// The directory of the installed programs (trevik and the stand-in tools).
std::filesystem::path bin_dir();

}  // namespace trevik::test_support
