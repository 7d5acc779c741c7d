// The argument parser of the `trevik` command: one table of subcommands and
// their arguments drives parsing, the usage lines and the help text.
//
// Rules: a subcommand is required; options take their value as the next word
// or after "="; "--" ends the options; a word that starts with "-" (other
// than "-" itself and a negative number) is an option; long names must be
// written out in full; -h/--help prints the help of the parser it belongs to
// and ends with 0; every usage error prints the usage and one error line and
// ends with 2.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "cli/cli_internal.hpp"
#include "common/version.hpp"

namespace trevik::cli {
namespace {

constexpr std::string_view PROG = "trevik";
// Help text column limits, as a terminal of 80 columns would show them.
constexpr std::size_t TEXT_WIDTH = 78;
// An invocation too wide for this column does not push the column further right; format_section
// puts its help on the next line instead.
constexpr std::size_t MAX_HELP_POSITION = 24;

// The kind decides how parse_subcommand treats a word: FLAG, BOOLEAN_PAIR and the two EXCLUSIVE
// kinds take no value, and the other options take one and hand it to assign_value. The switches in
// invocation, usage_parts and parse_subcommand treat a kind they do not list as an option with one
// value, so a new kind without a value needs a case in each of them.
enum class Kind {
  POSITIONAL,
  VALUE,            // --opt VALUE
  APPEND,           // --opt VALUE, repeatable, appends
  CHOICE,           // --opt VALUE, one of the choices
  INT,              // --opt N
  REAL,             // --opt SECONDS (finite, not negative)
  FLAG,             // --opt sets true
  BOOLEAN_PAIR,     // --opt / --no-opt, the later one wins
  EXCLUSIVE_TRUE,   // --opt, excludes EXCLUSIVE_FALSE of the same dest
  EXCLUSIVE_FALSE,  // --no-opt
};

// Selects the ParsedArgs field that assign_value fills. The kinds without a value do not go
// through it: parse_subcommand picks their field from the Kind, with FLAG setting no_open,
// BOOLEAN_PAIR setting scip and the EXCLUSIVE kinds setting semantic. A further flag or pair
// therefore needs its own branch there, not just a new Dest.
enum class Dest { PATH, SLUG, SCHEME, SEMANTIC_INCLUDE, LANGUAGE, SCIP, SEMANTIC, PORT, NO_OPEN, DEBOUNCE };

// An option's name includes its leading dashes, because parse_subcommand compares it with the
// typed word as it stands. A BOOLEAN_PAIR name must start with "--", since its negative form is
// built by cutting off the first two characters.
struct Argument {
  Kind kind;
  Dest dest;
  std::string name;     // "path", "--slug"; the positive name of a pair
  std::string help;     // empty: none
  std::string metavar;  // value placeholder in usage and help
};

// One row of the table. The order of `args` matters: it is the order in the usage and the help,
// and the positionals are filled from the command line in that order.
struct Subcommand {
  std::string name;
  std::string help;
  std::vector<Argument> args;
  Handler func;
  bool offer_semantic = false;
};

const char SCIP_HELP[] =
    "attempt SCIP enrichment (default: the persisted choice, enabled for a new repo; a failing SCIP "
    "attempt degrades to exit-0 degraded — the syntax baseline always publishes)";

Argument slug_option() {
  return {Kind::VALUE, Dest::SLUG, "--slug", "override the auto-derived slug", "SLUG"};
}
Argument scheme_option() {
  return {Kind::VALUE, Dest::SCHEME, "--scheme",
          "Xcode scheme to build (Swift repos using xcodebuild with more than one scheme)", "SCHEME"};
}
// The metavar stays empty because value_text shows the list of choices for a CHOICE.
Argument language_option() {
  return {Kind::CHOICE, Dest::LANGUAGE, "--language",
          "select the SCIP enrichment language instead of detecting it from git-tracked files (never "
          "restricts syntax coverage; persisted and reused by reindex/watch)",
          ""};
}
// The --scip/--no-scip pair.
Argument scip_flag() { return {Kind::BOOLEAN_PAIR, Dest::SCIP, "--scip", SCIP_HELP, ""}; }
// The exclusive --semantic / --no-semantic group.
std::vector<Argument> semantic_flag() {
  // The two entries must stay next to each other with the true one first: usage_parts looks one
  // element ahead to print them as a single "[--semantic | --no-semantic]".
  return {{Kind::EXCLUSIVE_TRUE, Dest::SEMANTIC, "--semantic",
           "build the semantic (vector) index when the `semantic` extra is installed", ""},
          {Kind::EXCLUSIVE_FALSE, Dest::SEMANTIC, "--no-semantic",
           "skip the semantic stage even when the `semantic` extra is installed", ""}};
}
Argument slug_positional() { return {Kind::POSITIONAL, Dest::SLUG, "slug", "", ""}; }

// Takes `head` by value so that a braced list can be passed, extended in place and returned.
std::vector<Argument> concat(std::vector<Argument> head, const std::vector<Argument>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The subcommands in the order the help lists them.
std::vector<Subcommand> build_parser() {
  return {
      {"index", "index a repo",
       concat({{Kind::POSITIONAL, Dest::PATH, "path", "path to the repo to index", ""},
               slug_option(),
               scheme_option(),
               {Kind::APPEND, Dest::SEMANTIC_INCLUDE, "--semantic-include",
                "force-include a path prefix the generated-file filter would skip (repeatable; "
                "persisted and reused by reindex/watch)",
                "PATH"},
               language_option(),
               scip_flag()},
              semantic_flag()),
       detail::cmd_index, true},
      {"list", "list indexed repos", {}, detail::cmd_list},
      {"status", "show a repo's index status", {slug_positional()}, detail::cmd_status},
      {"reindex", "re-run indexing for a registered repo",
       concat({slug_positional(), scip_flag()}, semantic_flag()), detail::cmd_reindex},
      {"forget", "remove a repo's registration and published index", {slug_positional()}, detail::cmd_forget},
      {"dashboard",
       "serve the localhost operator dashboard",
       {{Kind::INT, Dest::PORT, "--port", "port (default: TREVIK_DASHBOARD_PORT or 6080)", "PORT"},
        {Kind::FLAG, Dest::NO_OPEN, "--no-open", "do not open the browser automatically", ""}},
       detail::cmd_dashboard},
      {"watch", "watch a repo and debounce-reindex on change",
       concat({{Kind::POSITIONAL, Dest::PATH, "path", "path to the repo to watch", ""},
               slug_option(),
               scheme_option(),
               {Kind::REAL, Dest::DEBOUNCE, "--debounce", "quiet-period seconds (default: 5.0)", "DEBOUNCE"},
               language_option(),
               scip_flag()},
              semantic_flag()),
       detail::cmd_watch},
  };
}

// Gives "{a,b}", used as the placeholder for a choice in both usage and help.
std::string choices_text(const std::vector<std::string>& choices) {
  std::string text = "{";
  for (std::size_t i = 0; i < choices.size(); ++i) text += (i ? "," : "") + choices[i];
  return text + "}";
}

// Gives "'a', 'b'", the form used in the "choose from" part of error messages.
std::string quoted_choices(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) text += (i ? ", '" : "'") + choices[i] + "'";
  return text;
}

std::vector<std::string> subcommand_names(const std::vector<Subcommand>& subcommands) {
  std::vector<std::string> names;
  for (const auto& s : subcommands) names.push_back(s.name);
  return names;
}

// The placeholder of an option's value.
std::string value_text(const Argument& a) {
  return a.kind == Kind::CHOICE ? choices_text(detail::language_choices()) : a.metavar;
}

// How the argument is written in the help's left column.
std::string invocation(const Argument& a) {
  switch (a.kind) {
    case Kind::POSITIONAL: return a.name;
    // For "--scip", substr(2) leaves "scip", so the column reads "--scip, --no-scip".
    case Kind::BOOLEAN_PAIR: return a.name + ", --no-" + a.name.substr(2);
    case Kind::FLAG:
    case Kind::EXCLUSIVE_TRUE:
    case Kind::EXCLUSIVE_FALSE: return a.name;
    default: return a.name + " " + value_text(a);
  }
}

// The usage parts: optionals first (a pair or an exclusive group as one
// part), then positionals.
std::pair<std::vector<std::string>, std::vector<std::string>> usage_parts(const std::vector<Argument>& args) {
  std::vector<std::string> optionals{"[-h]"};
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Argument& a = args[i];
    switch (a.kind) {
      case Kind::POSITIONAL: positionals.push_back(a.name); break;
      case Kind::BOOLEAN_PAIR: optionals.push_back("[" + a.name + " | --no-" + a.name.substr(2) + "]"); break;
      case Kind::EXCLUSIVE_TRUE:
        // The bounds check comes first, so a lone EXCLUSIVE_TRUE at the end of the list is printed
        // on its own. When the partner follows, the extra ++i skips it; without that it would
        // appear a second time as its own part.
        if (i + 1 < args.size() && args[i + 1].kind == Kind::EXCLUSIVE_FALSE) {
          optionals.push_back("[" + a.name + " | " + args[i + 1].name + "]");
          ++i;
        } else {
          optionals.push_back("[" + a.name + "]");
        }
        break;
      case Kind::FLAG:
      case Kind::EXCLUSIVE_FALSE: optionals.push_back("[" + a.name + "]"); break;
      default: optionals.push_back("[" + a.name + " " + value_text(a) + "]");
    }
  }
  return {optionals, positionals};
}

// Greedy line filling of usage parts; the first line follows `prefix`.
std::vector<std::string> fill_lines(const std::vector<std::string>& parts, std::size_t indent,
                                    std::optional<std::size_t> prefix) {
  std::vector<std::string> lines;
  std::string line;
  // Starts one column short because each part is charged for a space before it, and the first part
  // on a line has none. With an indent of 20 and a first part of 6 characters, the length goes
  // from 19 to 26, which is 20 + 6.
  std::size_t line_len = (prefix ? *prefix : indent) - 1;
  for (const auto& part : parts) {
    // The check for an empty line lets a part wider than the whole line stand alone on it, instead
    // of first pushing an empty line.
    if (line_len + 1 + part.size() > TEXT_WIDTH && !line.empty()) {
      lines.push_back(line);
      line.clear();
      line_len = indent - 1;
    }
    line += (line.empty() ? "" : " ") + part;
    line_len += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Usage that fits in TEXT_WIDTH stays on one line. Otherwise the optionals are filled after the
// program name and the positionals start on a line of their own. Either way the text ends with a
// newline, which usage_error relies on to start its message on a new line.
std::string usage_text(const std::string& prog, const std::vector<std::string>& optionals,
                       const std::vector<std::string>& positionals) {
  const std::string prefix = "usage: ";
  std::string one_line = prefix + prog;
  for (const auto& p : optionals) one_line += " " + p;
  for (const auto& p : positionals) one_line += " " + p;
  if (one_line.size() <= TEXT_WIDTH) return one_line + "\n";
  // Continuation lines start under the first optional: for "usage: trevik index" that is 7 + 12 +
  // 1 = 20 columns.
  const std::size_t indent = prefix.size() + prog.size() + 1;
  std::vector<std::string> with_prog{prog};
  with_prog.insert(with_prog.end(), optionals.begin(), optionals.end());
  // The program name is filled as the first part, starting at column 7 after "usage: ", so its
  // width counts towards the first line.
  std::vector<std::string> lines = fill_lines(with_prog, indent, prefix.size());
  for (const auto& l : fill_lines(positionals, indent, std::nullopt)) lines.push_back(l);
  std::string text = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += (i ? std::string(indent, ' ') : "") + lines[i] + "\n";
  return text;
}

// Words of `text` filled into lines of at most `width` columns.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_columns = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    // Consecutive spaces produce empty words, which are dropped, so a run of blanks in a help text
    // collapses into one.
    if (word.empty()) continue;
    // Columns, not bytes: count the bytes that start a UTF-8 character.
    std::size_t columns = 0;
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are not counted, so the
    // three-byte "—" in SCIP_HELP counts as one column.
    for (unsigned char c : word) columns += (c & 0xC0) != 0x80;
    // A word wider than `width` is not split; it gets a line of its own and runs over.
    if (!line.empty() && line_columns + 1 + columns > width) {
      lines.push_back(line);
      line.clear();
      line_columns = 0;
    }
    line += (line.empty() ? "" : " ") + word;
    line_columns += (line_columns ? 1 : 0) + columns;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// An indent of 2 is used for ordinary entries and 4 for the subcommands, which are listed beneath
// their choice list.
struct HelpEntry {
  std::string invocation;
  std::string help;
  std::size_t indent;
};

// `help_position` must be smaller than TEXT_WIDTH, or the unsigned subtraction for the wrap width
// would wrap around. help_position_for caps it at 24, which leaves at least 54 columns for the
// help.
std::string format_section(const std::string& title, const std::vector<HelpEntry>& entries,
                           std::size_t help_position) {
  std::string text = title + ":\n";
  for (const auto& e : entries) {
    std::string head = std::string(e.indent, ' ') + e.invocation;
    if (e.help.empty()) {
      text += head + "\n";
      continue;
    }
    // A help text that is not empty must hold at least one word other than spaces, because
    // lines[0] is read below without a check.
    const auto lines = wrap_words(e.help, TEXT_WIDTH - help_position);
    // At least two spaces must separate the invocation from its help; when they do not fit, the
    // help starts on the next line at the same column.
    if (head.size() + 2 <= help_position) {
      text += head + std::string(help_position - head.size(), ' ') + lines[0] + "\n";
    } else {
      text += head + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) text += std::string(help_position, ' ') + lines[i] + "\n";
  }
  return text;
}

// For `dashboard` the widest entry is "--port PORT" at 2 + 11 = 13 columns, so the help starts at
// 15. For `index`, "--semantic-include PATH" would need 2 + 23 + 2 = 27, so the cap of 24 applies
// and that entry's help moves to the next line.
std::size_t help_position_for(const std::vector<HelpEntry>& entries) {
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, e.indent + e.invocation.size());
  return std::min(longest + 2, MAX_HELP_POSITION);
}

const HelpEntry HELP_OPTION{"-h, --help", "show this help message and exit", 2};
const HelpEntry VERSION_OPTION{"--version", "show the program's version and exit", 2};

// The choice list and "..." are passed as positionals, so they move to the second line together
// when the usage wraps. With the present subcommands one line would take 85 characters, more than
// 78, and it does wrap.
std::string top_usage(const std::vector<Subcommand>& subcommands) {
  return usage_text(std::string(PROG), {"[-h]", "[--version]"},
                    {choices_text(subcommand_names(subcommands)), "..."});
}

std::string top_help(const std::vector<Subcommand>& subcommands) {
  std::vector<HelpEntry> positionals{{choices_text(subcommand_names(subcommands)), "", 2}};
  for (const auto& s : subcommands) positionals.push_back({s.name, s.help, 4});
  // The column is measured over both sections together so that their help texts line up.
  std::vector<HelpEntry> all = positionals;
  all.push_back(HELP_OPTION);
  all.push_back(VERSION_OPTION);
  const std::size_t position = help_position_for(all);
  return top_usage(subcommands) + "\n" + format_section("positional arguments", positionals, position) +
         "\n" + format_section("options", {HELP_OPTION, VERSION_OPTION}, position);
}

std::string sub_usage(const Subcommand& sub) {
  const auto [optionals, positionals] = usage_parts(sub.args);
  return usage_text(std::string(PROG) + " " + sub.name, optionals, positionals);
}

std::string sub_help(const Subcommand& sub) {
  std::vector<HelpEntry> positionals;
  std::vector<HelpEntry> options{HELP_OPTION};
  for (const auto& a : sub.args) {
    if (a.kind == Kind::POSITIONAL)
      positionals.push_back({invocation(a), a.help, 2});
    else
      options.push_back({invocation(a), a.help, 2});
  }
  std::vector<HelpEntry> all = positionals;
  all.insert(all.end(), options.begin(), options.end());
  const std::size_t position = help_position_for(all);
  std::string text = sub_usage(sub) + "\n";
  // A subcommand without positionals, such as `list`, gets no section for them rather than an
  // empty heading.
  if (!positionals.empty()) text += format_section("positional arguments", positionals, position) + "\n";
  return text + format_section("options", options, position);
}

// The text goes in the third field, with status 2 and the second field empty; help and version
// output use the second field with status 0.
ParseExit usage_error(const std::string& usage, const std::string& prog, const std::string& message) {
  return {2, "", usage + prog + ": error: " + message + "\n"};
}

// "-5", "-1.5", ".5" after a dash: words that stay values, not options.
bool looks_like_negative_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::string_view rest = word.substr(1);
  const std::size_t dot = rest.find('.');
  auto all_digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (dot == std::string_view::npos) return all_digits(rest);
  // Digits are required after the dot but not before it: "-.5" is a number, while "-5." and "-."
  // count as options. An exponent is not recognised either, so "-1e3" counts as an option.
  return all_digits(rest.substr(0, dot)) && dot + 1 < rest.size() && all_digits(rest.substr(dot + 1));
}

// "--" is an option word too, so both parse functions have to test for it themselves, and it
// cannot serve as the value of an option in the next word.
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !looks_like_negative_number(word);
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An int or a double written in full (blanks around it and a "+" allowed).
template <class T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars skips no blanks and accepts no "+", so both are removed here first; it reads a
  // "-" itself.
  text = trim_blanks(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `ptr` with the end rejects trailing characters, as in "80x". A number outside the
  // range of T sets `ec` and is rejected in the same way as text that is no number.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores a value option; returns an error message or "".
std::string assign_value(ParsedArgs& args, const Argument& a, const std::string& value) {
  // PATH and SLUG, the fields that positionals fill, store their text unchecked and cannot fail.
  // take_positional depends on this, because it drops the returned message.
  switch (a.dest) {
    case Dest::PATH: args.path = value; break;
    case Dest::SLUG: args.slug = value; break;
    case Dest::SCHEME: args.scheme = value; break;
    case Dest::SEMANTIC_INCLUDE:
      // The list is created on first use, so it stays unset when the option was not given, and
      // each repetition adds to it in the order typed.
      if (!args.semantic_include) args.semantic_include.emplace();
      args.semantic_include->push_back(value);
      break;
    case Dest::LANGUAGE: {
      const auto choices = detail::language_choices();
      // The comparison is exact, so case matters.
      if (std::find(choices.begin(), choices.end(), value) == choices.end())
        return "argument --language: invalid choice: '" + value + "' (choose from " +
               quoted_choices(choices) + ")";
      args.language = value;
      break;
    }
    case Dest::PORT: {
      const auto port = parse_number<int>(value);
      if (!port) return "argument --port: invalid int value: '" + value + "'";
      // "70000" fits an int and gets this range message, while a number too large for an int has
      // already been refused as an invalid int value.
      if (*port < 0 || *port > 65535)
        return "argument --port: a port is a number from 0 to 65535 (0: any free port): '" + value + "'";
      args.port = *port;
      break;
    }
    case Dest::DEBOUNCE: {
      const auto seconds = parse_number<double>(value);
      if (!seconds) return "argument --debounce: invalid float value: '" + value + "'";
      // std::from_chars also reads "inf" and "nan" as doubles, so they have to be refused here.
      // "-0" gets past this test because -0.0 is not less than 0.
      if (!std::isfinite(*seconds) || *seconds < 0)
        return "argument --debounce: the quiet period must be a finite number of seconds, 0 or more: '" +
               value + "'";
      args.debounce = *seconds == 0 ? 0.0 : *seconds;  // no "-0.0"
      break;
    }
    default: break;
  }
  return "";
}

// Goes through the words once, left to right. A bad value, a missing value or a conflict returns
// at once, so an error before -h wins over the help. Words that match nothing are collected and
// reported at the end, so a -h after them still prints the help.
std::variant<ParsedArgs, ParseExit> parse_subcommand(const Subcommand& sub,
                                                     const std::vector<std::string>& words) {
  const std::string prog = std::string(PROG) + " " + sub.name;
  const std::string usage = sub_usage(sub);
  ParsedArgs args;
  args.command = sub.name;
  args.func = sub.func;
  args.offer_semantic = sub.offer_semantic;

  // The pointers refer into sub.args, so `sub` must outlive this call; parse_args keeps the whole
  // table in a local variable for that time.
  std::vector<const Argument*> positionals;
  for (const auto& a : sub.args)
    if (a.kind == Kind::POSITIONAL) positionals.push_back(&a);
  std::size_t next_positional = 0;
  std::vector<std::string> unrecognized;
  std::optional<std::string> exclusive_seen;  // name of the semantic flag given first

  auto take_positional = [&](const std::string& word) {
    if (next_positional < positionals.size())
      assign_value(args, *positionals[next_positional++], word);
    else
      unrecognized.push_back(word);
  };

  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // After "--" each word is taken as a positional, including one like "-x" or a second "--".
    if (options_ended || !is_option_word(word)) {
      take_positional(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    const std::size_t eq = word.find('=');
    // Splits at the first "=", so "--slug=a=b" gives the value "a=b". Without an "=", `eq` is npos
    // and substr returns the whole word.
    const std::string name = word.substr(0, eq);
    // An empty value after "=" is still a value: "--slug=" stores an empty string, while "--slug"
    // as the last word is an error.
    const std::optional<std::string> attached =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(word.substr(eq + 1));
    if (name == "-h" || name == "--help") return ParseExit{0, sub_help(sub), ""};

    const Argument* found = nullptr;
    // Tells which half of a BOOLEAN_PAIR was typed. The exclusive flags do not need it, since each
    // has its own table entry and its kind gives the value.
    std::optional<bool> pair_value;
    for (const auto& a : sub.args) {
      if (a.kind == Kind::POSITIONAL) continue;
      if (a.name == name) {
        found = &a;
        pair_value = true;
      } else if (a.kind == Kind::BOOLEAN_PAIR && "--no-" + a.name.substr(2) == name) {
        found = &a;
        pair_value = false;
      }
      if (found) break;
    }
    // Only the unknown word itself is set aside. Whether it takes a value cannot be known, so the
    // word after it is parsed in its own right and may fill a positional.
    if (!found) {
      unrecognized.push_back(word);
      continue;
    }
    switch (found->kind) {
      case Kind::FLAG:
      case Kind::BOOLEAN_PAIR:
      case Kind::EXCLUSIVE_TRUE:
      case Kind::EXCLUSIVE_FALSE:
        if (attached)
          return usage_error(usage, prog,
                             "argument " + name + ": ignored explicit argument '" + *attached + "'");
        if (found->kind == Kind::FLAG) {
          args.no_open = true;
        } else if (found->kind == Kind::BOOLEAN_PAIR) {
          // Each occurrence overwrites the previous one, so "--scip --no-scip" ends as false.
          args.scip = *pair_value;
        } else {
          // Repeating the same flag is allowed; only the opposite one conflicts. With neither
          // given args.semantic is not touched here, and cmd_index treats anything but false as
          // enabled.
          if (exclusive_seen && *exclusive_seen != name)
            return usage_error(usage, prog,
                               "argument " + name + ": not allowed with argument " + *exclusive_seen);
          exclusive_seen = name;
          args.semantic = found->kind == Kind::EXCLUSIVE_TRUE;
        }
        break;
      default: {
        std::string value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
          // Moving `i` on consumes the value, so the loop does not read it again as a positional.
          value = words[++i];
        } else {
          return usage_error(usage, prog, "argument " + found->name + ": expected one argument");
        }
        const std::string problem = assign_value(args, *found, value);
        if (!problem.empty()) return usage_error(usage, prog, problem);
      }
    }
  }
  // Missing positionals are reported before unrecognized words: "index --foo" complains about
  // "path", not about "--foo".
  if (next_positional < positionals.size()) {
    std::string missing;
    for (std::size_t i = next_positional; i < positionals.size(); ++i)
      missing += (missing.empty() ? "" : ", ") + positionals[i]->name;
    return usage_error(usage, prog, "the following arguments are required: " + missing);
  }
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& u : unrecognized) joined += (joined.empty() ? "" : " ") + u;
    return usage_error(usage, prog, "unrecognized arguments: " + joined);
  }
  return args;
}

}  // namespace

// `argv` must not contain the program's own name, because its first word is already looked up as a
// subcommand. This loop handles just the words up to the subcommand; everything after it goes to
// parse_subcommand, which is why "trevik index -h" prints the help of `index` and "trevik -h
// index" the general one.
std::variant<ParsedArgs, ParseExit> parse_args(const std::vector<std::string>& argv) {
  const std::vector<Subcommand> subcommands = build_parser();
  const std::string usage = top_usage(subcommands);
  const std::string prog(PROG);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-h" || word == "--help") return ParseExit{0, top_help(subcommands), ""};
    if (word == "--version")
      return ParseExit{0, std::string(PROG) + " " + std::string(common::VERSION) + "\n", ""};
    if (word == "--") continue;
    // A negative number is not an option word, so "-5" in this place is reported as an invalid
    // subcommand instead.
    if (is_option_word(word)) return usage_error(usage, prog, "unrecognized arguments: " + word);
    for (const auto& sub : subcommands)
      if (sub.name == word)
        return parse_subcommand(
            sub, std::vector<std::string>(argv.begin() + static_cast<long>(i) + 1, argv.end()));
    return usage_error(usage, prog,
                       "argument command: invalid choice: '" + word + "' (choose from " +
                           quoted_choices(subcommand_names(subcommands)) + ")");
  }
  // Reached when `argv` is empty or holds nothing but "--"; each other word returns from inside
  // the loop.
  return usage_error(usage, prog, "the following arguments are required: command");
}

}  // namespace trevik::cli
