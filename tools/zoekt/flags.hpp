// Command-line flags in the style both zoekt programs use: "-name value",
// "-name=value", "--name" spellings; boolean flags take no separate value
// ("-flag" or "-flag=false"). Parsing stops at the first argument that is
// not a flag, or after "--".
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace trevik::zoekt {

TREVIK_DEFINE_ERROR(FlagError, common::Error);

class Flags {
 public:
  // `synopsis` follows the program name on the usage line ("[flags] REPO...").
  Flags(std::string program, std::string synopsis)
      : program_(std::move(program)), synopsis_(std::move(synopsis)) {}

  // -index, the shard folder; zoekt's default is ~/.zoekt.
  void add_index();
  void add_bool(const std::string& name, bool value, std::string help);
  void add_string(const std::string& name, std::string value, std::string help);

  // Parses argv[1..]; throws FlagError for an unknown flag, a missing value
  // or a boolean that does not parse. Returns the positional arguments.
  std::vector<std::string> parse(int argc, char** argv);

  bool get_bool(const std::string& name) const;
  const std::string& get_string(const std::string& name) const;
  // A flag's value as a non-negative integer; throws FlagError.
  long long get_count(const std::string& name) const;
  // Writes "<program>: <message>", the usage line and every flag's help to
  // stderr; returns the exit status for a usage error (2).
  int usage_error(const std::string& message) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string value;
    std::string help;
  };
  std::string program_;
  std::string synopsis_;
  std::map<std::string, Flag> flags_;
};

}  // namespace trevik::zoekt
