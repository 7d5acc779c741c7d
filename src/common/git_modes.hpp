// The mode texts of git index entries ("git ls-files --stage") that are not
// ordinary files.
//
// Threads: constants only.
#pragma once

#include <string_view>

namespace trevik::common {

// A submodule entry (gitlink).
inline constexpr std::string_view GITLINK_MODE = "160000";
// A symbolic link.
inline constexpr std::string_view SYMLINK_MODE = "120000";

}  // namespace trevik::common
