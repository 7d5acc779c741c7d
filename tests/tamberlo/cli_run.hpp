// Runs the real `trevik` program as a child process with its data directory
// in a temporary folder, for tests that compare what it prints.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace trevik::tamberlo::testing {

struct CliResult {
  int status = 0;
  std::string out{};
  std::string err{};
  bool operator==(const CliResult&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const CliResult& r) {
    return os << "{status " << r.status << ", out \"" << r.out << "\", err \"" << r.err << "\"}";
  }
};

// A temporary data directory (TREVIK_HOME) and the runs of trevik over it.
class CliHome {
 public:
  CliHome() = default;
  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path registry_path() const { return home_.path() / "registry.db"; }
  // Runs `trevik args...` with TREVIK_HOME set to this home, the removed
  // variable unset unless `env` sets it, and `env` laid over the rest.
  CliResult run(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {}) const;

 private:
  test_support::TempDir home_{"trevik-cli-"};
};

// The program under test.
std::string trevik_program();

}  // namespace trevik::tamberlo::testing
