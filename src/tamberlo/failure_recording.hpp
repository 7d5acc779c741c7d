// The best-effort record of a failed index run in the registry.
//
// Ownership: borrows an open Registry that the caller owns and closes.
// Threads: no state; the registry handle's own rules apply.
// Errors: a failing write is reported as a warning, never raised; an
// interrupt passes through.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/registry.hpp"

namespace trevik::tamberlo {

namespace detail {

// The line of a failure text that says why. A first non-blank line that
// ends in ":" is a header ("<step> failed (<command>):"): then the first
// later line with the word "error" (any case), else the last non-blank
// line, stripped, after the header's part before " (" and ": ". Otherwise
// the first non-blank line; none when every line is blank.
std::optional<std::string> failure_reason_line(std::string_view text);

// The line of the error's message that says why (failure_reason_line: past
// a "<step> failed (<command>):" header to the error line), else its type
// name.
std::string failure_summary(const std::exception& error);

// Marks the slug's row failed (ORIGIN_FAILED_HARD, `reason`, `text`). When
// that write raises, prints one "warning: recording the failed run for
// <slug> also failed — ..." line and returns; the caller raises its own
// error either way. An interrupt passes through.
void record_failure_best_effort(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path, const std::string& language,
                                const std::string& reason, const std::string& text);

}  // namespace detail

}  // namespace trevik::tamberlo
