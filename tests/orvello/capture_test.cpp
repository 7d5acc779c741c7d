// Listing of tracked entries, classification, the repository guard, capture
// into the scratch copy with its digest, and validation. Real git repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <map>

#include "common/digest.hpp"
#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "orvello/orvello.hpp"
#include "support/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "orvello/capture_internal.hpp"
#include "orvello/listing_internal.hpp"
#include "syntax/source_language.hpp"

namespace {

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
namespace detail = trevik::orvello::detail;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using trevik::test_support::GitRepo;
using trevik::test_support::raised_message;
using trevik::test_support::read_file;
using trevik::test_support::TempDir;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest_of(const std::vector<std::string>& facts) {
  return trevik::common::sha256_hex(trevik::common::join(facts, "\n"));
}

// Records a gitlink (submodule commit) entry at `path` in the index.
void add_gitlink(const GitRepo& repo, const std::string& path) {
  std::string sha = repo.commit("anchor");
  repo.run_git({"update-index", "--add", "--cacheinfo", "160000," + sha + "," + path});
}

TEST(TrackedListing, EmptyRepositoryAndNonRepository) {
  GitRepo repo;
  EXPECT_TRUE(detail::list_tracked_stage0(repo.root()).empty());

  TempDir plain;
  std::string message = raised_message<orvello::SourceCaptureError>(
      [&] { detail::list_tracked_stage0(plain.path()); }, "SourceCaptureError");
  EXPECT_THAT(message,
              StartsWith(plain.path().string() + " is not a git repository (git ls-files --stage: "));
  EXPECT_THAT(message, ::testing::EndsWith(")"));
}

TEST(TrackedListing, RecordsOtherThanModeObjectStageAndPathAreLeftOut) {
  using orvello::IndexEntry;
  using namespace std::string_literals;
  const std::string listing = "100644 0123 0\ta b\tc.py\0"s + "100644 0123 2\tboth.py\0"s +
                              "100644 0123 4\tstage.py\0"s + "100644 0123 00\tlong.py\0"s +
                              "100644  0123 0\tgap.py\0"s + "100644 0123\tshort.py\0"s + "no tab\0\0"s +
                              "160000 0123 0\tsub"s;
  EXPECT_EQ(
      orvello::parse_index_listing(listing),
      (std::vector<IndexEntry>{{"100644", 0, "a b\tc.py"}, {"100644", 2, "both.py"}, {"160000", 0, "sub"}}));
  EXPECT_TRUE(orvello::parse_index_listing("").empty());
}

TEST(TrackedListing, KeepsPathBytesWholeAndLeavesOutConflicts) {
  GitRepo repo;
  repo.commit_files({{"conflict.py", "x = 0\n"}});
  repo.run_git({"checkout", "-q", "-b", "other"});
  repo.commit_files({{"conflict.py", "x = 1\n"}});
  repo.run_git({"checkout", "-q", "main"});
  repo.commit_files({{"conflict.py", "x = 2\n"}});
  EXPECT_NE(repo.run_git({"merge", "-q", "other"}, /*check=*/false).returncode, 0);
  // Stages 1-3 of conflict.py are in the index now.
  EXPECT_THAT(repo.run_git({"ls-files", "--stage"}).stdout_data, HasSubstr(" 3\tconflict.py"));

  repo.write("tab\tname.py", "a\n");
  repo.write("line\nfeed.py", "b\n");
  repo.write("carriage\rreturn.py", "c\n");
  repo.write("plain.py", "d\n");
  repo.run_git({"add", "tab\tname.py", "line\nfeed.py", "carriage\rreturn.py", "plain.py"});

  std::vector<std::string> paths;
  for (const auto& entry : detail::list_tracked_stage0(repo.root())) {
    EXPECT_EQ(entry.mode, "100644");
    paths.push_back(entry.path);
  }
  // git's index order; the carriage return stays a carriage return.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"carriage\rreturn.py", "line\nfeed.py", "plain.py", "tab\tname.py"}));
}

// The index file read without git gives git's listing, with the hash the
// file ends with, for every shape of entry and format git writes for a work
// tree; an index git must understand more of (split, sparse), a damaged one
// or one of another object format is left to git.
TEST(IndexFileRead, GivesGitsListingOrLeavesTheFileToGit) {
  using namespace std::string_literals;
  auto conflict = [](const GitRepo& repo) {
    repo.commit_files({{"both.py", "x = 0\n"}});
    repo.run_git({"checkout", "-q", "-b", "other"});
    repo.commit_files({{"both.py", "x = 1\n"}});
    repo.run_git({"checkout", "-q", "main"});
    repo.commit_files({{"both.py", "x = 2\n"}});
    repo.run_git({"merge", "-q", "other"}, /*check=*/false);
  };
  // Paths sharing long prefixes, one beyond the 4,095 bytes a name's length
  // field holds, and bytes that are not UTF-8 (index-only entries need no file).
  auto odd_paths = [](const GitRepo& repo) {
    repo.commit_files({{"src/a/one.py", "1\n"}, {"src/a/two.py", "2\n"}, {"src/b.py", "3\n"}});
    const std::string blob = trevik::common::strip(repo.run_git({"hash-object", "-w", "src/b.py"}).stdout_data);
    for (const std::string& path : {std::string(30, 'd') + "/" + std::string(4100, 'n') + ".py",
                                    "caf\xe9/t\xff.py"s, "src/a/three.py"s})
      repo.run_git({"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path});
  };
  const struct {
    const char* label;
    std::function<void(const GitRepo&)> make;
    bool read;
  } cases[] = {
      {"files, an executable, a link and a submodule",
       [](const GitRepo& repo) {
         repo.commit_files({{"a.py", "1\n"}, {"bin/run.sh", "#!/bin/sh\n"}});
         fs::permissions(repo.root() / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::create_symlink("a.py", repo.root() / "link.py");
         repo.add_all();
         add_gitlink(repo, "vendor/sub");
       },
       true},
      {"a conflict's stages", conflict, true},
      {"long, shared and non-UTF-8 paths", odd_paths, true},
      {"the same in format 4",
       [&](const GitRepo& repo) {
         odd_paths(repo);
         repo.run_git({"update-index", "--index-version", "4"});
       },
       true},
      {"an entry added with intent to add (format 3)",
       [](const GitRepo& repo) {
         repo.commit_files({{"a.py", "1\n"}});
         repo.write("later.py", "2\n");
         repo.run_git({"add", "-N", "later.py"});
       },
       true},
      {"an entry outside the sparse checkout",
       [](const GitRepo& repo) {
         repo.commit_files({{"a.py", "1\n"}, {"b.py", "2\n"}});
         repo.run_git({"update-index", "--skip-worktree", "b.py"});
       },
       true},
      {"an empty index", [](const GitRepo& repo) { repo.run_git({"read-tree", "--empty"}); }, true},
      {"a split index",
       [](const GitRepo& repo) {
         repo.commit_files({{"a.py", "1\n"}});
         repo.run_git({"update-index", "--split-index"});
       },
       false},
      {"a sparse index",
       [](const GitRepo& repo) {
         repo.commit_files({{"in/a.py", "1\n"}, {"out/b.py", "2\n"}});
         repo.run_git({"sparse-checkout", "set", "--cone", "--sparse-index", "in"});
       },
       false},
      {"a damaged byte",
       [](const GitRepo& repo) {
         repo.commit_files({{"a.py", "1\n"}});
         std::string bytes = read_file(repo.root() / ".git/index");
         bytes[bytes.find("a.py")] = 'b';
         trevik::test_support::write_file(repo.root() / ".git/index", bytes);
       },
       false},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    c.make(repo);
    const std::optional<orvello::IndexFile> read = orvello::read_index_file(repo.root() / ".git/index");
    ASSERT_EQ(read.has_value(), c.read) << c.label;
    if (!read) continue;
    EXPECT_EQ(read->entries,
              orvello::parse_index_listing(repo.run_git({"ls-files", "--stage", "-z"}).stdout_data))
        << c.label;
    EXPECT_EQ(read->checksum, orvello::index_checksum(repo.root())) << c.label;
  }

  TempDir other_format;
  ASSERT_EQ(trevik::common::run_process({"git", "init", "-q", "--object-format=sha256", other_format.path()})
                .returncode,
            0);
  GitRepo sha256(other_format.path());
  sha256.commit_files({{"a.py", "1\n"}});
  EXPECT_FALSE(orvello::read_index_file(other_format / ".git/index"));
  EXPECT_FALSE(orvello::read_index_file(other_format / ".git/missing"));
}

TEST(TrackedClassify, ModeTestsComeFirstThenIgnoredComponentsThenLanguage) {
  struct Case {
    const char* mode;
    const char* path;
    detail::Classification expected;
  };
  const Case cases[] = {
      {"160000", "node_modules/dep", {false, "submodule", std::nullopt}},
      {"120000", "node_modules/link.py", {false, "symlink", std::nullopt}},
      {"100644", "src/node_modules/x.py", {false, "ignored directory", std::nullopt}},
      {"100755", "./a/./.venv/x.py", {false, "ignored directory", std::nullopt}},
      {"100644", "src/build", {false, "ignored directory", std::nullopt}},
      {"100644", "src/builder/x.py", {true, std::nullopt, "python"}},
      {"100644", "src/main.PY", {true, std::nullopt, std::nullopt}},
      {"100644", "Makefile", {true, std::nullopt, std::nullopt}},
      {"100755", "src/app.py", {true, std::nullopt, "python"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.path);
    EXPECT_EQ(detail::classify(c.mode, c.path), c.expected);
  }
}

TEST(ResolveSafe, RefusesPathsLeavingTheRepository) {
  TempDir dir;
  fs::create_directories(dir / "repo/inner");
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "repo2");
  fs::create_directory_symlink(dir / "outside", dir / "repo/vendor");
  fs::create_directory_symlink(dir / "repo/inner", dir / "repo/alias");
  fs::create_directory_symlink(dir / "repo", dir / "link-to-repo");
  // Dangling links: their targets do not exist, yet they still lead there.
  fs::create_directory_symlink(dir / "outside/missing", dir / "repo/gone");
  fs::create_directory_symlink("../../elsewhere", dir / "repo/inner/up");
  fs::create_directory_symlink("not-yet", dir / "repo/later");
  const fs::path repo = dir / "repo";

  for (const char* rel : {"../outside.py", "vendor/lib.py", "../repo2/a.py", "inner/../../x.py",
                          "gone/lib.py", "inner/up/lib.py"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(raised_message<orvello::SourceCaptureError>([&] { detail::resolve_safe(repo, rel); },
                                                          "SourceCaptureError"),
              std::string("tracked path escapes repository: '") + rel + "'");
  }
  EXPECT_EQ(detail::resolve_safe(repo, "alias/x.py"), repo / "alias/x.py");
  EXPECT_EQ(detail::resolve_safe(repo, "later/x.py"), repo / "later/x.py");
  EXPECT_EQ(detail::resolve_safe(dir / "link-to-repo", "inner/x.py"), dir / "link-to-repo/inner/x.py");
  fs::create_symlink("/etc/passwd", dir / "repo/inner/last.py");
  EXPECT_EQ(detail::resolve_safe(repo, "inner/last.py"), repo / "inner/last.py");
}

// One resolver resolves each folder from its parent's resolution: a path
// through links met at any depth, in any order of asking, gets the answer
// the whole path's resolution gives.
TEST(ResolveSafe, OneResolverFollowsLinksAtEveryDepthWhateverWasAskedBefore) {
  TempDir dir;
  fs::create_directories(dir / "repo/inner/sub");
  fs::create_directories(dir / "outside/deeper");
  fs::create_directory_symlink(dir / "outside", dir / "repo/vendor");
  fs::create_directory_symlink(dir / "repo/inner", dir / "repo/alias");
  fs::create_directory_symlink("alias", dir / "repo/hop");
  fs::create_directory_symlink("../../elsewhere", dir / "repo/inner/up");
  fs::create_directory_symlink("not-yet", dir / "repo/later");
  fs::create_directory_symlink("loop", dir / "repo/loop");
  const fs::path repo = dir / "repo";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"inner/x.py", true},        {"inner/up/lib.py", false},
      {"alias/x.py", true},        {"alias/up/lib.py", false},
      {"alias/sub/x.py", true},    {"hop/sub/x.py", true},
      {"hop/up/x.py", false},      {"vendor/deeper/x.py", false},
      {"vendor/x.py", false},      {"later/sub/x.py", true},
      {"inner/../../x.py", false}, {"inner/sub/../../../x.py", false},
      {"loop/x.py", true},         {"x.py", true},
  };
  // Forwards, backwards, and each path alone.
  for (const bool backwards : {false, true}) {
    detail::SafeResolver resolver(repo);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // Named apart: clang's lambdas cannot capture a structured binding.
      const auto& entry = cases[backwards ? cases.size() - 1 - k : k];
      const std::string& rel = entry.first;
      const bool inside = entry.second;
      SCOPED_TRACE(rel + (backwards ? " (backwards)" : ""));
      if (inside) {
        EXPECT_EQ(resolver.resolve(rel), repo / rel);
        EXPECT_EQ(detail::resolve_safe(repo, rel), repo / rel);
      } else {
        const std::string refused = "tracked path escapes repository: '" + rel + "'";
        EXPECT_EQ(
            raised_message<orvello::SourceCaptureError>([&] { resolver.resolve(rel); }, "SourceCaptureError"),
            refused);
        EXPECT_EQ(raised_message<orvello::SourceCaptureError>([&] { detail::resolve_safe(repo, rel); },
                                                              "SourceCaptureError"),
                  refused);
      }
    }
  }
}

TEST(ResolveSafe, RelativeRepositoryInAVanishedWorkingDirectoryIsACaptureError) {
  struct RestoreWorkingDirectory {
    fs::path path = fs::current_path();
    ~RestoreWorkingDirectory() { fs::current_path(path); }
  } restore;
  TempDir dir;
  fs::current_path(dir.path());
  fs::remove_all(dir.path());
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>([] { detail::resolve_safe("repo", "x.py"); },
                                                        "SourceCaptureError"),
            "cannot resolve 'repo'");
}

TEST(SourceCapture, RecordsEveryEntryCopiesEligibleBytesAndDigestsTheFacts) {
  GitRepo repo;
  const std::string exact(1048576, 'a');
  const std::string over(1048577, 'b');
  repo.write("src/app.py", "def f():\n    return 1\n");
  repo.write("src/same.py", "def f():\n    return 1\n");
  repo.write("README", "read me\n");
  repo.write("node_modules/x.js", "var x;\n");
  repo.write("exact.py", exact);
  repo.write("over.py", over);
  fs::create_symlink("src/app.py", repo.root() / "link.py");
  repo.add_all();
  add_gitlink(repo, "deps/sub");
  repo.commit("all");

  TempDir scratch;
  const fs::path out = scratch / "nested/scratch";
  const auto manifest = orvello::capture_sources(repo.root(), out);

  const std::string app_hash = trevik::common::sha256_hex("def f():\n    return 1\n");
  const std::string exact_hash = trevik::common::sha256_hex(exact);
  const std::vector<orvello::CapturedFile> expected = {
      {"README", std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"},
      {"deps/sub", std::nullopt, std::nullopt, std::nullopt, false, "submodule"},
      {"exact.py", "python", exact_hash, out / "00000001.src", true, std::nullopt, 1048576},
      {"link.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"},
      {"node_modules/x.js", std::nullopt, std::nullopt, std::nullopt, false, "ignored directory"},
      {"over.py", "python", std::nullopt, std::nullopt, true, "file exceeds 1 MiB syntax limit"},
      {"src/app.py", "python", app_hash, out / "00000003.src", true, std::nullopt, 22},
      {"src/same.py", "python", app_hash, out / "00000004.src", true, std::nullopt, 22},
  };
  EXPECT_EQ(manifest.files, expected);
  EXPECT_EQ(read_file(out / "00000001.src"), exact);
  EXPECT_EQ(read_file(out / "00000004.src"), "def f():\n    return 1\n");
  // over.py, too large, keeps its number and has no copy.
  EXPECT_FALSE(fs::exists(out / "00000002.src"));
  EXPECT_FALSE(fs::exists(out / "00000005.src"));

  EXPECT_EQ(manifest.source_hash, digest_of({
                                      "README\t100644\t1\t",
                                      "deps/sub\t160000\t0\t",
                                      "exact.py\t100644\t1\t" + exact_hash,
                                      "link.py\t120000\t0\t",
                                      "node_modules/x.js\t100644\t0\t",
                                      "over.py\t100644\t1\t",
                                      "src/app.py\t100644\t1\t" + app_hash,
                                      "src/same.py\t100644\t1\t" + app_hash,
                                  }));
  orvello::validate_sources(repo.root(), manifest);
}

// A ".h" header is recorded as C++ when its content is C++ or the sources
// beside it are; a C header with its C++ guard stays C.
TEST(SourceCapture, HeaderLanguageFollowsItsContentOrTheSourcesBesideIt) {
  GitRepo repo;
  repo.commit_files({
      {"fmt/core.h", "namespace fmt {\nclass buffer {};\n}\n"},
      {"c/list.h",
       "#ifdef __cplusplus\nextern \"C\" {\n#endif\nstruct list { int n; };\n"
       "#ifdef __cplusplus\n}\n#endif\n"},
      {"c/list.c", "int n;\n"},
      {"app/util.h", "int helper(int);\n"},
      {"app/util.cpp", "int helper(int a) { return a; }\n"},
  });
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path());
  std::map<std::string, std::optional<std::string>> languages;
  for (const auto& file : manifest.files) languages[file.file_path] = file.language;
  EXPECT_EQ(languages, (std::map<std::string, std::optional<std::string>>{{"app/util.cpp", "cpp"},
                                                                          {"app/util.h", "cpp"},
                                                                          {"c/list.c", "c"},
                                                                          {"c/list.h", "c"},
                                                                          {"fmt/core.h", "cpp"}}));
  orvello::validate_sources(repo.root(), manifest);
}

TEST(SourceCapture, EmptyRepositoryGivesTheEmptyDigestAndCreatesTheScratchDirectory) {
  GitRepo repo;
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch / "s");
  EXPECT_TRUE(manifest.files.empty());
  EXPECT_EQ(manifest.source_hash, kEmptyDigest);
  EXPECT_TRUE(fs::is_directory(scratch / "s"));
  EXPECT_TRUE(fs::is_empty(scratch / "s"));
  orvello::validate_sources(repo.root(), manifest);
}

TEST(SourceCapture, WorkingTreeSymlinkIsRecordedOutOfScopeAndNotFollowed) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  TempDir outside;
  trevik::test_support::write_file(outside / "secret.py", "secret = 1\n");
  repo.remove("a.py");
  fs::create_symlink(outside / "secret.py", repo.root() / "a.py");

  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path());
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.files[0],
            (orvello::CapturedFile{"a.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"}));
  EXPECT_EQ(manifest.source_hash, digest_of({"a.py\t100644\t0\t"}));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(SourceCapture, FailsForVanishedUnreadableAndEscapingFiles) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}});
  TempDir scratch;

  repo.remove("b.py");
  auto vanished = [&] { orvello::capture_sources(repo.root(), scratch.path()); };
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"),
            "tracked file disappeared: b.py");
  try {
    vanished();
  } catch (const orvello::SourceCaptureError& e) {
    EXPECT_NE(e.cause(), nullptr);
  }

  // A directory, and a FIFO that must not block the read, in a file's place.
  fs::create_directory(repo.root() / "b.py");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"),
            "failed to read tracked file: b.py");
  auto lenient = detail::scan(repo.root(), std::nullopt, {.strict = false});
  EXPECT_EQ(lenient.source_hash, digest_of({"a.py\t100644\t1\t" + trevik::common::sha256_hex("x = 1\n"),
                                            "b.py\t100644\t1\t!error"}));
  EXPECT_EQ(lenient.files.size(), 1u);
  fs::remove(repo.root() / "b.py");
  ASSERT_EQ(::mkfifo((repo.root() / "b.py").c_str(), 0644), 0);
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"),
            "failed to read tracked file: b.py");
  fs::remove(repo.root() / "b.py");

  lenient = detail::scan(repo.root(), std::nullopt, {.strict = false});
  EXPECT_EQ(lenient.source_hash, digest_of({"a.py\t100644\t1\t" + trevik::common::sha256_hex("x = 1\n"),
                                            "b.py\t100644\t1\t!missing"}));

  // A tracked file inside a directory that now links outside the repository.
  GitRepo escaping;
  escaping.commit_files({{"vendor/lib.py", "z = 3\n"}});
  const auto manifest = orvello::capture_sources(escaping.root(), scratch / "e");
  TempDir elsewhere;
  trevik::test_support::write_file(elsewhere / "lib.py", "z = 3\n");
  fs::remove_all(escaping.root() / "vendor");
  fs::create_directory_symlink(elsewhere.path(), escaping.root() / "vendor");
  const std::string expected = "tracked path escapes repository: 'vendor/lib.py'";
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(
                [&] { orvello::capture_sources(escaping.root(), scratch / "e"); }, "SourceCaptureError"),
            expected);
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(
                [&] { orvello::validate_sources(escaping.root(), manifest); }, "SourceCaptureError"),
            expected);
}

// Files are read and hashed on worker threads, a chunk of entries at a time;
// the manifest, the copies' numbering, the digest and the first error are
// those of a walk in git's order.
TEST(SourceCapture, ManyFilesGiveTheWalkOrderAndTheFirstErrorInIt) {
  GitRepo repo;
  std::vector<std::string> facts;
  std::vector<orvello::CapturedFile> expected;
  TempDir scratch;
  int copies = 0;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.%s", i, i % 7 == 3 ? "txt" : "py");
    const std::string content = "x = " + std::to_string(i) + "\n";
    repo.write(name, content);
    if (i % 7 == 3) {
      facts.push_back(std::string(name) + "\t100644\t1\t");
      expected.push_back({name, std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"});
      continue;
    }
    const std::string hash = trevik::common::sha256_hex(content);
    char copy[32];
    std::snprintf(copy, sizeof copy, "%08d.src", ++copies);
    facts.push_back(std::string(name) + "\t100644\t1\t" + hash);
    expected.push_back({name, "python", hash, scratch / "ok" / copy, true, std::nullopt,
                        static_cast<std::int64_t>(content.size())});
  }
  repo.add_all();
  repo.commit("many");

  const auto manifest = orvello::capture_sources(repo.root(), scratch / "ok");
  EXPECT_EQ(manifest.files, expected);
  EXPECT_EQ(manifest.source_hash, digest_of(facts));
  EXPECT_EQ(read_file(scratch / "ok/00000001.src"), "x = 0\n");
  EXPECT_EQ(read_file(*manifest.files[299].source_path), "x = 299\n");

  // A missing file in a later chunk and an unreadable one in an earlier chunk:
  // the earlier one is named.
  repo.remove("f250.py");
  fs::remove(repo.root() / "f020.py");
  fs::create_directory(repo.root() / "f020.py");
  auto capture = [&] { orvello::capture_sources(repo.root(), scratch / "err"); };
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"),
            "failed to read tracked file: f020.py");
  fs::remove(repo.root() / "f020.py");
  trevik::test_support::write_file(repo.root() / "f020.py", "x = 20\n");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"),
            "tracked file disappeared: f250.py");
  // A copy that cannot be written (a folder holds its name) fails the
  // capture at its file's place, before the missing file after it.
  const fs::path blocked = scratch / "blocked" / expected[100].source_path->filename();
  fs::create_directories(blocked);
  EXPECT_THROW(orvello::capture_sources(repo.root(), scratch / "blocked"), trevik::common::OSError);
}

// Ctrl-C before or during the walk ends the capture instead of reading
// the rest of the tree; the next capture runs whole.
TEST(SourceCapture, AnInterruptEndsTheCapture) {
  GitRepo repo;
  repo.commit_files({{"a.py", "a = 1\n"}, {"b.py", "b = 2\n"}});
  TempDir scratch;
  // The index read by the caller, as an index run does: no git runs here.
  const auto index = orvello::read_index_file(repo.root() / ".git/index");
  ASSERT_TRUE(index);
  const orvello::CaptureOptions listed{.index = &index->entries};
  trevik::common::request_interrupt(SIGINT);
  EXPECT_THROW(orvello::capture_sources(repo.root(), scratch / "cut", listed), trevik::common::Interrupted);
  trevik::common::clear_interrupt();
  EXPECT_EQ(orvello::capture_sources(repo.root(), scratch / "whole", listed).files.size(), 2u);
}

// Entries are classified, located and stat'ed a slice at a time on threads
// of their own: across slices the walk still meets its errors in git's
// order, a missing file before the first path that escapes, and that path
// before a later one.
TEST(SourceCapture, EntriesWorkedOutInSlicesKeepTheWalkOrder) {
  GitRepo repo;
  for (int i = 0; i < 1100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%04d.py", i / 220, i);
    repo.write(name, "x = " + std::to_string(i) + "\n");
  }
  repo.add_all();
  repo.commit("sliced");
  TempDir scratch, elsewhere;
  const orvello::CaptureOptions cached{.stat_cache = scratch / "repo.stat", .trusted_in_place = true};
  const auto full = orvello::capture_sources(repo.root(), scratch / "full");
  ASSERT_EQ(full.files.size(), 1100u);
  EXPECT_EQ(full.files[1099].file_path, "d4/f1099.py");
  EXPECT_EQ(read_file(*full.files[1099].source_path), "x = 1099\n");
  EXPECT_EQ(orvello::capture_sources(repo.root(), scratch / "cached", cached).source_hash, full.source_hash);

  for (const char* dir : {"d2", "d4"}) {
    fs::rename(repo.root() / dir, elsewhere / dir);
    fs::create_directory_symlink(elsewhere / dir, repo.root() / dir);
  }
  repo.remove("d1/f0300.py");
  auto capture = [&] { orvello::capture_sources(repo.root(), scratch / "err", cached); };
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"),
            "tracked file disappeared: d1/f0300.py");
  trevik::test_support::write_file(repo.root() / "d1/f0300.py", "x = 300\n");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"),
            "tracked path escapes repository: 'd2/f0440.py'");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(
                [&] { orvello::validate_sources(repo.root(), full, cached); }, "SourceCaptureError"),
            "tracked path escapes repository: 'd2/f0440.py'");
}

TEST(SourceValidation, DetectsChangesToCapturedContentOnly) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}, {"notes.txt", "n\n"}, {"big.py", std::string(1048577, 'b')}});
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path());
  const std::string changed = "tracked sources changed since capture in " + repo.root().string();

  repo.write("notes.txt", "changed\n");             // no language
  repo.write("big.py", std::string(1048578, 'c'));  // still over the limit
  repo.write("untracked.py", "u = 1\n");            // not tracked
  orvello::validate_sources(repo.root(), manifest);

  repo.write("a.py", "x = 2\n");
  EXPECT_EQ(raised_message<orvello::SourceChangedError>(
                [&] { orvello::validate_sources(repo.root(), manifest); }, "SourceChangedError"),
            changed);
  repo.write("a.py", "x = 1\n");
  orvello::validate_sources(repo.root(), manifest);
  repo.remove("a.py");
  EXPECT_EQ(raised_message<orvello::SourceChangedError>(
                [&] { orvello::validate_sources(repo.root(), manifest); }, "SourceChangedError"),
            changed);
  repo.write("a.py", "x = 1\n");
  repo.write("big.py", std::string(10, 'c'));  // crossed the size limit
  EXPECT_THROW(orvello::validate_sources(repo.root(), manifest), orvello::SourceChangedError);
}

// A listing handed in with the index checksum stands for the index only
// while the index keeps that checksum.
TEST(SourceValidation, AListingHandedInIsTakenOnlyWhileTheIndexIsTheSame) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  const std::vector<orvello::IndexEntry> index =
      orvello::parse_index_listing(repo.run_git({"ls-files", "--stage", "-z"}).stdout_data);
  const orvello::CaptureOptions options{.index = &index,
                                        .index_checksum = orvello::index_checksum(repo.root())};
  ASSERT_TRUE(options.index_checksum);
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path(), options);
  orvello::validate_sources(repo.root(), manifest, options);
  repo.write("b.py", "y = 2\n");
  repo.add_all();
  EXPECT_NE(orvello::index_checksum(repo.root()), options.index_checksum);
  EXPECT_THROW(orvello::validate_sources(repo.root(), manifest, options), orvello::SourceChangedError);
  // Without a checksum the listing is not trusted either.
  EXPECT_THROW(orvello::validate_sources(repo.root(), manifest, {.index = &index}),
               orvello::SourceChangedError);
  trevik::test_support::ScopedEnv elsewhere("GIT_INDEX_FILE", (repo.root() / ".git" / "index").c_str());
  EXPECT_FALSE(orvello::index_checksum(repo.root()));
}

TEST(SourceCapture, PathThatIsNotUtf8IsLeftOutWithOneWarning) {
  GitRepo repo;
  repo.write("ok.py", "x = 1\n");
  repo.write("bad\xff.py", "y = 2\n");
  repo.add_all();
  repo.commit("with a non-UTF-8 name");

  TempDir scratch;
  ::testing::internal::CaptureStderr();
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: skipping tracked path that is not valid UTF-8: 'bad\\xff.py'\n");
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.files[0].file_path, "ok.py");
  EXPECT_EQ(manifest.source_hash, digest_of({"ok.py\t100644\t1\t" + trevik::common::sha256_hex("x = 1\n")}));
  orvello::validate_sources(repo.root(), manifest);
}

// --- Stat cache: no re-hash of a file whose stat is the recorded one -------

// Overwrites the file in place (same inode) and gives it back the
// modification time it had before, as a tool that restores times would.
void rewrite_keeping_mtime(const fs::path& file, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  trevik::test_support::write_file(file, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

detail::FileStat stat_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return detail::file_stat_of(st);
}

// Waits until the file clock has left the second of every time stamp in the
// repository, so that a capture started now may trust what it records.
void wait_for_next_second(const GitRepo& repo, const std::vector<std::string>& files) {
  std::int64_t newest = 0;
  for (const auto& f : files) {
    const auto st = stat_of(repo.root() / f);
    newest = std::max({newest, st.mtime_sec, st.ctime_sec});
  }
  while (detail::file_clock_second() <= newest) ::usleep(20000);
}

// A stat cache read ahead stands for the file it was read from, as that
// file was then; a read of another file is left, and the capture reads its
// own file.
TEST(SourceCaptureStatCache, ReadAheadStandsOnlyForTheFileItWasReadFrom) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  wait_for_next_second(repo, {"a.py"});
  TempDir scratch;
  const fs::path own = scratch / "own.stat";
  orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = own});
  const std::string truth = trevik::common::sha256_hex("x = 1\n");
  // A cache that vouches for a.py as it stands with another hash.
  detail::StatCache forged = detail::read_stat_cache(own);
  ASSERT_EQ(forged.files.size(), 1u);
  forged.files.at("a.py").hash = trevik::common::sha256_hex("forged");
  detail::write_stat_cache(scratch / "forged.stat", forged);
  const fs::path cache = scratch / "cache.stat";
  // The hash of a.py that a capture with `cache` takes, given a read ahead
  // of `read_from`, when `cache` holds what `at_capture` holds as it starts.
  const auto hash_of_a = [&](const fs::path& read_from, const fs::path& at_capture) {
    const auto read = orvello::read_stat_cache_ahead(read_from);
    fs::copy_file(at_capture, cache, fs::copy_options::overwrite_existing);
    const auto manifest = orvello::capture_sources(repo.root(), scratch / "s",
                                                   {.stat_cache = cache, .stat_cache_read = [&] { return read; }});
    return manifest.files.at(0).file_hash;
  };
  // The capture's own file read ahead is taken as it was read.
  fs::copy_file(own, cache);
  EXPECT_EQ(hash_of_a(cache, scratch / "forged.stat"), truth);
  // A read of another file is not.
  EXPECT_EQ(hash_of_a(scratch / "forged.stat", own), truth);
}

// A capture its caller abandoned stops with CaptureAbandoned and records
// no stat cache; one that is not abandoned runs to its end.
TEST(SourceCaptureStatCache, AnAbandonedCaptureStopsAndRecordsNothing) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}});
  TempDir scratch;
  const fs::path cache = scratch / "repo.stat";
  std::atomic<bool> abandoned = true;
  EXPECT_THROW(orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = cache, .abandoned = &abandoned}),
               orvello::CaptureAbandoned);
  EXPECT_FALSE(fs::exists(cache));
  abandoned = false;
  const auto manifest =
      orvello::capture_sources(repo.root(), scratch / "t", {.stat_cache = cache, .abandoned = &abandoned});
  EXPECT_EQ(manifest.files.size(), 2u);
  EXPECT_TRUE(fs::exists(cache));
}

TEST(SourceCaptureStatCache, SameSizeEditsInTheSameSecondAreReadAgainAndTheManifestIsAFullCapture) {
  GitRepo repo;
  const std::vector<std::string> names = {"a.py", "b.py", "c.py"};
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}, {"c.py", "z = 3\n"}, {"n.txt", "n\n"}});
  wait_for_next_second(repo, names);
  TempDir scratch;
  const fs::path cache_file = scratch / "cache/repo.stat";
  const orvello::CaptureOptions cached{.stat_cache = cache_file};

  const auto first = orvello::capture_sources(repo.root(), scratch / "s", cached);
  EXPECT_EQ(first, orvello::capture_sources(repo.root(), scratch / "s"));
  // Every file was older than the capture, so every one is recorded.
  const detail::StatCache recorded = detail::read_stat_cache(cache_file);
  ASSERT_EQ(recorded.files.size(), 3u);
  for (const auto& name : names) {
    EXPECT_EQ(recorded.files.at(name).stat, stat_of(repo.root() / name)) << name;
    EXPECT_EQ(recorded.files.at(name).hash, trevik::common::sha256_hex(read_file(repo.root() / name)));
  }

  // Same size with the modification time put back: only the change time
  // tells. Then a plain same-size edit, in the second the capture ran.
  rewrite_keeping_mtime(repo.root() / "b.py", "y = 8\n");
  EXPECT_THROW(orvello::validate_sources(repo.root(), first, cached), orvello::SourceChangedError);
  trevik::test_support::write_file(repo.root() / "a.py", "x = 7\n");
  const auto second = orvello::capture_sources(repo.root(), scratch / "s", cached);
  EXPECT_EQ(second, orvello::capture_sources(repo.root(), scratch / "s"));
  ASSERT_EQ(second.files.size(), 4u);
  EXPECT_EQ(second.files[0].file_hash, trevik::common::sha256_hex("x = 7\n"));
  EXPECT_EQ(second.files[1].file_hash, trevik::common::sha256_hex("y = 8\n"));
  EXPECT_EQ(read_file(*second.files[1].source_path), "y = 8\n");
  EXPECT_NE(second.source_hash, first.source_hash);
  orvello::validate_sources(repo.root(), second, cached);

  // The edited files were written in the second this capture began: their
  // records would not be trusted, so they are not kept; c.py's still is.
  const detail::StatCache again = detail::read_stat_cache(cache_file);
  EXPECT_EQ(again.files.count("c.py"), 1u);
  for (const auto& [path, record] : again.files) EXPECT_LT(record.stat.ctime_sec, again.started) << path;

  rewrite_keeping_mtime(repo.root() / "c.py", "z = 9\n");
  EXPECT_THROW(orvello::validate_sources(repo.root(), second, cached), orvello::SourceChangedError);
}

// A record is trusted only when the file's whole stat equals it and both of
// its times lie in a second before the recording capture began. A trusted
// record's hash is taken without reading (shown here by a planted hash that
// no read would give); any other record leaves the file to be read.
TEST(SourceCaptureStatCache, TrustsOnlyAnEqualStatOlderThanTheRecordingCapture) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}});
  const fs::path file = repo.root() / "a.py";
  const std::string real_hash = trevik::common::sha256_hex("x = 1\n");
  const std::string planted(64, 'f');
  const detail::FileStat now = stat_of(file);
  const std::int64_t after_both = std::max(now.mtime_sec, now.ctime_sec) + 1;

  struct Case {
    std::string label;
    std::function<void(detail::FileStat&)> change;
    std::int64_t started;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"equal stat, older than the recording", [](detail::FileStat&) {}, after_both, true},
      {"change time in the recording's second", [](detail::FileStat&) {}, now.ctime_sec, false},
      {"modification time in the recording's second", [](detail::FileStat&) {}, now.mtime_sec, false},
      {"other size", [](detail::FileStat& s) { s.size += 1; }, after_both, false},
      {"other modification nanoseconds", [](detail::FileStat& s) { s.mtime_nsec ^= 1; }, after_both, false},
      {"other change nanoseconds", [](detail::FileStat& s) { s.ctime_nsec ^= 1; }, after_both, false},
      {"other inode", [](detail::FileStat& s) { s.inode += 1; }, after_both, false},
      {"other device", [](detail::FileStat& s) { s.device += 1; }, after_both, false},
  };
  TempDir scratch;
  const fs::path cache_file = scratch / "repo.stat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    detail::StatCache cache;
    cache.started = c.started;
    detail::FileStat recorded = now;
    c.change(recorded);
    cache.files["a.py"] = {recorded, planted};
    detail::write_stat_cache(cache_file, cache);

    const std::string expected = c.trusted ? planted : real_hash;
    const auto manifest = orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = cache_file});
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].file_hash, expected);
    EXPECT_EQ(read_file(*manifest.files[0].source_path), "x = 1\n");
    // Validation against a manifest of the real hash: it passes only when it
    // read the file.
    detail::write_stat_cache(cache_file, cache);
    const orvello::SourceManifest real{{{"a.py", "python", real_hash, std::nullopt, true, std::nullopt}},
                                       digest_of({"a.py\t100644\t1\t" + real_hash})};
    if (c.trusted) {
      EXPECT_THROW(orvello::validate_sources(repo.root(), real, {.stat_cache = cache_file}),
                   orvello::SourceChangedError);
    } else {
      EXPECT_NO_THROW(orvello::validate_sources(repo.root(), real, {.stat_cache = cache_file}));
    }
  }
}

// With trusted_in_place, a file whose record is trusted is neither read nor
// copied, and a file read whose stat predates the capture (the cold capture
// records all three) is not copied: its source path is the work tree file.
// A ".h" header, whose bytes decide its language, stays in place too; a
// file changed since the capture began is still copied. The rest of the manifest and the digest are a full capture's, and
// the cache keeps the left file's record for the next run.
TEST(SourceCaptureStatCache, TrustedFilesStayInTheWorkTreeWhenAsked) {
  GitRepo repo;
  const std::vector<std::string> names = {"a.py", "b.py", "inc/x.h"};
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}, {"inc/x.h", "class X {};\n"}});
  wait_for_next_second(repo, names);
  TempDir scratch;
  const orvello::CaptureOptions in_place{.stat_cache = scratch / "repo.stat", .trusted_in_place = true};
  const auto cold = orvello::capture_sources(repo.root(), scratch / "first", in_place);
  ASSERT_EQ(cold.files.size(), 3u);
  EXPECT_EQ(cold.files[0].source_path, repo.root() / "a.py");
  EXPECT_EQ(cold.files[1].source_path, repo.root() / "b.py");
  EXPECT_EQ(cold.files[2].source_path, repo.root() / "inc/x.h");
  EXPECT_EQ(cold.files[2].language, "cpp");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "first"), fs::directory_iterator()), 0);
  // Changed with a time stamp the next capture cannot have begun after.
  trevik::test_support::write_file(repo.root() / "b.py", "y = 22\n");
  fs::last_write_time(repo.root() / "b.py", fs::file_time_type::clock::now() + std::chrono::hours(24));

  const auto manifest = orvello::capture_sources(repo.root(), scratch / "second", in_place);
  const auto full = orvello::capture_sources(repo.root(), scratch / "full");
  EXPECT_EQ(manifest.source_hash, full.source_hash);
  ASSERT_EQ(manifest.files.size(), 3u);
  EXPECT_EQ(manifest.files[0].source_path, repo.root() / "a.py");
  EXPECT_EQ(read_file(*manifest.files[1].source_path), "y = 22\n");
  EXPECT_EQ(manifest.files[2].source_path, repo.root() / "inc/x.h");
  EXPECT_EQ(manifest.files[2].language, "cpp");
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    orvello::CapturedFile expected = full.files[i];
    expected.source_path = manifest.files[i].source_path;
    EXPECT_EQ(manifest.files[i], expected) << i;
  }
  EXPECT_EQ(manifest.files[1].source_path->parent_path(), scratch / "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "second"), fs::directory_iterator()), 1);
  EXPECT_EQ(detail::read_stat_cache(scratch / "repo.stat").files.count("a.py"), 1u);
}

// A header's record tells whether its bytes hold C++ constructs: a
// trusted record that tells it leaves the header unread (its language is
// decided from the record, against what its bytes hold, and from the
// sources beside it); a record without it (an older cache's) has the header
// read, and the cache then records what the bytes hold.
TEST(SourceCaptureStatCache, TrustedHeaderGoesUnreadWhenItsRecordTellsWhatDecidesItsLanguage) {
  GitRepo repo;
  const std::vector<std::string> names = {"inc/x.h", "inc/k.h", "inc/x.c", "cc/z.h", "cc/z.cpp"};
  repo.commit_files({{"inc/x.h", "int helper(int);\n"},
                     {"inc/k.h", "namespace k {}\n"},
                     {"inc/x.c", "int helper(int a) { return a; }\n"},
                     {"cc/z.h", "int z(void);\n"},
                     {"cc/z.cpp", "int z() { return 0; }\n"}});
  wait_for_next_second(repo, names);
  struct Case {
    std::string label;
    std::string path;
    std::optional<bool> recorded;
    std::string language;
    bool recorded_after;
  };
  const std::vector<Case> cases = {
      {"says C++ of a C header", "inc/x.h", true, "cpp", true},
      {"says C of a C++ header", "inc/k.h", false, "c", false},
      {"says C, C++ beside", "cc/z.h", false, "cpp", false},
      {"says nothing of a C header", "inc/x.h", std::nullopt, "c", false},
      {"says nothing of a C++ header", "inc/k.h", std::nullopt, "cpp", true},
  };
  TempDir scratch;
  const fs::path cache_file = scratch / "repo.stat";
  const orvello::CaptureOptions in_place{.stat_cache = cache_file, .trusted_in_place = true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = repo.root() / c.path;
    detail::StatCache cache;
    cache.started = detail::file_clock_second();
    cache.files[c.path] = {stat_of(file), trevik::common::sha256_hex(read_file(file)), c.recorded};
    detail::write_stat_cache(cache_file, cache);
    const auto manifest = orvello::capture_sources(repo.root(), scratch / "s", in_place);
    const auto found = std::find_if(manifest.files.begin(), manifest.files.end(),
                                    [&](const orvello::CapturedFile& f) { return f.file_path == c.path; });
    ASSERT_NE(found, manifest.files.end());
    EXPECT_EQ(found->language, c.language);
    EXPECT_EQ(found->source_path, file);
    const auto recorded = detail::read_stat_cache(cache_file).files;
    ASSERT_TRUE(recorded.contains(c.path));
    EXPECT_EQ(recorded.at(c.path).cpp_constructs, c.recorded_after);
  }
  // A capture with no cache to trust reads and records every header.
  fs::remove(cache_file);
  orvello::capture_sources(repo.root(), scratch / "s", in_place);
  const auto recorded = detail::read_stat_cache(cache_file).files;
  EXPECT_EQ(recorded.at("inc/k.h").cpp_constructs, true);
  EXPECT_EQ(recorded.at("inc/x.h").cpp_constructs, false);
  EXPECT_EQ(recorded.at("inc/x.c").cpp_constructs, std::nullopt);
}

// A capture that records just what the cache holds leaves the file as it
// is (not replaced: same inode and times); any other record set, from an
// edited or an untracked file, writes it anew. Captures and validation go
// on trusting what it holds.
TEST(SourceCaptureStatCache, UnchangedCaptureLeavesTheCacheFileAsItIs) {
  GitRepo repo;
  const std::vector<std::string> names = {"a.py", "b.py"};
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}});
  wait_for_next_second(repo, names);
  TempDir scratch;
  const fs::path cache_file = scratch / "repo.stat";
  const orvello::CaptureOptions cached{.stat_cache = cache_file, .trusted_in_place = true};
  orvello::capture_sources(repo.root(), scratch / "s", cached);
  const std::string written = read_file(cache_file);
  const detail::FileStat written_stat = stat_of(cache_file);
  ASSERT_EQ(detail::read_stat_cache(cache_file).files.size(), 2u);
  wait_for_next_second(repo, names);

  const auto again = orvello::capture_sources(repo.root(), scratch / "s", cached);
  EXPECT_EQ(again.source_hash, orvello::capture_sources(repo.root(), scratch / "full").source_hash);
  EXPECT_EQ(read_file(cache_file), written);
  EXPECT_EQ(stat_of(cache_file), written_stat);
  orvello::validate_sources(repo.root(), again, cached);
  rewrite_keeping_mtime(repo.root() / "b.py", "y = 8\n");
  EXPECT_THROW(orvello::validate_sources(repo.root(), again, cached), orvello::SourceChangedError);

  // The same paths recorded, one of them with another stat and hash.
  wait_for_next_second(repo, names);
  const auto edited = orvello::capture_sources(repo.root(), scratch / "s", cached);
  EXPECT_EQ(edited.files[1].file_hash, trevik::common::sha256_hex("y = 8\n"));
  const std::string recorded_both = read_file(cache_file);
  EXPECT_NE(recorded_both, written);
  EXPECT_EQ(detail::read_stat_cache(cache_file).files.at("b.py").hash, edited.files[1].file_hash);

  repo.run_git({"rm", "-q", "--cached", "a.py"});
  orvello::capture_sources(repo.root(), scratch / "s", cached);
  EXPECT_NE(read_file(cache_file), recorded_both);
  EXPECT_EQ(detail::read_stat_cache(cache_file).files.count("a.py"), 0u);
}

TEST(SourceCaptureStatCache, DamagedOrMissingCacheIsAFullCaptureAndIsWrittenAnew) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}, {"b.py", "y = 2\n"}});
  const fs::path file = repo.root() / "a.py";
  TempDir scratch;
  const fs::path cache_file = scratch / "repo.stat";
  detail::StatCache cache;
  cache.started = std::max(stat_of(file).mtime_sec, stat_of(file).ctime_sec) + 1;
  cache.files["a.py"] = {stat_of(file), std::string(64, 'f')};
  detail::write_stat_cache(cache_file, cache);
  const std::string good = read_file(cache_file);
  const auto full = orvello::capture_sources(repo.root(), scratch / "s");

  std::string flipped = good;
  flipped[good.find("a.py") + 1] = 'b';  // the record names another file
  // Well-formed files of another version, and of another revision of the
  // rule that decided the headers' C++ flags.
  const auto resealed = [&good](std::string_view from, std::string_view to) {
    std::string text = good.substr(0, good.rfind("sha256 "));
    text.replace(text.find(from), from.size(), to);
    return text + "sha256 " + trevik::common::sha256_hex(text) + "\n";
  };
  const std::string other_version = resealed("cache 2 ", "cache 1 ");
  const std::string other_rule = resealed(
      "cpp-rule " + std::to_string(trevik::syntax::CPP_CONSTRUCTS_RULE_REVISION) + "\n",
      "cpp-rule " + std::to_string(trevik::syntax::CPP_CONSTRUCTS_RULE_REVISION + 1) + "\n");
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no trailing line feed", good.substr(0, good.size() - 1)},
      {"changed byte", flipped},
      {"other version", other_version},
      {"other C++ rule", other_rule},
      {"garbage", std::string("\0\xff\n sha256 \n", 13)},
  };
  for (const auto& [label, bytes] : damaged) {
    SCOPED_TRACE(label);
    trevik::test_support::write_file(cache_file, bytes);
    EXPECT_TRUE(detail::read_stat_cache(cache_file).files.empty());
    EXPECT_EQ(orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = cache_file}), full);
    EXPECT_NE(read_file(cache_file), bytes);  // written anew
  }
  fs::remove(cache_file);
  EXPECT_EQ(orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = cache_file}), full);
  EXPECT_TRUE(fs::exists(cache_file));

  // A cache that cannot be written is a warning, not a failed capture.
  const fs::path blocked = scratch / "file-in-the-way";
  trevik::test_support::write_file(blocked, "x");
  EXPECT_EQ(orvello::capture_sources(repo.root(), scratch / "s", {.stat_cache = blocked / "repo.stat"}),
            full);
}

}  // namespace
