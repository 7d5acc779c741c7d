// The `trevik` entry: removed options, the removed environment variable, the
// parser's usage errors and help, and the fields each subcommand receives.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "cli_run.hpp"
#include "cli/cli.hpp"
#include "cli/cli_internal.hpp"

namespace trevik::cli::testing {
namespace {

// Compared byte for byte, blanks included. The subcommand list is repeated in the
// unknown_subcommand row and in the full help text, so a new subcommand must be added in all three
// places, in the same order. The closing line break lets an error message follow directly.
const std::string TOP_USAGE =
    "usage: trevik [-h] [--version]\n"
    "              {index,list,status,reindex,forget,dashboard,watch} ...\n";
// Stands in front of the error line in the index rows that fail in the parser. Rows about a
// removed option do not have it, because that error is printed without any usage text.
const std::string INDEX_USAGE =
    "usage: trevik index [-h] [--slug SLUG] [--scheme SCHEME]\n"
    "                    [--semantic-include PATH]\n"
    "                    [--language {java,python,swift,typescript}]\n"
    "                    [--scip | --no-scip] [--semantic | --no-semantic]\n"
    "                    path\n";
// Differs from the index usage in having --debounce and lacking --semantic-include, so the two
// texts cannot be merged into one constant.
const std::string WATCH_USAGE =
    "usage: trevik watch [-h] [--slug SLUG] [--scheme SCHEME] [--debounce DEBOUNCE]\n"
    "                    [--language {java,python,swift,typescript}]\n"
    "                    [--scip | --no-scip] [--semantic | --no-semantic]\n"
    "                    path\n";
// Goes to stderr even when the command succeeds: with "list -h" the help is on stdout and this
// line alone on stderr. It comes before a usage error or the command's own messages, and it does
// not change the exit status.
const std::string NOTE =
    "note: TREVIK_FALLBACK_SEARCH_ONLY is no longer read — use --scip/--no-scip (persisted per repo) "
    "instead\n";
// The check for removed options comes ahead of normal parsing. It wins over -h, finds the option
// before the subcommand, after "--" or where the path belongs, and ends with status 2. The name
// must match exactly once any "=value" is cut off: --fallback-search-only=yes is caught, while
// --Search-only and --search go on to the parser and come back as unrecognized arguments.
const std::string SEARCH_ONLY_REMOVED =
    "error: --search-only was removed — use --no-scip (the syntax baseline is always indexed; SCIP is "
    "optional "
    "enrichment)\n";

// One run of the program: what goes in, and the complete result that must come out. Rows are
// written as positional initializers, so the order of the fields matters, and a new field belongs
// at the end with a default.
struct EntryCase {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique within the suite
  // and made of ASCII letters, digits and underscores.
  std::string label;
  std::vector<std::string> argv;
  // Written in the rows as exit status, stdout, stderr. An empty string demands that nothing was
  // printed on that stream.
  CliResult expected;
  // Has a default, as program does, so rows without special needs end after the expected result. A
  // row that sets program but no variables must still pass {} here to reach the last field.
  std::map<std::string, std::optional<std::string>> env{};
  std::string program{};  // another build of trevik; empty: the build's own
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// EntryCase. A failure then shows the label instead of a dump of the object's bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

// Adds nothing to the base class but a suite name of its own, which lets both instantiations in
// this namespace use the prefix "Cases". A single row can be run with a filter such as
// Cases/Entry.PrintsAndExitsExactly/version.
class Entry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Entry, PrintsAndExitsExactly) {
  // A new home for every row, so that none depends on what another left behind. The row for an
  // empty registry and the one for the unknown repo "none" rely on that.
  CliHome home;
  const EntryCase& c = GetParam();
  // Status and both streams are compared in one step, so a stray line on stderr fails a row even
  // if stdout and the status are right.
  EXPECT_EQ(c.program.empty() ? home.run(c.argv, c.env) : home.run_program(c.program, c.argv, c.env),
            c.expected);
}

// The value is empty on purpose: the rows using it expect the note, so it is enough that the
// variable is set, whatever it holds.
const std::map<std::string, std::optional<std::string>> REMOVED_ENV_SET{{"TREVIK_FALLBACK_SEARCH_ONLY", ""}};

// Numeric options are checked in two steps, and the message tells which one failed. "80a" is no
// integer at all, while 70000 and -5 are read and then fail the range 0 to 65535. 4294971760 does
// not fit an int; cut to 32 bits it would become 4464, a valid port, so this row catches a silent
// wrap. In the same way "soon" is no float, but "inf", "nan" and "-1" are read as numbers and then
// refused as quiet periods. The two --semantic switches exclude each other, and the error names
// the later one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entry,
    ::testing::Values(
        EntryCase{"no_subcommand",
                  {},
                  {2, "", TOP_USAGE + "trevik: error: the following arguments are required: command\n"}},
        EntryCase{
            "unknown_subcommand",
            {"frob"},
            {2, "",
             TOP_USAGE + "trevik: error: argument command: invalid choice: 'frob' (choose from 'index', "
                         "'list', 'status', 'reindex', 'forget', 'dashboard', 'watch')\n"}},
        EntryCase{"removed_option_before_the_subcommand",
                  {"--search-only", "index", "."},
                  {2, "", SEARCH_ONLY_REMOVED}},
        EntryCase{"removed_option_with_a_value_names_only_the_option",
                  {"index", ".", "--fallback-search-only=yes"},
                  {2, "",
                   "error: --fallback-search-only was removed — use --scip (SCIP failures degrade to exit-0 "
                   "degraded automatically)\n"}},
        EntryCase{
            "removed_option_after_double_dash",
            {"index", "--", "--no-fallback-search-only"},
            {2, "",
             "error: --no-fallback-search-only was removed — use --scip (SCIP retries automatically on the "
             "next explicit run)\n"}},
        EntryCase{"removed_option_as_the_path", {"index", "--search-only"}, {2, "", SEARCH_ONLY_REMOVED}},
        EntryCase{"removed_option_wins_over_help", {"-h", "--search-only"}, {2, "", SEARCH_ONLY_REMOVED}},
        EntryCase{"other_case_is_an_unknown_option",
                  {"index", "--Search-only", "x"},
                  {2, "", INDEX_USAGE + "trevik index: error: unrecognized arguments: --Search-only\n"}},
        EntryCase{"part_of_a_removed_name_is_an_unknown_option",
                  {"index", "x", "--search"},
                  {2, "", INDEX_USAGE + "trevik index: error: unrecognized arguments: --search\n"}},
        EntryCase{"missing_path",
                  {"index"},
                  {2, "", INDEX_USAGE + "trevik index: error: the following arguments are required: path\n"}},
        EntryCase{"option_without_its_value",
                  {"index", "x", "--slug"},
                  {2, "", INDEX_USAGE + "trevik index: error: argument --slug: expected one argument\n"}},
        EntryCase{
            "language_outside_the_choices",
            {"index", "x", "--language", "kotlin"},
            {2, "",
             INDEX_USAGE + "trevik index: error: argument --language: invalid choice: 'kotlin' (choose from "
                           "'java', 'python', 'swift', 'typescript')\n"}},
        EntryCase{
            "language_in_upper_case",
            {"index", "x", "--language=Java"},
            {2, "",
             INDEX_USAGE + "trevik index: error: argument --language: invalid choice: 'Java' (choose from "
                           "'java', 'python', 'swift', 'typescript')\n"}},
        EntryCase{
            "both_semantic_switches",
            {"index", "x", "--semantic", "--no-semantic"},
            {2, "",
             INDEX_USAGE +
                 "trevik index: error: argument --no-semantic: not allowed with argument --semantic\n"}},
        EntryCase{"flag_with_a_value",
                  {"dashboard", "--no-open=1"},
                  {2, "",
                   "usage: trevik dashboard [-h] [--port PORT] [--no-open]\n"
                   "trevik dashboard: error: argument --no-open: ignored explicit argument '1'\n"}},
        EntryCase{"port_not_an_integer",
                  {"dashboard", "--port", "80a"},
                  {2, "",
                   "usage: trevik dashboard [-h] [--port PORT] [--no-open]\n"
                   "trevik dashboard: error: argument --port: invalid int value: '80a'\n"}},
        EntryCase{
            "port_above_the_range",
            {"dashboard", "--port", "70000"},
            {2, "",
             "usage: trevik dashboard [-h] [--port PORT] [--no-open]\n"
             "trevik dashboard: error: argument --port: a port is a number from 0 to 65535 (0: any free "
             "port): '70000'\n"}},
        EntryCase{
            "port_negative",
            {"dashboard", "--port=-5"},
            {2, "",
             "usage: trevik dashboard [-h] [--port PORT] [--no-open]\n"
             "trevik dashboard: error: argument --port: a port is a number from 0 to 65535 (0: any free "
             "port): '-5'\n"}},
        EntryCase{"port_beyond_an_int",
                  {"dashboard", "--port", "4294971760"},
                  {2, "",
                   "usage: trevik dashboard [-h] [--port PORT] [--no-open]\n"
                   "trevik dashboard: error: argument --port: invalid int value: '4294971760'\n"}},
        EntryCase{"version", {"--version"}, {0, "trevik 0.1.0\n", ""}},
        EntryCase{
            "debounce_not_a_number",
            {"watch", "x", "--debounce", "soon"},
            {2, "", WATCH_USAGE + "trevik watch: error: argument --debounce: invalid float value: 'soon'\n"}},
        EntryCase{
            "debounce_infinite",
            {"watch", "x", "--debounce=inf"},
            {2, "",
             WATCH_USAGE + "trevik watch: error: argument --debounce: the quiet period must be a finite "
                           "number of seconds, 0 or more: 'inf'\n"}},
        EntryCase{
            "debounce_not_a_number_at_all",
            {"watch", "x", "--debounce", "nan"},
            {2, "",
             WATCH_USAGE + "trevik watch: error: argument --debounce: the quiet period must be a finite "
                           "number of seconds, 0 or more: 'nan'\n"}},
        EntryCase{
            "debounce_negative",
            {"watch", "x", "--debounce", "-1"},
            {2, "",
             WATCH_USAGE + "trevik watch: error: argument --debounce: the quiet period must be a finite "
                           "number of seconds, 0 or more: '-1'\n"}},
        EntryCase{"extra_positional",
                  {"list", "extra"},
                  {2, "", "usage: trevik list [-h]\ntrevik list: error: unrecognized arguments: extra\n"}},
        EntryCase{
            "subcommand_help",
            {"list", "--help"},
            {0, "usage: trevik list [-h]\n\noptions:\n  -h, --help  show this help message and exit\n", ""}},
        EntryCase{"empty_registry_says_how_to_index_a_first_repo",
                  {"list"},
                  {0, "", "no repositories indexed yet — index one with: trevik index /path/to/repo\n"}},
        EntryCase{"dashboard_not_linked",
                  {"dashboard", "--no-open"},
                  {1, "", "error: the operator dashboard is not part of this build\n"},
                  {},
                  trevik_without_semantic()},
        EntryCase{
            "note_before_help",
            {"list", "-h"},
            {0, "usage: trevik list [-h]\n\noptions:\n  -h, --help  show this help message and exit\n", NOTE},
            REMOVED_ENV_SET},
        EntryCase{
            "note_before_a_usage_error",
            {},
            {2, "", NOTE + TOP_USAGE + "trevik: error: the following arguments are required: command\n"},
            REMOVED_ENV_SET},
        EntryCase{"note_then_the_command_runs",
                  {"status", "none"},
                  {1, "", NOTE + "error: no such repo: none\n"},
                  REMOVED_ENV_SET},
        EntryCase{"no_note_with_a_removed_option",
                  {"list", "--search-only"},
                  {2, "", SEARCH_ONLY_REMOVED},
                  REMOVED_ENV_SET}),
    [](const auto& info) { return info.param.label; });

// Blanks and line breaks folded to single blanks, so wrapped help reads as one line.
std::string folded(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

// Fixes the complete top-level help, including column widths and the order of the entries. Help
// asked for by the user goes to stdout with status 0, whereas a usage error prints its usage on
// stderr with status 2.
TEST(Help, NamesEverySubcommandWithItsHelp) {
  CliHome home;
  // TOP_USAGE already ends its line, so the extra line break gives the blank line before the first
  // section.
  EXPECT_EQ(
      home.run({"--help"}),
      (CliResult{0,
                 TOP_USAGE + "\n"
                             "positional arguments:\n"
                             "  {index,list,status,reindex,forget,dashboard,watch}\n"
                             "    index               index a repo\n"
                             "    list                list indexed repos\n"
                             "    status              show a repo's index status\n"
                             "    reindex             re-run indexing for a registered repo\n"
                             "    forget              remove a repo's registration and published index\n"
                             "    dashboard           serve the localhost operator dashboard\n"
                             "    watch               watch a repo and debounce-reindex on change\n"
                             "\n"
                             "options:\n"
                             "  -h, --help            show this help message and exit\n"
                             "  --version             show the program's version and exit\n",
                 ""}));
}

// Looks for pieces of the help and ignores where its lines wrap. The output is folded before the
// search, so an option and its description, which the help sets apart by padding or a line break,
// meet as "--slug SLUG override the auto-derived slug". The order of the pieces is not checked.
TEST(Help, ShowsEveryArgumentHelpText) {
  // These texts are searched for as they stand, so they must hold single blanks and no line
  // breaks. The watch entry gives just the beginning of several options, as the index entry
  // already spells out their full wording. The list subcommand is absent because its whole help is
  // compared in the subcommand_help row.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"index",
       {"usage: trevik index", "path path to the repo to index", "--slug SLUG override the auto-derived slug",
        "--scheme SCHEME Xcode scheme to build (Swift repos using xcodebuild with more than one scheme)",
        "--semantic-include PATH force-include a path prefix the generated-file filter would skip "
        "(repeatable; "
        "persisted and reused by reindex/watch)",
        "--language {java,python,swift,typescript} select the SCIP enrichment language instead of detecting "
        "it "
        "from git-tracked files (never restricts syntax coverage; persisted and reused by reindex/watch)",
        "--scip, --no-scip attempt SCIP enrichment (default: the persisted choice, enabled for a new repo; a "
        "failing SCIP attempt degrades to exit-0 degraded — the syntax baseline always publishes)",
        "--semantic build the semantic (vector) index when the `semantic` extra is installed",
        "--no-semantic skip the semantic stage even when the `semantic` extra is installed"}},
      {"watch",
       {"path path to the repo to watch", "--debounce DEBOUNCE quiet-period seconds (default: 5.0)",
        "--slug SLUG", "--scheme SCHEME", "--language {java,python,swift,typescript}", "--scip, --no-scip",
        "--semantic build", "--no-semantic skip"}},
      {"reindex", {"usage: trevik reindex [-h] [--scip | --no-scip] [--semantic | --no-semantic] slug"}},
      {"status", {"usage: trevik status [-h] slug"}},
      {"forget", {"usage: trevik forget [-h] slug"}},
      {"dashboard",
       {"--port PORT port (default: TREVIK_DASHBOARD_PORT or 6080)",
        "--no-open do not open the browser automatically"}},
  };
  // Shared by all the runs of this test, which do nothing but print help.
  CliHome home;
  for (const auto& [subcommand, texts] : expected) {
    const CliResult result = home.run({subcommand, "-h"});
    EXPECT_EQ(result.status, 0) << subcommand;
    EXPECT_EQ(result.err, "") << subcommand;
    // Each text is its own expectation, and the message names the subcommand and the missing text,
    // so one run reports every gap.
    for (const auto& text : texts)
      EXPECT_NE(folded(result.out).find(text), std::string::npos) << subcommand << ": " << text;
  }
}

// One command line and the complete set of fields the parser must produce from it.
struct FieldCase {
  std::string label;
  std::vector<std::string> argv;
  // Rows name just the fields that differ from the defaults, and the comparison covers the rest
  // too, so an option that sets a field by mistake is noticed. Designated initializers must follow
  // the order in which ParsedArgs declares its members, or the row does not compile.
  ParsedArgs expected;
};

// Needed next to FieldCase for the same lookup, so that a failing row is reported by its label.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.label; }

class Fields : public ::testing::TestWithParam<FieldCase> {};

// Calls the parser directly instead of starting the program, so no home folder is needed and no
// command runs. The handler is compared as the func field but is not called.
TEST_P(Fields, AreSetFromTheArguments) {
  const auto parsed = parse_args(GetParam().argv);
  // Must be an ASSERT: going on without a ParsedArgs would make the std::get below throw. The
  // message reads the other alternative, which works because GoogleTest evaluates the streamed
  // part when the check has failed.
  ASSERT_TRUE(std::holds_alternative<ParsedArgs>(parsed)) << std::get<ParseExit>(parsed).err;
  EXPECT_EQ(std::get<ParsedArgs>(parsed), GetParam().expected);
}

// Leaving out a switch is different from turning it off: watch_defaults leaves scip at its
// default, while --no-scip expects false. Likewise --port 0 is a real value and not the same as no
// port. For --scip and --no-scip the later one wins, and repeating --semantic is accepted. Every
// --semantic-include adds to the list, so "a" and then "b" give {"a", "b"}, even with the path
// between them. After "--" the word "-repo" is a path. Among these rows, offer_semantic is
// expected for index alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fields,
    ::testing::Values(
        FieldCase{"index_defaults",
                  {"index", "repo"},
                  {.command = "index", .func = detail::cmd_index, .path = "repo", .offer_semantic = true}},
        FieldCase{"index_every_option",
                  {"index", "--slug=s", "--scheme", "App", "--semantic-include", "a", "repo", "--language",
                   "swift", "--semantic-include=b", "--no-semantic"},
                  {.command = "index",
                   .func = detail::cmd_index,
                   .path = "repo",
                   .slug = "s",
                   .scheme = "App",
                   .semantic_include = std::vector<std::string>{"a", "b"},
                   .language = "swift",
                   .semantic = false,
                   .offer_semantic = true}},
        FieldCase{"later_scip_switch_wins",
                  {"index", "repo", "--no-scip", "--scip"},
                  {.command = "index",
                   .func = detail::cmd_index,
                   .path = "repo",
                   .scip = true,
                   .offer_semantic = true}},
        FieldCase{"repeated_semantic_switch",
                  {"reindex", "api", "--semantic", "--semantic"},
                  {.command = "reindex", .func = detail::cmd_reindex, .slug = "api", .semantic = true}},
        FieldCase{"value_that_looks_like_an_option_after_double_dash",
                  {"index", "--", "-repo"},
                  {.command = "index", .func = detail::cmd_index, .path = "-repo", .offer_semantic = true}},
        FieldCase{"watch_defaults",
                  {"watch", "repo"},
                  {.command = "watch", .func = detail::cmd_watch, .path = "repo", .debounce = 5.0}},
        FieldCase{
            "watch_debounce_zero_and_no_scip",
            {"watch", "repo", "--debounce", "0", "--no-scip"},
            {.command = "watch", .func = detail::cmd_watch, .path = "repo", .scip = false, .debounce = 0.0}},
        FieldCase{"watch_debounce_real",
                  {"watch", "repo", "--debounce=2.5"},
                  {.command = "watch", .func = detail::cmd_watch, .path = "repo", .debounce = 2.5}},
        FieldCase{
            "dashboard_defaults", {"dashboard"}, {.command = "dashboard", .func = detail::cmd_dashboard}},
        FieldCase{"dashboard_options",
                  {"dashboard", "--port", "0", "--no-open"},
                  {.command = "dashboard", .func = detail::cmd_dashboard, .port = 0, .no_open = true}},
        FieldCase{"status_slug",
                  {"status", "My Repo"},
                  {.command = "status", .func = detail::cmd_status, .slug = "My Repo"}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace trevik::cli::testing
