// The SCIP enrichment attempt with the real TypeScript and Python indexers,
// the stand-in converter, and fake tools for the failure paths.
#include <gtest/gtest.h>

#include <functional>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "fake_programs.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "tamberlo/failure_recording.hpp"
#include "tamberlo/scip_stage.hpp"

namespace trevik::tamberlo {
namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing::FakeBin;
using testing::PathFirst;

// Each test gets its own home, scratch and tool folders, so nothing kept or logged by one test is
// seen by the next. Fakes go into bin_, and a test puts that folder on PATH itself, after which it
// may still add or replace fakes there.
class ScipAttemptTest : public ::testing::Test {
 protected:
  // The null value leaves GRADLE_OPTS unset, so whatever the developer's shell exports can't reach
  // the fake indexers. The tests that record the variable depend on this starting point.
  ScipAttemptTest()
      : trevik_home_("TREVIK_HOME", home_.path().c_str()), gradle_opts_("GRADLE_OPTS", nullptr) {}

  // A repository with these files committed.
  std::unique_ptr<test_support::GitRepo> repo_with(
      const std::vector<std::pair<std::string, std::string>>& files) {
    auto repo = std::make_unique<test_support::GitRepo>();
    repo->commit_files(files);
    return repo;
  }
  // The lines a logging fake wrote, or "" when it never ran.
  std::string log() const {
    // With the error_code overload, a failing lookup counts as "no log" instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(bin_.path() / "log", ec) ? read_file(bin_.path() / "log") : "";
  }
  // A fake that appends its name and arguments to the log, then runs `rest`.
  void add_logging(const std::string& name, const std::string& rest) const {
    // The shell expands $* when the fake runs, joining the arguments with spaces, so a call logs a
    // line such as "scip --version". `rest` comes last and so decides the fake's exit status.
    bin_.add(name, "echo \"" + name + " $*\" >> '" + (bin_.path() / "log").string() + "'\n" + rest);
  }
  // The stand-in converter, behind a logging wrapper.
  void add_logging_scip() const {
    // "$@" hands the arguments on one by one, whereas the $* of the log line would merge them.
    // Because of exec, the converter's own exit status is what the attempt sees.
    add_logging("scip", "exec '" + (test_support::bin_dir() / "scip").string() + "' \"$@\"");
  }

  // A TypeScript attempt in `repo` with the logging stand-in converter.
  ScipAttempt typescript_attempt(const test_support::GitRepo& repo) const {
    add_logging_scip();
    PathFirst path(bin_.path());
    return detail::attempt_scip(repo.root(), "typescript", std::nullopt, "web", scratch_.path());
  }

  // This is the command line as it appears in a failure header. It fits indexers that take only
  // `index --output`; the Swift test builds its own text because that indexer gets more options.
  std::string step_argv(const std::string& indexer) const {
    return indexer + " index --output " + (scratch_ / "index.scip").string();
  }

  // Declaration order matters: members are initialised from top to bottom, and trevik_home_ reads
  // the path of home_. Destruction runs the other way, so the environment guards go before the
  // folder that TREVIK_HOME names.
  TempDir home_;
  ScopedEnv trevik_home_;
  ScopedEnv gradle_opts_;
  TempDir scratch_{"trevik-index-"};
  FakeBin bin_;
};

// square.ts imports from shape.ts, so a real index of this project has a reference across files as
// well as definitions. Where the indexer is a fake, the contents don't matter.
const std::vector<std::pair<std::string, std::string>> TS_PROJECT = {
    {"tsconfig.json", R"({"compilerOptions": {"target": "es2020", "strict": true}, "include": ["src"]})"},
    {"src/shape.ts", "export interface Shape { area(): number; }\n"},
    {"src/square.ts",
     "import { Shape } from './shape';\nexport class Square implements Shape {\n"
     "  constructor(private side: number) {}\n  area(): number { return this.side * this.side; }\n}\n"},
};

TEST_F(ScipAttemptTest, RealTypeScriptIndexerAndConverterGiveNavigableData) {
  const auto repo = repo_with(TS_PROJECT);
  const ScipAttempt attempt = typescript_attempt(*repo);
  ASSERT_EQ(attempt, (ScipAttempt{.state = "available", .db_path = scratch_ / "index.db"}))
      << *attempt.stderr_text;
  common::Database db = common::Database::open(*attempt.db_path, common::Database::Mode::ReadWrite);
  EXPECT_TRUE(index_has_navigation_data(db));
  // The swift gate is not asked for other languages.
  EXPECT_EQ(log(), "scip --version\nscip expt-convert --output " + (scratch_ / "index.db").string() + " " +
                       (scratch_ / "index.scip").string() + "\n");
}

TEST_F(ScipAttemptTest, RealTypeScriptIndexerWithoutTsconfigIndexesTheRepositorysTypeScriptFiles) {
  // No tsconfig.json: the indexer gets a project of its own in the scratch
  // folder, and the working copy is left as it was.
  const auto repo = repo_with({
      {"src/shape.ts", "export interface Shape { area(): number; }\n"},
      {"src/square.ts", "import { Shape } from './shape';\nexport class Square implements Shape {\n"
                        "  area(): number { return 4; }\n}\n"},
      {"dist/square.ts", "export const built = 1;\n"},
      {"lib/node_modules/dep/index.ts", "export const dep = 1;\n"},
  });
  const ScipAttempt attempt = typescript_attempt(*repo);
  ASSERT_EQ(attempt, (ScipAttempt{.state = "available", .db_path = scratch_ / "index.db"}))
      << *attempt.stderr_text;
  common::Database db = common::Database::open(*attempt.db_path, common::Database::Mode::ReadWrite);
  EXPECT_TRUE(index_has_navigation_data(db));
  std::vector<std::string> documents;
  auto stmt = db.prepare("SELECT relative_path FROM documents ORDER BY relative_path");
  while (stmt.step()) documents.push_back(stmt.column_text(0));
  // All four files are committed, so being tracked by git isn't enough: dist/square.ts and the
  // file under lib/node_modules must be left out. The ORDER BY in the query makes the comparison
  // independent of insertion order.
  EXPECT_EQ(documents, (std::vector<std::string>{"src/shape.ts", "src/square.ts"}));
  EXPECT_FALSE(std::filesystem::exists(repo->root() / "tsconfig.json"));
  // Plain `git status` would hide a leftover file that an ignore rule matches. With --ignored such
  // a file is listed too, so empty output means that nothing was added or changed in the working
  // copy.
  EXPECT_EQ(common::run_process({"git", "status", "--porcelain", "--ignored"},
                                common::RunOptions{.cwd = repo->root()})
                .stdout_data,
            "");
}

TEST_F(ScipAttemptTest, RealTypeScriptIndexerWithAnEmptyProjectFailsWithItsOutput) {
  // The include pattern matches nothing although src/a.ts exists, so the indexer finds its
  // configuration and then fails for lack of input.
  const auto repo = repo_with({{"src/a.ts", "export const a = 1;\n"}, {"tsconfig.json", R"({"include": ["none"]})"}});
  const ScipAttempt attempt = typescript_attempt(*repo);
  EXPECT_EQ(attempt.state, "failed");
  // The reason is the line that says why, not the step's header.
  ASSERT_TRUE(attempt.reason);
  // Only the start of the line is compared, as the rest is the indexer's own wording.
  EXPECT_TRUE(attempt.reason->starts_with("scip-typescript index failed: error: no files got indexed"))
      << *attempt.reason;
  ASSERT_TRUE(attempt.stderr_text);
  EXPECT_NE(attempt.stderr_text->find(step_argv("scip-typescript")), std::string::npos)
      << *attempt.stderr_text;
  EXPECT_NE(attempt.stderr_text->find("no files got indexed"), std::string::npos) << *attempt.stderr_text;
  EXPECT_EQ(attempt.db_path, std::nullopt);
  EXPECT_EQ(log(), "scip --version\n");  // the converter never ran
}

// No scip-java is put into bin_, so this test needs a machine whose PATH has none either. The
// single log line shows that the converter's version is asked before the indexer is looked up.
TEST_F(ScipAttemptTest, JavaAndKotlinEndUnavailableAtTheIndexerStep) {
  const auto repo = repo_with({{"src/Main.kt", "fun main() {}\n"}, {"src/App.java", "class App {}\n"}});
  add_logging_scip();
  PathFirst path(bin_.path());
  const std::string missing = "scip-java index failed: scip-java not found on PATH — run setup.sh";
  // For a missing program the one-line message serves as both the reason and the full text, since
  // there is no output to add.
  EXPECT_EQ(detail::attempt_scip(repo->root(), "java", "App", "jvm", scratch_.path()),
            (ScipAttempt{.state = "unavailable", .reason = missing, .stderr_text = missing}));
  EXPECT_EQ(log(), "scip --version\n");
}

TEST_F(ScipAttemptTest, SwiftEndsUnavailableAtTheScipSwiftGate) {
  const auto repo = repo_with({{"Sources/App/main.swift", "print(1)\n"}});
  add_logging_scip();
  PathFirst path(bin_.path());
  // Compared with the Java message, this one lacks the "index failed" prefix. The log is the same
  // in both tests, so the wording is what shows that the attempt stopped at the gate and not at
  // the index step.
  const std::string missing = "scip-swift not found on PATH — run setup.sh";
  EXPECT_EQ(detail::attempt_scip(repo->root(), "swift", std::nullopt, "ios", scratch_.path()),
            (ScipAttempt{.state = "unavailable", .reason = missing, .stderr_text = missing}));
  EXPECT_EQ(log(), "scip --version\n");
}

TEST_F(ScipAttemptTest, SwiftIndexerGetsBuildToolSchemeAndCacheDirectory) {
  const auto repo = repo_with({{"Sources/App/main.swift", "print(1)\n"}});
  // The folder is created after the commit and stays untracked; being present in the working copy
  // is enough for the xcodebuild command line expected below.
  std::filesystem::create_directories(repo->root() / "App.xcodeproj");
  add_logging_scip();
  // For --version the test and the echo succeed, so `exit 4` is skipped and the gate passes. Any
  // other call fails the test and exits with 4, without printing anything.
  add_logging("scip-swift", "[ \"$1\" = --version ] && echo '0.3.0 (swift 6.2.4)' || exit 4");
  PathFirst path(bin_.path());
  const ScipAttempt attempt = detail::attempt_scip(repo->root(), "swift", "App", "ios", scratch_.path());
  const std::string argv = "scip-swift --build-tool xcodebuild --scheme App --cache-dir " +
                           (home_ / "cache/swift/ios").string() + " --output " +
                           (scratch_ / "index.scip").string();
  // As the fake printed nothing, no line can explain the failure and the header itself stays the
  // reason, with its full command line and closing colon.
  EXPECT_EQ(attempt.reason, "scip-swift index failed (" + argv + "):");
  EXPECT_EQ(log(), "scip --version\nscip-swift --version\n" + argv + "\n");
  // Only a Swift attempt asks for the cache directory, which refuses a bad slug.
  EXPECT_THROW(detail::attempt_scip(repo->root(), "swift", "App", "Not A Slug", scratch_.path()),
               configuration::InvalidValueError);
  // The same bad slug now gives an ordinary failed state instead of an exception. The fake exits
  // with 1, which ends the attempt at the index step.
  bin_.add("scip-typescript", "exit 1");
  EXPECT_EQ(detail::attempt_scip(repo->root(), "typescript", "App", "Not A Slug", scratch_.path()).state,
            "failed");
}

// A fake indexer that records GRADLE_OPTS, prints the two old-bash tokens on
// separate streams and fails.
const std::string SHIM_FAILURE =
    "echo \"GRADLE_OPTS=${GRADLE_OPTS-unset}\" > \"$(dirname \"$0\")/env\"\n"
    "echo 'javac: line 7: LAUNCHER_ARGS[@]'\necho 'unbound variable' >&2\nexit 1";

TEST_F(ScipAttemptTest, JavaOldBashFailureGetsTheRemedyAndTheGradleOption) {
  const auto repo = repo_with({{"App.java", "class App {}\n"}});
  add_logging_scip();
  bin_.add("scip-java", SHIM_FAILURE);
  PathFirst path(bin_.path());
  const ScipAttempt attempt =
      detail::attempt_scip(repo->root(), "java", std::nullopt, "jvm", scratch_.path());
  // The failure text is the header, then standard output, a newline and standard error. The first
  // stream already ends in a newline, which is why a blank line separates the two tokens.
  const std::string failure = "scip-java index failed (" + step_argv("scip-java") +
                              "):\njavac: line 7: LAUNCHER_ARGS[@]\n\nunbound variable\n";
  // The remedy replaces the usual reason line, but the indexer's output stays in stderr_text below
  // it, so the original failure can still be read.
  EXPECT_EQ(attempt, (ScipAttempt{.state = "failed",
                                  .reason = detail::BASH_SHIM_REMEDY,
                                  .stderr_text = detail::BASH_SHIM_REMEDY + "\n\n" + failure}));
  // The fixture unset the variable, so this value comes from the attempt alone.
  EXPECT_EQ(read_file(bin_.path() / "env"), "GRADLE_OPTS=-Dorg.gradle.parallel=false\n");
}

// The indexer's output is the same as in the Java test, so only the language differs. The remedy
// and the Gradle option must depend on it, not on the text alone.
TEST_F(ScipAttemptTest, SameOutputFromAnotherIndexerIsAPlainFailureWithoutJavaEnvironment) {
  const auto repo = repo_with(TS_PROJECT);
  add_logging_scip();
  add_logging("scip-swift", "echo 0.3.0");
  bin_.add("scip-typescript", SHIM_FAILURE);
  PathFirst path(bin_.path());
  const ScipAttempt attempt = detail::attempt_scip(repo->root(), "typescript", "App", "web", scratch_.path());
  EXPECT_EQ(attempt.state, "failed");
  // Neither printed line names an error, so the last non-blank one is taken. Standard error
  // follows standard output, which makes that "unbound variable".
  EXPECT_EQ(attempt.reason, "scip-typescript index failed: unbound variable");
  // The fake's ${GRADLE_OPTS-unset} prints "unset" only for a variable that doesn't exist; one set
  // to an empty value would print nothing and fail here.
  EXPECT_EQ(read_file(bin_.path() / "env"), "GRADLE_OPTS=unset\n");
  EXPECT_EQ(log(), "scip --version\n");
}

// One converter behaviour and the attempt it must lead to. The two shell snippets become branches
// of a single fake `scip`, so `convert` can use the positional arguments of the expt-convert call.
struct ConverterCase {
  std::string label;
  std::string version;  // what `scip --version` prints
  std::string convert;  // what `scip expt-convert` does ($3 is the database)
  std::string state;
  std::string reason;  // "" when available; a prefix of the reason otherwise
  // False where the version check ends the attempt before the indexer starts.
  bool indexer_runs = true;
};

TEST_F(ScipAttemptTest, ConverterOutcomes) {
  const auto repo = repo_with({{"a.ts", "export const a = 1;\n"}});
  const std::string no_documents =
      "scip expt-convert produced no SCIP documents table — the indexer output was empty or invalid";
  // Exit status 0 isn't enough for success: the database must have a documents table, though the
  // table may be empty. Version v0.8.9 is below the minimum v0.9.0 and is rejected before
  // indexing, so its `convert` snippet is never reached.
  const std::vector<ConverterCase> cases = {
      {"writes_nothing", "scip version v0.9.0", "exit 0", "failed", no_documents},
      {"empty_documents_table", "scip version v0.9.0", "sqlite3 \"$3\" 'CREATE TABLE documents (id INTEGER)'",
       "available", ""},
      {"exits_non_zero", "scip version v0.9.0", "echo 'bad index' >&2; exit 1", "failed",
       "scip expt-convert failed: bad index"},
      {"too_old", "scip version v0.8.9", "exit 0", "unavailable",
       "scip v0.8.9 is too old (need >= v0.9.0): ", false},
  };
  for (const auto& c : cases) {
    // The log and the database outlive a round. Without these removals, the table made by the
    // second case could make the third look converted, and an old log line would hide that the
    // indexer didn't run.
    std::filesystem::remove(bin_.path() / "log");
    std::filesystem::remove(scratch_ / "index.db");
    // The call is `index --output FILE`, so $3 is the file to write. In this test only the indexer
    // logs, which lets an empty log mean that it never started.
    add_logging("scip-typescript", "echo index > \"$3\"");
    bin_.add("scip",
             "case \"$1\" in --version) echo '" + c.version + "';; expt-convert) " + c.convert + ";; esac");
    PathFirst path(bin_.path());
    const ScipAttempt attempt =
        detail::attempt_scip(repo->root(), "typescript", std::nullopt, "web", scratch_.path());
    EXPECT_EQ(attempt.state, c.state) << c.label;
    if (c.reason.empty()) {
      EXPECT_EQ(attempt, (ScipAttempt{.state = "available", .db_path = scratch_ / "index.db"})) << c.label;
    } else {
      ASSERT_TRUE(attempt.reason) << c.label;
      // rfind with position 0 can match only at the start, so this tests for a prefix; the text
      // after it may vary.
      EXPECT_EQ(attempt.reason->rfind(c.reason, 0), 0u) << c.label << ": " << *attempt.reason;
      EXPECT_EQ(attempt.db_path, std::nullopt) << c.label;
    }
    EXPECT_EQ(log().empty(), !c.indexer_runs) << c.label;
  }
}

TEST_F(ScipAttemptTest, MissingConverterIsUnavailableAndGarbageOutputIsAnError) {
  const auto repo = repo_with({{"a.ts", "export const a = 1;\n"}});
  bin_.add("scip-typescript", "echo index > \"$3\"");
  {
    // PATH is spelled out here so that a converter installed elsewhere on the machine isn't found,
    // while the system folders still supply the shell tools. The block ends before the `scip` fake
    // is added for the second half.
    ScopedEnv path("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str());
    const std::string missing = "scip not found on PATH — run setup.sh";
    EXPECT_EQ(detail::attempt_scip(repo->root(), "typescript", std::nullopt, "web", scratch_.path()),
              (ScipAttempt{.state = "unavailable", .reason = missing, .stderr_text = missing}));
  }
  // A converter "database" that is no database is not an expected failure.
  bin_.add("scip",
           "case \"$1\" in --version) echo v0.9.0;; expt-convert) printf 'garbage%.0s' $(seq 200) > \"$3\";; "
           "esac");
  PathFirst path(bin_.path());
  // The fake's printf repeats its seven-letter format for each of 200 arguments and prints none of
  // them, giving 1400 bytes without an SQLite header. The error leaves attempt_scip as an
  // exception instead of becoming a failed attempt.
  EXPECT_THROW(detail::attempt_scip(repo->root(), "typescript", std::nullopt, "web", scratch_.path()),
               common::SqliteError);
}

// Runs are told apart by counting: each index call adds a line to `runs`, and the converter stores
// the line count in the database. If the second attempt still reads 1, the kept output was used; a
// fresh run would have stored 2.
TEST_F(ScipAttemptTest, KeptOutputIsTakenOnlyUnderAnEqualKey) {
  const auto repo = repo_with({{"App.java", "class App {}\n"}});
  const std::filesystem::path runs = bin_.path() / "runs";
  const std::filesystem::path version = bin_.path() / "version";
  const std::filesystem::path scip_version = bin_.path() / "scip-version";
  test_support::write_file(version, "scip-java 0.10.0\n");
  test_support::write_file(scip_version, "scip version v0.9.0\n");
  // The indexer logs its runs; the converter's database names the run that made it.
  bin_.add("scip-java", "case \"$1\" in --version) cat '" + version.string() + "';; *) echo run >> '" +
                            runs.string() + "'; : > \"$3\";; esac");
  bin_.add("scip", "case \"$1\" in --version) cat '" + scip_version.string() +
                       "';; expt-convert) sqlite3 \"$3\" \"CREATE TABLE documents (run INTEGER); INSERT INTO "
                       "documents VALUES ($(wc -l < '" +
                       runs.string() + "'))\";; esac");
  PathFirst path(bin_.path());
  // The variable starts with a value so that a later step can change it and show that the
  // indexer's options are part of the key.
  ScopedEnv gradle("GRADLE_OPTS", "-Xmx1g");
  // The attempts get a pointer to this object and the steps change it by reference, so a changed
  // field stays changed for all later steps.
  detail::ScipReuse reuse{.dir = home_ / "kept", .tree = "tree-1", .source_hash = "sources-1"};

  // Steps build on each other and can't be reordered: made_by is a running count over the whole
  // list.
  struct Step {
    std::string label;
    std::function<void()> change;
    int made_by;  // the indexer run whose output the attempt gives
    bool kept = true;  // the output is kept, under the key now stored
  };
  // Declared outside the loop so that the new GRADLE_OPTS stays in force after its step. If it
  // ended with the step, the old value would return and change the key again.
  std::optional<ScopedEnv> other_gradle;
  // A changed key raises the count by one, as when "tree" goes from 1 to 2, and an unchanged one
  // repeats it. "damaged" leaves the key equal but overwrites the database, so an equal key alone
  // isn't enough. In the last step `cat` fails, so the indexer runs but nothing is kept.
  const std::vector<Step> steps = {
      {"first", [] {}, 1},
      {"unchanged", [] {}, 1},
      {"tree", [&] { reuse.tree = "tree-2"; }, 2},
      {"sources", [&] { reuse.source_hash = "sources-2"; }, 3},
      {"indexer_version", [&] { test_support::write_file(version, "scip-java 0.11.0\n"); }, 4},
      {"indexer_options", [&] { other_gradle.emplace("GRADLE_OPTS", "-Xmx2g"); }, 5},
      {"converter_version", [&] { test_support::write_file(scip_version, "scip version v0.9.1\n"); }, 6},
      {"unchanged_again", [] {}, 6},
      {"damaged", [&] { test_support::write_file(reuse.dir / "index.db", std::string(4096, 'x')); }, 7},
      {"kept_again", [] {}, 7},
      {"indexer_cannot_tell_its_version", [&] { std::filesystem::remove(version); }, 8, false},
  };
  for (const auto& step : steps) {
    step.change();
    // The kept copy lives in another folder. Removing the scratch database makes each attempt,
    // reused or not, put one there again; otherwise the previous step's file could pass for it.
    std::filesystem::remove(scratch_ / "index.db");
    const ScipAttempt attempt =
        detail::attempt_scip(repo->root(), "java", std::nullopt, "jvm", scratch_.path(), &reuse);
    // Read after the attempt, so the key it reports is compared with the one now on disk.
    const std::optional<std::string> kept_key =
        step.kept ? std::optional(read_file(reuse.dir / "key")) : std::nullopt;
    ASSERT_EQ(attempt,
              (ScipAttempt{.state = "available", .db_path = scratch_ / "index.db", .kept_key = kept_key}))
        << step.label;
    common::Database db = common::Database::open_read_only(*attempt.db_path);
    auto select = db.prepare("SELECT run FROM documents");
    ASSERT_TRUE(select.step()) << step.label;
    EXPECT_EQ(select.column_int(0), step.made_by) << step.label;
  }
  // A failed attempt keeps nothing, and a run without reuse neither takes nor keeps.
  const std::string key = read_file(reuse.dir / "key");
  // The fake still answers --version, so the failure comes from indexing and not from an unknown
  // version.
  bin_.add("scip-java", "case \"$1\" in --version) echo 1;; *) exit 1;; esac");
  EXPECT_EQ(detail::attempt_scip(repo->root(), "java", std::nullopt, "jvm", scratch_.path(), &reuse).state,
            "failed");
  EXPECT_EQ(detail::attempt_scip(repo->root(), "java", std::nullopt, "jvm", scratch_.path()).state, "failed");
  EXPECT_EQ(read_file(reuse.dir / "key"), key);
}

// An indexer installed by npm: a node script in a package of a node_modules
// tree, reached through a link on PATH as npm's .bin links are.
TEST_F(ScipAttemptTest, NpmInstalledIndexerIsReusedWithoutStartingIt) {
  const auto repo = repo_with({{"src/a.ts", "export const a = 1;\n"}});
  const TempDir tree_dir("trevik-npm-");
  const std::filesystem::path tree = tree_dir / "node_modules";
  const std::filesystem::path package = tree / "@scope" / "indexer";
  const std::filesystem::path script = package / "dist" / "main.js";
  const std::filesystem::path record = tree / ".package-lock.json";
  const std::filesystem::path calls = bin_.path() / "calls";
  const std::filesystem::path runs = bin_.path() / "runs";
  // Every start is logged; --version answers the package's version.
  const std::string code =
      "const fs = require('fs');\n"
      "fs.appendFileSync('" +
      calls.string() +
      "', process.argv.slice(2).join(' ') + '\\n');\n"
      "if (process.argv[2] === '--version') {\n"
      "  console.log(require('../package.json').version);\n"
      "} else {\n"
      "  fs.appendFileSync('" +
      runs.string() +
      "', 'run\\n');\n"
      "  fs.writeFileSync(process.argv[process.argv.indexOf('--output') + 1], '');\n"
      "}\n";
  // Rewrites the package file, the script and npm's record together, as an upgrade would. The
  // script needs the execute permission because it is started through the link, and the shebang
  // can be varied to name node in another way.
  auto install = [&](const std::string& version, const std::string& shebang = "#!/usr/bin/env node") {
    test_support::write_file(package / "package.json",
                             R"({"name": "@scope/indexer", "version": ")" + version + "\"}");
    test_support::write_file(script, shebang + "\n" + code);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    test_support::write_file(
        record, R"({"packages": {"node_modules/@scope/indexer": {"version": ")" + version + "\"}}}");
  };
  install("1.0.0");
  // One link is enough for the whole test: it names the script's path, and later installs write to
  // that same path.
  std::filesystem::create_symlink(script, bin_.path() / "scip-typescript");
  bin_.add("scip",
           "case \"$1\" in --version) echo v0.9.0;; expt-convert) sqlite3 \"$3\" \"CREATE TABLE documents "
           "(run INTEGER); INSERT INTO documents VALUES ($(wc -l < '" +
               runs.string() + "'))\";; esac");
  PathFirst path(bin_.path());
  detail::ScipReuse reuse{.dir = home_ / "kept", .tree = "tree-1", .source_hash = "sources-1"};

  // `started` goes beyond the run count: an empty string means that the indexer wasn't started
  // even to ask its version.
  struct Step {
    std::string label;
    std::function<void()> change;
    int made_by;          // the indexer run whose output the attempt gives
    std::string started;  // the indexer's starts, "--version" or "index"
  };
  const std::string index = "index";
  // "script_edited" keeps the package version and the record, so the script's own content must
  // count towards the key. "node_named_by_path" installs again with an absolute interpreter path;
  // the repeat after it starts nothing, so this form is recognised as well. Once the record is
  // gone, even a reused result costs one --version call.
  const std::vector<Step> steps = {
      {"first", [] {}, 1, index},
      {"unchanged", [] {}, 1, ""},
      {"upgraded", [&] { install("1.1.0"); }, 2, index},
      {"unchanged_again", [] {}, 2, ""},
      // npm changed another package of the tree: only its record shows it.
      {"tree_changed", [&] { test_support::write_file(record, "{\"packages\": {}}"); }, 3, index},
      {"script_edited", [&] { test_support::write_file(script, "#!/usr/bin/env node\n// edited\n" + code); },
       4, index},
      {"node_named_by_path", [&] { install("1.1.0", "#!" + common::which("node")->string()); }, 5, index},
      {"unchanged_at_last", [] {}, 5, ""},
      // Without npm's record nothing says what the tree holds: the indexer is asked.
      {"no_record", [&] { std::filesystem::remove(record); }, 6, "--version\nindex"},
      {"no_record_unchanged", [] {}, 6, "--version"},
  };
  for (const auto& step : steps) {
    step.change();
    // Only `calls` is cleared, since it is judged step by step; `runs` must go on growing because
    // made_by counts from the start of the test.
    std::filesystem::remove(calls);
    std::filesystem::remove(scratch_ / "index.db");
    const ScipAttempt attempt =
        detail::attempt_scip(repo->root(), "typescript", std::nullopt, "web", scratch_.path(), &reuse);
    // Checked first, so that a failed attempt says why (the key is then not
    // kept, and reading it below would only say that it is missing).
    ASSERT_EQ(attempt.state, "available") << step.label << ": " << attempt.stderr_text.value_or("");
    ASSERT_TRUE(attempt.kept_key) << step.label;
    ASSERT_EQ(attempt, (ScipAttempt{.state = "available",
                                    .db_path = scratch_ / "index.db",
                                    .kept_key = read_file(reuse.dir / "key")}))
        << step.label << ": " << attempt.stderr_text.value_or("");
    common::Database db = common::Database::open_read_only(*attempt.db_path);
    auto select = db.prepare("SELECT run FROM documents");
    ASSERT_TRUE(select.step()) << step.label;
    EXPECT_EQ(select.column_int(0), step.made_by) << step.label;
    std::string started;
    if (std::filesystem::exists(calls)) {
      // Each line is cut at its first space, so "index --output ..." becomes "index". A line
      // without a space, such as "--version", is kept whole because find then returns npos.
      for (const std::string& line : common::splitlines(read_file(calls)))
        started += (started.empty() ? "" : "\n") + line.substr(0, line.find(' '));
    }
    EXPECT_EQ(started, step.started) << step.label;
  }
}

// ---------------------------------------------------------------------------

TEST(AttemptFromText, ReasonIsTheLineThatSaysWhy) {
  // The text after a header is searched line by line and the chosen line is trimmed, as "  error
  // TS2307" shows. The traceback case has "error" inside a file name, raise_errors.py, and that
  // line must not be chosen.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // After a step's header: the first line naming an error...
      {"x index failed (x index --output /t/i.scip):\nloading\n  error TS2307: no module\nerror: "
       "second\ndone\n",
       "x index failed: error TS2307: no module"},
      {"x index failed (x):\nError: Cannot find tsconfig\n", "x index failed: Error: Cannot find tsconfig"},
      // ...else the last non-blank line (a traceback's last line).
      {"x index failed (x):\nTraceback (most recent call last):\n  File \"raise_errors.py\"\nValueError: "
       "bad\n\n",
       "x index failed: ValueError: bad"},
      // A header with nothing after it stays the reason.
      {"x index failed (x):\n\n \n", "x index failed (x):"},
      // A text without a header keeps its first line.
      {"scip not found on PATH — run setup.sh\nerror: later", "scip not found on PATH — run setup.sh"},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(detail::failure_reason_line(text), reason) << text;
}

TEST(AttemptFromText, ReasonIsTheFirstNonBlankLineUntrimmed) {
  struct Case {
    std::string text;
    std::optional<std::string> fallback;
    std::string reason;
  };
  // Lines also end at vertical tab, form feed, \x1c and U+2028, not just at \n. Two literals are
  // split on purpose: in "\x0c" "first" and "\xA8" "b" the next letter is a hex digit and would
  // otherwise join the escape. Blank text gives the fallback, or "failed" when that is missing or
  // empty.
  const std::vector<Case> cases = {
      {"\n  \n\t  boom  \nmore", std::nullopt, "\t  boom  "},
      {"\r\n\x0b\x0c"
       "first\x1csecond",
       std::nullopt, "first"},
      {"a\xE2\x80\xA8"
       "b",
       std::nullopt, "a"},
      {"", std::nullopt, "failed"},
      {" \n ", "", "failed"},
      {"", "MissingBinaryError", "MissingBinaryError"},
  };
  for (const auto& c : cases) {
    const ScipAttempt attempt = detail::attempt_from_text(c.text, "failed", c.fallback);
    EXPECT_EQ(attempt, (ScipAttempt{.state = "failed", .reason = c.reason, .stderr_text = c.text})) << c.text;
  }
  // An exception without a message falls back to its class name, so the reason isn't left blank.
  EXPECT_EQ(detail::attempt_from_exception(IndexingError(""), "unavailable"),
            (ScipAttempt{.state = "unavailable", .reason = "IndexingError", .stderr_text = ""}));
}

// This is a separate question from whether an attempt is "available": an attempt can succeed with
// an empty documents table, whereas navigation needs at least one row in both tables here.
TEST(IndexHasNavigationData, NeedsRowsInChunksAndMentions) {
  TempDir dir;
  struct Case {
    std::string label;
    std::string rows;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"both_empty", "", false},
      {"chunks_only", "INSERT INTO chunks VALUES (1);", false},
      {"mentions_only", "INSERT INTO mentions VALUES (1);", false},
      {"both", "INSERT INTO chunks VALUES (1); INSERT INTO mentions VALUES (1);", true},
  };
  for (const auto& c : cases) {
    // The label names the file, so every case starts from a new database and CREATE TABLE can't
    // meet an existing table.
    common::Database db = common::Database::open(dir / (c.label + ".db"));
    db.exec("CREATE TABLE chunks (id INTEGER); CREATE TABLE mentions (chunk_id INTEGER);" + c.rows);
    EXPECT_EQ(index_has_navigation_data(db), c.expected) << c.label;
  }
  common::Database bare = common::Database::open(dir / "bare.db");
  // Missing tables are an error and not a "no": false is reserved for an index that has the tables
  // but lacks rows.
  EXPECT_THROW(index_has_navigation_data(bare), common::SqliteError);
}

}  // namespace
}  // namespace trevik::tamberlo
