/*
 * Fixes the naming rules that decide where a repository's data lives, along with the dashboard
 * port and the ignored directories. A free-form name is turned into a slug, and the path functions
 * accept only text already in slug form, throwing InvalidValueError rather than normalising it
 * again. The data root comes from an explicit argument, then TREVIK_HOME, then HOME. Tests that
 * depend on these variables set them through ScopedEnv objects held in small blocks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/slug.hpp"
#include "interfaces/configuration.hpp"
#include "support/scoped_env.hpp"

namespace trevik::configuration {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

TEST(RepoSlug, NormalisesNames) {
  struct SlugCase {
    const char* name;
    const char* slug;
  };
  // "My Repo (copy)" is lower-cased, the run " (" becomes one "-", and the "-" made from ")" is
  // stripped from the end. In the name ending in "-bar" the accented letter becomes a "-" beside
  // the one already there, which is kept, hence two.
  const std::vector<SlugCase> cases = {
      {"trevik", "trevik"},          {"My-Repo", "my-repo"}, {"My Repo (copy)", "my-repo-copy"},
      {"a  b\t\tc", "a-b-c"},         // a run of other characters is one "-"
      {"a--b__c..d", "a--b__c..d"},   // allowed characters are kept as they are
      {"--._repo_.-", "repo"},        // stripped at both ends
      {"caf\u00e9-bar", "caf--bar"},  // non-ASCII letters are outside the set
      {"caf\u00e9\u00e9s", "caf-s"}, {"\u00c9cole", "cole"}, {"x/../y", "x-..-y"},
      {"ABC123", "abc123"},          {"a.b", "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_slug(c.name), c.slug) << c.name;
    // A slug is a fixed point of the rule.
    EXPECT_EQ(repo_slug(c.slug), c.slug) << c.slug;
  }
}

TEST(RepoSlug, NamesThatGiveNoUsableSlugAreRefused) {
  const std::string longest(common::MAX_SLUG_LENGTH, 'a');
  EXPECT_EQ(repo_slug(longest), longest);
  EXPECT_EQ(repo_slug("--" + longest + "--"), longest);  // the limit counts the slug, not the name
  struct Refused {
    std::string name;
    std::string message;
  };
  const std::string no_letter = "it needs at least one ASCII letter or digit (a-z, 0-9)";
  // The length is measured after conversion: 150 + 1 + 150 = 301 for the name with a space. Names
  // that strip down to nothing get the other message, whatever characters they held.
  const std::vector<Refused> cases = {
      {"", no_letter},
      {"..", no_letter},
      {".", no_letter},
      {"-", no_letter},
      {"___", no_letter},
      {" / ", no_letter},
      {"\u00e9\u00e8", no_letter},
      {std::string("\0", 1), no_letter},
      {longest + "a", "its slug has 201 characters, more than the limit of 200"},
      {std::string(250, 'A'), "its slug has 250 characters, more than the limit of 200"},
      {std::string(150, 'a') + " " + std::string(150, 'b'), "its slug has 301 characters"},
  };
  for (const auto& c : cases) {
    try {
      repo_slug(c.name);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.type_name(), "InvalidValueError");
      const std::string what = e.what();
      // The name is quoted through repr, so a NUL or an empty name is still visible in the
      // message.
      EXPECT_NE(what.find("cannot derive a repository slug from " + common::repr(c.name)), std::string::npos)
          << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
  // The error is the shared invalid-value error.
  EXPECT_THROW(repo_slug("..."), common::ValueError);
}

TEST(Paths, LayoutUnderTheDataRoot) {
  const fs::path root = "/data/root";
  EXPECT_EQ(data_dir(root), root);
  EXPECT_EQ(index_dir("repo", root), root / "scip" / PROJECT / "repo" / BRANCH);
  EXPECT_EQ(index_dir("repo", root), fs::path("/data/root/scip/local/repo/main"));
  // Going up twice must reach the root, so the file sits in a directory directly below it; the
  // names themselves are left open.
  EXPECT_EQ(index_lockfile("repo", root).parent_path().parent_path(), root);
  EXPECT_EQ(index_launchfile("repo", root).parent_path().parent_path(), root);
  EXPECT_EQ(index_log("repo", root).parent_path().parent_path(), root);
  EXPECT_EQ(capture_stat_cache("repo", root), fs::path("/data/root/cache/capture/repo.stat"));
}

TEST(Paths, DistinctPerSlugAndKind) {
  const fs::path root = "/r";
  std::set<fs::path> seen;
  // The slugs differ only in punctuation, so a path function that folded ".", "-" and "_" together
  // would make two repositories share files.
  for (const char* slug : {"a", "b", "a.b", "a-b", "a_b"}) {
    for (const fs::path& p : {index_dir(slug, root), index_lockfile(slug, root), index_launchfile(slug, root),
                              index_log(slug, root), swift_cache_dir(slug), capture_stat_cache(slug, root)}) {
      // insert reports false for a path already in the set, so all 30 combinations of slug and
      // function must differ.
      EXPECT_TRUE(seen.insert(p).second) << p;
    }
  }
  // Same arguments, same path.
  EXPECT_EQ(index_lockfile("a", root), index_lockfile("a", root));
}

TEST(Paths, DataDirectoryComesFromTrevikHomeThenHome) {
  {
    ScopedEnv home("TREVIK_HOME", "/custom/home");
    EXPECT_EQ(data_dir(), fs::path("/custom/home"));
    EXPECT_EQ(index_dir("x"), fs::path("/custom/home/scip/local/x/main"));
    EXPECT_EQ(lancedb_dir().parent_path(), fs::path("/custom/home"));
    EXPECT_EQ(shim_dir().parent_path(), fs::path("/custom/home"));
    EXPECT_EQ(swift_cache_dir("x").filename(), "x");
    EXPECT_TRUE(swift_cache_dir("x").string().starts_with("/custom/home/"));
    // An explicit root wins over the variable.
    EXPECT_EQ(data_dir(fs::path("/other")), fs::path("/other"));
    EXPECT_EQ(lancedb_dir(fs::path("/other")), fs::path("/other/lancedb"));
  }
  {
    // A null value stands for an unset variable, as opposed to the empty string tried in the next
    // block.
    ScopedEnv trevik_home("TREVIK_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(data_dir(), fs::path("/home/someone/.trevik"));
  }
  {
    // An empty TREVIK_HOME falls back to HOME like an unset one; taken literally, it would give an
    // empty root and paths relative to the working directory.
    ScopedEnv trevik_home("TREVIK_HOME", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(data_dir(), fs::path("/home/someone/.trevik"));
  }
}

TEST(Paths, EveryPathFunctionRefusesABadSlug) {
  const std::optional<fs::path> root = fs::path("/r");
  // The lambdas give functions with different parameters one signature. swift_cache_dir takes no
  // root here, so its result rests on the environment.
  const std::vector<std::function<fs::path(const std::string&)>> functions = {
      [&](const std::string& s) { return index_dir(s, root); },
      [&](const std::string& s) { return index_lockfile(s, root); },
      [&](const std::string& s) { return index_launchfile(s, root); },
      [&](const std::string& s) { return index_log(s, root); },
      [](const std::string& s) { return swift_cache_dir(s); },
      [&](const std::string& s) { return capture_stat_cache(s, root); },
  };
  // ".." and "a/b" would change the directory level, and "/abs" would replace the root entirely,
  // since joining an absolute path discards the left side. "Repo" and "a." are refused although
  // repo_slug could turn them into valid slugs.
  const std::vector<std::string> bad = {"",
                                        "..",
                                        ".",
                                        "../x",
                                        "a/b",
                                        "/abs",
                                        "Repo",
                                        "a b",
                                        std::string("a\0b", 3),
                                        "-a",
                                        "a.",
                                        "_a",
                                        "caf\u00e9",
                                        std::string(common::MAX_SLUG_LENGTH + 1, 'a')};
  for (const auto& f : functions) {
    for (const auto& slug : bad) EXPECT_THROW(f(slug), InvalidValueError) << common::repr(slug);
    EXPECT_NO_THROW(f("ok-slug.1_x"));
    EXPECT_NO_THROW(f(std::string(common::MAX_SLUG_LENGTH, 'a')));
  }
  try {
    index_dir(std::string(common::MAX_SLUG_LENGTH + 1, 'a'), root);
    ADD_FAILURE() << "accepted an over-long slug";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("at most 200 characters"), std::string::npos) << e.what();
  }
}

TEST(Constants, PinnedNamesAndIgnoredDirectories) {
  EXPECT_EQ(PROJECT, "local");
  EXPECT_EQ(BRANCH, "main");
  for (const char* name : {".git", "node_modules", ".venv", "venv", "__pycache__", "build", "dist", "target",
                           ".tox", ".mypy_cache", ".idea", ".gradle"})
    EXPECT_TRUE(IGNORED_DIRS.contains(name)) << name;
  // Together with the twelve names above, the size makes this an exact match: adding a directory
  // to the set means updating this test.
  EXPECT_EQ(IGNORED_DIRS.size(), 12u);
  EXPECT_FALSE(IGNORED_DIRS.contains("Build"));  // case-sensitive
  EXPECT_FALSE(IGNORED_DIRS.contains("src"));
}

TEST(DashboardPort, FromEnvironmentOrDefault) {
  {
    ScopedEnv port("TREVIK_DASHBOARD_PORT", nullptr);
    EXPECT_EQ(dashboard_port(), 6080);
  }
  struct PortCase {
    const char* value;
    std::optional<int> port;
  };
  // An empty optional marks a value that must be refused. Blanks around the number are allowed, 0
  // and 65535 are the accepted limits, and an empty value gives the default. The last number
  // exceeds a 32-bit int, so it must be rejected rather than wrapped into range.
  const std::vector<PortCase> cases = {
      {"7001", 7001}, {" 7002\n", 7002}, {"0", 0},    {"65535", 65535}, {"", 6080},
      {"65536", {}},  {"-1", {}},        {"80a", {}}, {"1e3", {}},      {"999999999999", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv port("TREVIK_DASHBOARD_PORT", c.value);
    if (c.port)
      EXPECT_EQ(dashboard_port(), *c.port) << c.value;
    else
      EXPECT_THROW(dashboard_port(), InvalidValueError) << c.value;
  }
}

TEST(ZoektShardNames, SlugPrefixIsLiteralAndTheRestFullyMatches) {
  struct Case {
    std::string slug, name;
    bool shard, temp;
  };
  // After the slug come "_v", digits, a five-digit number and ".zoekt"; a temporary name adds a
  // part of letters and digits, optionally a further part, and ".tmp". For slug "api",
  // "api_v2_v16.00000.zoekt" fails because "_" follows "_v2" where a dot is needed. Without that,
  // files of the repository "api_v2" would be taken for those of "api". An empty slug matches
  // nothing.
  const std::vector<Case> cases = {
      {"api", "api_v16.00000.zoekt", true, false},
      {"api", "api_v16.00000.zoekt.Ab12Cd.tmp", false, true},
      {"api", "api_v16.00000.zoekt.Ab12Cd.part0.tmp", false, true},
      {"api", "api_v2_v16.00000.zoekt", false, false},
      {"api", "api_v2_v16.00000.zoekt.Ab12Cd.tmp", false, false},
      {"api", "api-gateway_v16.00000.zoekt.Ab12Cd.tmp", false, false},
      {"api_v2", "api_v2_v16.00000.zoekt", true, false},
      {"a.b", "aXb_v16.00000.zoekt", false, false},  // "." is no wildcard
      {"api", "api_v16.0000.zoekt", false, false},
      {"api", "api_v16.00000.zoekt.tmp", false, false},
      {"api", "api_v16.00000.zoekt.Ab-1.tmp", false, false},
      {"api", "api_v16.00000.zoekt.Ab1.tmp.bak", false, false},
      {"api", "api_v.00000.zoekt", false, false},
      {"", "_v16.00000.zoekt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_zoekt_shard_name(c.slug, c.name), c.shard) << c.slug << " " << c.name;
    EXPECT_EQ(is_zoekt_temp_shard_name(c.slug, c.name), c.temp) << c.slug << " " << c.name;
  }
}

}  // namespace
}  // namespace trevik::configuration
