/*
 * Keeps each flag's value as text in one map: the add_ methods register names with defaults,
 * parse() overwrites those values from the command line, and the getters read them back.
 * Registration must therefore come before parse(), which rejects a name not in the map. A getter
 * given an unregistered name throws std::out_of_range, not FlagError.
 */
#include "zoekt/flags.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

namespace trevik::zoekt {

namespace {

std::optional<bool> parse_bool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void Flags::add_bool(const std::string& name, bool value, std::string help) {
  flags_[name] = {true, value ? "true" : "false", std::move(help)};
}

void Flags::add_string(const std::string& name, std::string value, std::string help) {
  flags_[name] = {false, std::move(value), std::move(help)};
}

std::vector<std::string> Flags::parse(int argc, char** argv) {
  std::vector<std::string> positional;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag, so it ends parsing and is kept as a positional
    // argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first '=' splits: "-index=a=b" gives the value "a=b", and "-index=" an empty value,
    // which does not count as missing.
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    auto found = flags_.find(body);
    if (found == flags_.end()) throw FlagError("flag provided but not defined: -" + body);
    Flag& flag = found->second;
    if (flag.is_bool) {
      // A boolean never looks at the next argument: "-incremental false" sets true and leaves
      // "false" as the first positional.
      auto parsed = parse_bool(value.value_or("true"));
      if (!parsed) throw FlagError("invalid boolean value \"" + *value + "\" for -" + body);
      flag.value = *parsed ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) throw FlagError("flag needs an argument: -" + body);
      // The next argument is taken whatever it looks like, even one starting with '-'.
      value = argv[++i];
    }
    flag.value = *value;
  }
  for (; i < argc; ++i) positional.emplace_back(argv[i]);
  return positional;
}

bool Flags::get_bool(const std::string& name) const { return flags_.at(name).value == "true"; }

const std::string& Flags::get_string(const std::string& name) const { return flags_.at(name).value; }

long long Flags::get_count(const std::string& name) const {
  const std::string& text = get_string(name);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not part of the number, so "12k" yields 12
  // with `end` at the 'k'; the end check rejects it. Empty and overflowing text set `error`.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) {
    throw FlagError("invalid value \"" + text + "\" for flag -" + name);
  }
  return value;
}

void Flags::add_index() {
  const char* home = std::getenv("HOME");
  add_string("index", (std::filesystem::path(home ? home : ".") / ".zoekt").string(),
             "directory holding the shards");
}

int Flags::usage_error(const std::string& message) const {
  std::cerr << program_ << ": " << message << "\nUsage: " << program_ << " " << synopsis_ << "\n";
  for (const auto& [name, flag] : flags_) {
    std::cerr << "  -" << name << (flag.is_bool ? "" : " value") << "\n    " << flag.help << "\n";
  }
  return 2;
}

}  // namespace trevik::zoekt
