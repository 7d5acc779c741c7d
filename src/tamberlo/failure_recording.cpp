// Best-effort recording of a failed run in the registry.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/text.hpp"
#include "common/warn.hpp"
#include "tamberlo/failure_recording.hpp"
#include "tamberlo/scip_stage.hpp"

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
