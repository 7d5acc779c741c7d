// Where this build put things, fixed when the tests were compiled.
#pragma once

#include <filesystem>
#include <string_view>

namespace trevik::test_support {

// The directory of the installed programs (trevik and the stand-in tools).
std::filesystem::path bin_dir();

// A program built for the tests only (a driver, a second process), by name.
std::filesystem::path test_program(std::string_view name);

}  // namespace trevik::test_support
