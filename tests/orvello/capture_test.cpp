// Listing of tracked entries, classification, the repository guard, capture
// into the scratch copy with its digest, and validation. Real git repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "orvello/orvello.hpp"
#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "orvello/capture_internal.hpp"
#include "orvello/listing_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
namespace detail = trevik::orvello::detail;
using trevik::test_support::GitRepo;
using trevik::test_support::raised_message;
using trevik::test_support::read_file;
using trevik::test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  std::string message = raised_message<orvello::SourceCaptureError>([&] { detail::list_tracked_stage0(plain.path()); }, "SourceCaptureError");
  EXPECT_THAT(message, StartsWith(plain.path().string() + " is not a git repository (git ls-files --stage: "));
  EXPECT_THAT(message, ::testing::EndsWith(")"));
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
  EXPECT_EQ(paths, (std::vector<std::string>{"carriage\rreturn.py", "line\nfeed.py", "plain.py", "tab\tname.py"}));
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

  for (const char* rel : {"../outside.py", "vendor/lib.py", "../repo2/a.py", "inner/../../x.py", "gone/lib.py",
                          "inner/up/lib.py"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(raised_message<orvello::SourceCaptureError>([&] { detail::resolve_safe(repo, rel); }, "SourceCaptureError"),
              std::string("tracked path escapes repository: '") + rel + "'");
  }
  EXPECT_EQ(detail::resolve_safe(repo, "alias/x.py"), repo / "alias/x.py");
  EXPECT_EQ(detail::resolve_safe(repo, "later/x.py"), repo / "later/x.py");
  EXPECT_EQ(detail::resolve_safe(dir / "link-to-repo", "inner/x.py"), dir / "link-to-repo/inner/x.py");
  fs::create_symlink("/etc/passwd", dir / "repo/inner/last.py");
  EXPECT_EQ(detail::resolve_safe(repo, "inner/last.py"), repo / "inner/last.py");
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
      {"exact.py", "python", exact_hash, out / "00000001.src", true, std::nullopt},
      {"link.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"},
      {"node_modules/x.js", std::nullopt, std::nullopt, std::nullopt, false, "ignored directory"},
      {"over.py", "python", std::nullopt, std::nullopt, true, "file exceeds 1 MiB syntax limit"},
      {"src/app.py", "python", app_hash, out / "00000002.src", true, std::nullopt},
      {"src/same.py", "python", app_hash, out / "00000003.src", true, std::nullopt},
  };
  EXPECT_EQ(manifest.files, expected);
  EXPECT_EQ(read_file(out / "00000001.src"), exact);
  EXPECT_EQ(read_file(out / "00000003.src"), "def f():\n    return 1\n");
  EXPECT_FALSE(fs::exists(out / "00000004.src"));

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
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"), "tracked file disappeared: b.py");
  try {
    vanished();
  } catch (const orvello::SourceCaptureError& e) {
    EXPECT_NE(e.cause(), nullptr);
  }

  // A directory, and a FIFO that must not block the read, in a file's place.
  fs::create_directory(repo.root() / "b.py");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"), "failed to read tracked file: b.py");
  auto lenient = detail::scan(repo.root(), std::nullopt, {.strict = false});
  EXPECT_EQ(lenient.source_hash,
            digest_of({"a.py\t100644\t1\t" + trevik::common::sha256_hex("x = 1\n"), "b.py\t100644\t1\t!error"}));
  EXPECT_EQ(lenient.files.size(), 1u);
  fs::remove(repo.root() / "b.py");
  ASSERT_EQ(::mkfifo((repo.root() / "b.py").c_str(), 0644), 0);
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(vanished, "SourceCaptureError"), "failed to read tracked file: b.py");
  fs::remove(repo.root() / "b.py");

  lenient = detail::scan(repo.root(), std::nullopt, {.strict = false});
  EXPECT_EQ(lenient.source_hash,
            digest_of({"a.py\t100644\t1\t" + trevik::common::sha256_hex("x = 1\n"), "b.py\t100644\t1\t!missing"}));

  // A tracked file inside a directory that now links outside the repository.
  GitRepo escaping;
  escaping.commit_files({{"vendor/lib.py", "z = 3\n"}});
  const auto manifest = orvello::capture_sources(escaping.root(), scratch / "e");
  TempDir elsewhere;
  trevik::test_support::write_file(elsewhere / "lib.py", "z = 3\n");
  fs::remove_all(escaping.root() / "vendor");
  fs::create_directory_symlink(elsewhere.path(), escaping.root() / "vendor");
  const std::string expected = "tracked path escapes repository: 'vendor/lib.py'";
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>([&] { orvello::capture_sources(escaping.root(), scratch / "e"); }, "SourceCaptureError"),
            expected);
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>([&] { orvello::validate_sources(escaping.root(), manifest); }, "SourceCaptureError"),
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
    expected.push_back({name, "python", hash, scratch / "ok" / copy, true, std::nullopt});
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
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"), "failed to read tracked file: f020.py");
  fs::remove(repo.root() / "f020.py");
  trevik::test_support::write_file(repo.root() / "f020.py", "x = 20\n");
  EXPECT_EQ(raised_message<orvello::SourceCaptureError>(capture, "SourceCaptureError"), "tracked file disappeared: f250.py");
}

TEST(SourceValidation, DetectsChangesToCapturedContentOnly) {
  GitRepo repo;
  repo.commit_files({{"a.py", "x = 1\n"}, {"notes.txt", "n\n"}, {"big.py", std::string(1048577, 'b')}});
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch.path());
  const std::string changed = "tracked sources changed since capture in " + repo.root().string();

  repo.write("notes.txt", "changed\n");                   // no language
  repo.write("big.py", std::string(1048578, 'c'));         // still over the limit
  repo.write("untracked.py", "u = 1\n");                  // not tracked
  orvello::validate_sources(repo.root(), manifest);

  repo.write("a.py", "x = 2\n");
  EXPECT_EQ(raised_message<orvello::SourceChangedError>([&] { orvello::validate_sources(repo.root(), manifest); }, "SourceChangedError"),
            changed);
  repo.write("a.py", "x = 1\n");
  orvello::validate_sources(repo.root(), manifest);
  repo.remove("a.py");
  EXPECT_EQ(raised_message<orvello::SourceChangedError>([&] { orvello::validate_sources(repo.root(), manifest); }, "SourceChangedError"),
            changed);
  repo.write("a.py", "x = 1\n");
  repo.write("big.py", std::string(10, 'c'));  // crossed the size limit
  EXPECT_THROW(orvello::validate_sources(repo.root(), manifest), orvello::SourceChangedError);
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

}  // namespace
