// The SCIP indexer command and environment, and the tool version gates with
// fake tools first on PATH.
#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "plinwick/scip.pb.h"
#include "fake_programs.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "tamberlo/scip_tools.hpp"

namespace trevik::tamberlo {
namespace {

using test_support::raised_message;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing::FakeBin;
using testing::PathFirst;

using Argv = std::vector<std::string>;

// The command is the given base argv plus --project-name and one name. That name comes from the
// repository's metadata when a usable one is found there, else from the slug, here "demo".
TEST(PythonIndexerCmd, ProjectNameFromMetadataElseTheSlug) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  // A name counts only under the right table: "nope" sits in [build-system] and is passed over for
  // "Flask" in [project], even though another key comes before it. With both setup.cfg and
  // setup.py present, setup.cfg wins. "two words" holds a blank, so the result falls back to
  // "demo" just as it does with no metadata.
  const std::vector<Case> cases = {
      {"pyproject_project",
       {{"pyproject.toml",
         "[build-system]\nname = \"nope\"\n[project]\nversion = \"1\"\nname = \"Flask\"\n"}},
       "Flask"},
      {"pyproject_poetry", {{"pyproject.toml", "[tool.poetry]\nname = 'my-lib'\n"}}, "my-lib"},
      {"setup_cfg_before_setup_py",
       {{"setup.cfg", "[options]\nname = x\n[metadata]\nname = requests\n"},
        {"setup.py", "setup(name='other')\n"}},
       "requests"},
      {"setup_py", {{"setup.py", "from setuptools import setup\nsetup(\n    name=\"attrs\",\n)\n"}}, "attrs"},
      {"name_with_blank_is_not_taken", {{"pyproject.toml", "[project]\nname = \"two words\"\n"}}, "demo"},
      {"no_metadata", {}, "demo"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps the metadata of one case from deciding the name in the
    // next.
    TempDir repo;
    for (const auto& [name, text] : c.files) test_support::write_file(repo / name, text);
    EXPECT_EQ(detail::python_indexer_cmd({"scip-python", "index"}, repo.path(), "demo"),
              (Argv{"scip-python", "index", "--project-name", c.expected}))
        << c.label;
  }
}

// A workspace or project at the top level selects xcodebuild, even beside a Package.swift. The
// scheme is passed on only with xcodebuild and only when it is set and not empty, so package_only
// drops "App". A project one folder down, as in ios/, does not count.
TEST(SwiftIndexerCmd, BuildToolSchemeAndCacheDirectory) {
  struct Case {
    std::string label;
    std::vector<std::string> entries;  // created at the top level (a trailing "/" makes a directory)
    std::optional<std::string> scheme;
    Argv expected;
  };
  const std::vector<Case> cases = {
      {"workspace_with_scheme",
       {"App.xcworkspace/"},
       "App",
       {"scip-swift", "--build-tool", "xcodebuild", "--scheme", "App", "--cache-dir", "/c"}},
      {"project_empty_scheme",
       {"App.xcodeproj/", "Package.swift"},
       "",
       {"scip-swift", "--build-tool", "xcodebuild", "--cache-dir", "/c"}},
      {"project_no_scheme",
       {"App.xcodeproj/"},
       std::nullopt,
       {"scip-swift", "--build-tool", "xcodebuild", "--cache-dir", "/c"}},
      {"project_only_in_subdirectory", {"ios/App.xcodeproj/"}, "App", {"scip-swift", "--cache-dir", "/c"}},
      {"package_only", {"Package.swift"}, "App", {"scip-swift", "--cache-dir", "/c"}},
  };
  for (const auto& c : cases) {
    TempDir repo;
    for (const auto& entry : c.entries) {
      // Entries must not be empty, since back() needs a last character. create_directories also
      // makes the parents, which "ios/App.xcodeproj/" relies on.
      if (entry.back() == '/')
        std::filesystem::create_directories(repo / entry);
      else
        test_support::write_file(repo / entry, "");
    }
    const Argv base = {"scip-swift"};
    EXPECT_EQ(detail::swift_indexer_cmd(base, repo.path(), c.scheme, "/c"), c.expected) << c.label;
    // The same call again must give the same command: options are added to a new argv, not piled
    // onto the caller's base, which must still hold its single element afterwards.
    EXPECT_EQ(detail::swift_indexer_cmd(base, repo.path(), c.scheme, "/c"), c.expected) << c.label;
    EXPECT_EQ(base, Argv{"scip-swift"});
  }
  // A repository path that does not exist answers false instead of throwing.
  EXPECT_FALSE(detail::prefers_xcodebuild("/nonexistent/trevik/repo"));
}

TEST(JavaIndexerEnv, GradleOptionIsAppendedAndShimGoesFirstOnlyWithBash) {
  TempDir home;
  // The shims folder is looked for under TREVIK_HOME, so pointing it at an empty temporary
  // directory keeps a real installation out of the result.
  ScopedEnv trevik_home("TREVIK_HOME", home.path().c_str());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  using Env = std::map<std::string, std::string>;
  {
    ScopedEnv opts("GRADLE_OPTS", nullptr);
    // Comparing the whole map also shows that PATH is absent while there is no shims folder. A
    // null and an empty GRADLE_OPTS must give the same value: the option alone, with no blank
    // before it.
    EXPECT_EQ(detail::java_indexer_env(), (Env{{"GRADLE_OPTS", "-Dorg.gradle.parallel=false"}}));
  }
  {
    ScopedEnv opts("GRADLE_OPTS", "");
    EXPECT_EQ(detail::java_indexer_env(), (Env{{"GRADLE_OPTS", "-Dorg.gradle.parallel=false"}}));
  }
  ScopedEnv opts("GRADLE_OPTS", " -Xmx1g ");
  // The leading blank of " -Xmx1g " goes, but its trailing blank stays and is followed by the
  // joining one, hence the two spaces before -D.
  EXPECT_EQ(detail::java_indexer_env().at("GRADLE_OPTS"), "-Xmx1g  -Dorg.gradle.parallel=false");
  // Repeated calls do not accumulate the option.
  EXPECT_EQ(detail::java_indexer_env().at("GRADLE_OPTS"), "-Xmx1g  -Dorg.gradle.parallel=false");

  const auto shims = home / "shims";
  std::filesystem::create_directories(shims);
  // The shims folder alone is not enough: without a bash in it, PATH is left out of the map and so
  // not overridden.
  EXPECT_EQ(detail::java_indexer_env().count("PATH"), 0u);
  // A dangling link is no bash.
  std::filesystem::create_symlink(home / "nowhere", shims / "bash");
  EXPECT_EQ(detail::java_indexer_env().count("PATH"), 0u);
  // The link has to go first. Opening a dangling link for writing would create its target, not a
  // plain file at shims/bash.
  std::filesystem::remove(shims / "bash");
  test_support::write_file(shims / "bash", "");
  EXPECT_EQ(detail::java_indexer_env().at("PATH"), shims.string() + ":/usr/bin:/bin");
  // With a null PATH the shim folder is still put in, followed by the colon and nothing after it.
  ScopedEnv no_path("PATH", nullptr);
  EXPECT_EQ(detail::java_indexer_env().at("PATH"), shims.string() + ":");
}

// Symbols that scip-typescript spelt from the file system's root, for want
// of a package.json above the files, spell the path from the repository's
// root; every other symbol stays as it was.
TEST(SymbolsFromRepositoryRoot, DropsTheRepositoryFoldersOfAnonymousPackageSymbols) {
  // The blank and the backtick in the folder names force the quoting of SCIP symbols: a name that
  // is not a plain identifier is wrapped in backticks and a backtick inside it is doubled, so x`y
  // becomes `x``y`. The repository path must be quoted the same way before it can match a symbol's
  // prefix.
  const std::string repo = "/work/my app/x`y";
  const std::string absolute = "scip-typescript npm . . work/`my app`/`x``y`/";
  const std::string relative = "scip-typescript npm . . ";
  // The sibling shares work/`my app`/ with the repository but not its last folder, so a match on
  // part of the path must not shorten it.
  const std::string sibling = "scip-typescript npm . . work/`my app`/other/`b.ts`/g().";
  // This symbol names a package and a version where the anonymous ones have two dots, so it must
  // be left alone.
  const std::string dependency = "scip-typescript npm typescript 5.0.4 lib/`lib.es5.d.ts`/Array#";
  ::scip::Index index;
  auto* document = index.add_documents();
  document->set_relative_path("src/a.ts");
  // The order matters: the checks on the rewritten file look these occurrences up by index, 0 to
  // 3.
  for (const std::string& symbol : {absolute + "src/`a.ts`/f().", std::string("local 3"), sibling, dependency}) {
    document->add_occurrences()->set_symbol(symbol);
  }
  // Symbols also sit in the symbol information, its enclosing symbol, its relationships and the
  // index's external symbols. One left in the long form would no longer match the occurrences that
  // were shortened.
  auto* info = document->add_symbols();
  info->set_symbol(absolute + "src/`a.ts`/Box#size.");
  info->set_enclosing_symbol(absolute + "src/`a.ts`/Box#");
  info->add_relationships()->set_symbol(absolute + "src/`shape.ts`/Shape#size.");
  info->add_relationships()->set_symbol(dependency);
  index.add_external_symbols()->set_symbol(absolute + "`index.d.ts`/Router.");
  TempDir dir;
  const auto path = dir / "index.scip";
  common::write_file_bytes(path, index.SerializeAsString());

  EXPECT_TRUE(detail::symbols_from_repository_root(path, repo));
  ::scip::Index rewritten;
  // An assertion, because the checks below index into the parsed message and would be out of range
  // on an empty one.
  ASSERT_TRUE(rewritten.ParseFromString(common::read_file_bytes(path)));
  const auto& occurrences = rewritten.documents(0).occurrences();
  EXPECT_EQ(occurrences[0].symbol(), relative + "src/`a.ts`/f().");
  EXPECT_EQ(occurrences[1].symbol(), "local 3");
  EXPECT_EQ(occurrences[2].symbol(), sibling);
  EXPECT_EQ(occurrences[3].symbol(), dependency);
  const auto& rewritten_info = rewritten.documents(0).symbols(0);
  EXPECT_EQ(rewritten_info.symbol(), relative + "src/`a.ts`/Box#size.");
  EXPECT_EQ(rewritten_info.enclosing_symbol(), relative + "src/`a.ts`/Box#");
  EXPECT_EQ(rewritten_info.relationships(0).symbol(), relative + "src/`shape.ts`/Shape#size.");
  EXPECT_EQ(rewritten_info.relationships(1).symbol(), dependency);
  EXPECT_EQ(rewritten.external_symbols(0).symbol(), relative + "`index.d.ts`/Router.");

  // Nothing left to change: the file stays as it is, and so does a file
  // that is no index; a missing file is no error (the converter says so).
  const std::string once = common::read_file_bytes(path);
  EXPECT_FALSE(detail::symbols_from_repository_root(path, repo + "/"));
  EXPECT_EQ(common::read_file_bytes(path), once);
  // The low three bits of the first byte, 0xff, give wire type 7, which protobuf does not define,
  // so parsing fails at the first field.
  common::write_file_bytes(path, "\xff\xff not an index");
  EXPECT_FALSE(detail::symbols_from_repository_root(path, repo));
  EXPECT_EQ(common::read_file_bytes(path), "\xff\xff not an index");
  EXPECT_FALSE(detail::symbols_from_repository_root(dir / "missing.scip", repo));
}

TEST(BashShimFailure, BothTokensAnywhere) {
  // Both tokens are needed, in either order and on different lines if need be, and the match is
  // case-sensitive.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"line 3: LAUNCHER_ARGS[@]: unbound variable", true},
      {"unbound variable\n...\nLAUNCHER_ARGS[@]", true},
      {"x: unbound variable", false},
      {"LAUNCHER_ARGS[@]", false},
      {"launcher_args[@]: Unbound Variable", false},
      {"", false},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(detail::bash_shim_failure(output), expected) << output;
}

// ---------------------------------------------------------------------------

TEST(ParseScipVersion, LeftmostTriple) {
  const std::vector<std::pair<std::string, std::optional<ToolVersion>>> cases = {
      {"scip version v0.9.0", ToolVersion{0, 9, 0}},
      {"0.3.0 (swift 6.2.4)", ToolVersion{0, 3, 0}},
      {"1.2.3.4", ToolVersion{1, 2, 3}},
      {"0.08.1", ToolVersion{0, 8, 1}},
      {"\nv10.0.1\n", ToolVersion{10, 0, 1}},
      {"2.1", std::nullopt},
      {"build 4f2a9c1", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615.0.0", ToolVersion{18446744073709551615ull, 0, 0}},
      {"v99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(parse_scip_version(output), expected) << output;
}

struct GateCase {
  std::string label;
  std::string script;  // body of the fake tool
  std::string error;   // empty: the gate passes
};

// Runs the gate against a fake tool with the case's script. The fake must be in place before the
// gate runs, and PathFirst is declared after FakeBin so that it is destroyed first, while the
// folder still exists.
void expect_gate(const std::string& tool, void (*gate)(), const GateCase& c) {
  FakeBin bin;
  bin.add(tool, c.script);
  PathFirst path(bin.path());
  if (c.error.empty()) {
    EXPECT_NO_THROW(gate()) << c.label;
  } else {
    // The whole message is compared, so a change of wording in a gate has to be made here too.
    EXPECT_EQ(raised_message<IndexingError>(gate, "IndexingError"), c.error) << c.label;
  }
}

const std::string SCIP_TOO_OLD =
    "scip v0.8.9 is too old (need >= v0.9.0): it cannot read scip.proto's typed_range oneof, so occurrence "
    "positions are dropped and navigation returns empty results. Re-run setup.sh, and remove any older scip "
    "earlier on PATH.";

TEST(ScipVersionGate, Table) {
  // 0.10.0 passes because 10 is compared with 9 as a number; as text it would sort before 0.9.0.
  // Stderr counts only when stdout gives no version. The exit status does not matter, and output
  // without a version passes. "v0.08.09" is reported as v0.8.9, so the failing cases share one
  // message.
  const std::vector<GateCase> cases = {
      {"minimum_passes", "echo 'scip version v0.9.0'", ""},
      {"newer_minor_compares_numerically", "echo 'scip version v0.10.0'", ""},
      {"older_fails", "echo 'scip version v0.8.9'", SCIP_TOO_OLD},
      {"leading_zeros_written_plainly", "echo 'scip version v0.08.09'", SCIP_TOO_OLD},
      {"version_on_stderr_only", "echo 'v0.8.9' >&2", SCIP_TOO_OLD},
      {"stdout_wins_over_stderr", "echo 'v0.9.1'; echo 'v0.1.0' >&2", ""},
      {"non_zero_exit_after_good_version", "echo 'v0.9.0'; exit 1", ""},
      {"unrecognised_text_passes", "echo 'scip build 4f2a9c1'; exit 3", ""},
      {"undecodable_bytes_do_not_matter", "printf 'scip \\377 v0.8.9\\r\\n'", SCIP_TOO_OLD},
  };
  for (const auto& c : cases) expect_gate("scip", check_scip_version, c);
}

TEST(ScipSwiftVersionGate, Table) {
  const std::string too_old =
      "scip-swift v0.2.9 is too old (need >= v0.3.0): versions before 0.3.0 dispatch xcodebuild incorrectly "
      "for "
      ".xcodeproj repos and produce broken indexes. Re-run setup.sh, and remove any older scip-swift earlier "
      "on "
      "PATH.";
  // The output holds two triples. Taking 6.2.4, the toolchain's, would let 0.2.9 pass, so the gate
  // must judge the leftmost.
  const std::vector<GateCase> cases = {
      {"toolchain_version_is_never_reached", "echo '0.2.9 (swift 6.2.4)'", too_old},
      {"minimum_passes", "echo '0.3.0 (swift 6.2.4)'", ""},
      {"no_version", "echo 'development snapshot'", ""},
  };
  for (const auto& c : cases) expect_gate("scip-swift", check_scip_swift_version, c);
}

TEST(VersionGates, MissingToolIsAPlainIndexingErrorWithItsCause) {
  TempDir empty;
  // PATH is replaced, not extended, so that a tool installed on the machine cannot be found.
  ScopedEnv path("PATH", empty.path().c_str());
  for (const auto& [tool, gate] : {std::pair{std::string("scip"), &check_scip_version},
                                   std::pair{std::string("scip-swift"), &check_scip_swift_version}}) {
    try {
      gate();
      ADD_FAILURE() << "no error for " << tool;
    } catch (const IndexingError& e) {
      // The handler would also catch a class derived from IndexingError; the type name shows that
      // it is the plain one.
      EXPECT_EQ(e.type_name(), "IndexingError");
      EXPECT_EQ(std::string(e.what()), tool + " not found on PATH — run setup.sh");
      EXPECT_NE(e.cause(), nullptr);
    }
  }
}

TEST(VersionGates, TheStandInConverterPasses) {
  PathFirst path(test_support::bin_dir());
  EXPECT_NO_THROW(check_scip_version());
}

TEST(VersionGates, ProbeIsBoundedAndATimeOutIsAnIndexingError) {
  FakeBin bin;
  // With exec, sleep takes the shell's place, so the process the probe started is the one that
  // sleeps, not a child of it.
  bin.add("scip", "exec sleep 30");
  PathFirst path(bin.path());
  const auto started = std::chrono::steady_clock::now();
  const std::string message = raised_message<IndexingError>(
      [] { detail::tool_version_output("scip", std::chrono::milliseconds(300)); }, "IndexingError");
  EXPECT_EQ(message, "scip --version did not finish within 0.3 seconds");
  // The bound lies well under the 30 seconds of the sleep, so a probe that waited for the program
  // would fail, yet it leaves a slow machine ample time beyond the 0.3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The file is found but has no execute permission. Only a missing tool becomes an IndexingError;
// this start error must reach the caller unchanged.
TEST(VersionGates, ProgramThatCannotRunForAnotherReasonPropagates) {
  FakeBin bin;
  test_support::write_file(bin.path() / "scip", "not executable");
  // This folder is the whole PATH, so the search cannot go on to a working scip in a later one.
  ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_THROW(check_scip_version(), common::ProcessStartError);
}

}  // namespace
}  // namespace trevik::tamberlo
