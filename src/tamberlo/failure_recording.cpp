// Best-effort recording of a failed run in the registry.
#include <cxxabi.h>
#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "common/text.hpp"
#include "common/warn.hpp"
#include "tamberlo/failure_recording.hpp"

namespace trevik::tamberlo::detail {
namespace {

// The error's type name: the one an Error carries, else the demangled C++ name.
std::string type_name_of(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const common::Error*>(&error)) return ours->type_name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : typeid(error).name();
}

}  // namespace

std::optional<std::string> failure_reason_line(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  std::size_t header = 0;
  while (header < lines.size() && common::strip(lines[header]).empty()) ++header;
  if (header == lines.size()) return std::nullopt;
  const std::string head = common::strip(lines[header]);
  if (head.empty() || head.back() != ':') return lines[header];
  static const RE2 error_word(R"((?i)\berror\b)");
  std::optional<std::string> why;
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    const std::string line = common::strip(lines[i]);
    if (line.empty()) continue;
    if (RE2::PartialMatch(line, error_word)) {
      why = line;
      break;
    }
    why = line;  // the last non-blank line, unless an error line comes
  }
  if (!why) return lines[header];
  const std::size_t command = head.find(" (");
  return (command == std::string::npos ? head.substr(0, head.size() - 1) : head.substr(0, command)) + ": " +
         *why;
}

std::string failure_summary(const std::exception& error) {
  return failure_reason_line(error.what()).value_or(type_name_of(error));
}

void record_failure_best_effort(registry::Registry& registry, const std::string& slug,
                                const std::filesystem::path& repo_path, const std::string& language,
                                const std::string& reason, const std::string& text) {
  try {
    // The registry keeps UTF-8 text only; an error's text may carry bytes of
    // a path or of a tool's output that are not.
    registry.record_failure(slug, repo_path.string(), language, registry::ORIGIN_FAILED_HARD,
                            common::decode_utf8_replace(reason), common::decode_utf8_replace(text));
  } catch (const std::exception& e) {
    common::warn("recording the failed run for " + slug + " also failed — " + failure_summary(e) +
                 "; the original failure (" + reason +
                 ") is still raised and reported, but the registry row was not updated.");
  }
}

}  // namespace trevik::tamberlo::detail
