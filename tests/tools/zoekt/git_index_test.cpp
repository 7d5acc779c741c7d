#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "zoekt/git_tree.hpp"
#include "zoekt/search.hpp"
#include "zoekt/shard.hpp"
#include "zoekt/shard_directory.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::zoekt {
namespace {

namespace fs = std::filesystem;
using test_support::entry_names;
using test_support::GitRepo;
using test_support::TempDir;
using ::testing::HasSubstr;

std::map<std::string, Shard::Entry> entries_by_path(Shard& shard) {
  std::map<std::string, Shard::Entry> out;
  for (const auto& entry : shard.entries()) out[entry.path] = entry;
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

TEST(ZoektGitIndex, IndexesTheCommittedTreeAndSkipsWhatZoektSkips) {
  TempDir index;
  GitRepo repo;
  repo.write("src/app.py", "def main():\n    return 1\n");
  repo.write("lib/util.go", "package util\n");
  repo.write("notes.txt", "plain text\n");
  repo.write("image.bin", std::string("PNG\0\1\2", 6));
  repo.write("big.txt", std::string(300, 'x'));
  repo.add_all();
  ASSERT_EQ(::symlink("src/app.py", (repo.root() / "link.py").c_str()), 0);
  repo.add_all();
  // A submodule entry: a gitlink to some commit.
  repo.run_git(
      {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,vendor/sub"});
  std::string head = repo.commit("files");
  // Uncommitted work is not part of HEAD, also when it grew past the limit.
  repo.write("src/app.py", "changed in the working tree\n");
  repo.write("notes.txt", std::string(300, 'n'));

  auto run = zoekt_test::run_index(repo.root(), index.path(),
                                   {"-incremental=false", "-submodules=false", "-file_limit", "256"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  EXPECT_THAT(run.stderr_data, HasSubstr("attempting to index 4 total files\n"));

  std::string name = repo.root().filename().string();
  EXPECT_EQ(entry_names(index.path()), std::vector<std::string>{name + "_v16.00000.zoekt"});
  Shard shard(index / (name + "_v16.00000.zoekt"));
  EXPECT_EQ(shard.meta(), (ShardMeta{name, head, "HEAD", 256}));
  auto entries = entries_by_path(shard);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["src/app.py"].language, "Python");
  EXPECT_EQ(entries["lib/util.go"].language, "Go");
  EXPECT_EQ(entries["notes.txt"].language, "");
  EXPECT_EQ(shard.content(entries["notes.txt"].id), "plain text\n");
  EXPECT_EQ(shard.content(entries["src/app.py"].id), "def main():\n    return 1\n");
  // A symbolic link is the link text git stores, never the target's content.
  EXPECT_EQ(shard.content(entries["link.py"].id), "src/app.py");
  EXPECT_EQ(shard.files_with_trigrams("return"), std::vector<std::int64_t>{entries["src/app.py"].id});
}

TEST(ZoektGitIndex, IndexesAFolderBelowTheTopOfAWorkTreeAsARepositoryOfItsOwn) {
  TempDir index;
  TempDir parent;
  GitRepo repo(parent / "mono");
  repo.commit_files({{"README", "top\n"},
                     {"pkg/lib/one.rs", "fn one() {}\n"},
                     {"pkg/two.rs", "fn two() {}\n"},
                     {"pkgs/other.rs", "fn other() {}\n"},
                     {"tools/three.rs", "fn three() {}\n"}});

  auto run = zoekt_test::run_index(repo.root() / "pkg", index.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  Shard shard(index / "pkg_v16.00000.zoekt");
  auto entries = entries_by_path(shard);
  // Only the folder's files, named from the folder as the rest of the
  // system names them; a sibling that merely shares the name's start stays out.
  EXPECT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries.contains("lib/one.rs"));
  EXPECT_EQ(shard.content(entries["lib/one.rs"].id), "fn one() {}\n");
  EXPECT_TRUE(entries.contains("two.rs"));
  EXPECT_THAT(run.stderr_data, HasSubstr("attempting to index 2 total files\n"));

  // The top of the work tree still indexes the whole tree.
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  Shard whole(index / "mono_v16.00000.zoekt");
  EXPECT_EQ(entries_by_path(whole).size(), 5u);
}

TEST(ZoektGitIndex, NamesTheRepositoryFromItsConfigurationOrFolder) {
  TempDir index;
  TempDir parent;
  GitRepo plain(parent / "project");
  plain.commit_files({{"a.txt", "a\n"}});
  ASSERT_EQ(zoekt_test::run_index(plain.root(), index.path()).returncode, 0);
  EXPECT_TRUE(fs::exists(index / "project_v16.00000.zoekt"));

  // A bare repository's ".git" suffix is dropped.
  plain.run_git({"clone", "-q", "--bare", plain.root().string(), (parent / "served.git").string()});
  auto bare = zoekt_test::run_index(parent / "served.git", index.path());
  ASSERT_EQ(bare.returncode, 0) << bare.stderr_data;
  EXPECT_EQ(Shard(index / "served_v16.00000.zoekt").meta().repo_name, "served");
  // So is a work tree's own ".git" folder.
  fs::remove(index / "project_v16.00000.zoekt");
  ASSERT_EQ(zoekt_test::run_index(plain.root() / ".git", index.path()).returncode, 0);
  EXPECT_TRUE(fs::exists(index / "project_v16.00000.zoekt"));

  // A path through a symbolic link, with a trailing slash, names the link.
  fs::remove(index / "project_v16.00000.zoekt");
  fs::create_directory_symlink(plain.root(), parent / "alias");
  ASSERT_EQ(zoekt_test::run_index((parent / "alias").string() + "/", index.path()).returncode, 0);
  EXPECT_TRUE(fs::exists(index / "alias_v16.00000.zoekt"));

  // zoekt.name wins, and the shard name escapes it as a URL query value.
  plain.run_git({"config", "zoekt.name", "team/my app"});
  ASSERT_EQ(zoekt_test::run_index(plain.root(), index.path()).returncode, 0);
  EXPECT_EQ(Shard(index / "team%2Fmy+app_v16.00000.zoekt").meta().repo_name, "team/my app");
}

TEST(ZoektGitIndex, ReplacesAShardByRenamingAFinishedFile) {
  TempDir index;
  GitRepo repo;
  repo.commit_files({{"a.txt", "first\n"}});
  repo.run_git({"config", "zoekt.name", "web"});
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  fs::path shard_path = index / "web_v16.00000.zoekt";
  ino_t before = inode_of(shard_path);

  repo.commit_files({{"a.txt", "second\n"}});
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  EXPECT_NE(inode_of(shard_path), before);
  EXPECT_EQ(entry_names(index.path()), (std::vector<std::string>{"web_v16.00000.zoekt"}));
  Shard shard(shard_path);
  EXPECT_EQ(shard.content(shard.entries().at(0).id), "second\n");
  EXPECT_EQ(fs::status(shard_path).permissions() & fs::perms::others_read, fs::perms::others_read);

  // Incremental (the default) leaves a shard that already holds HEAD alone.
  ino_t current = inode_of(shard_path);
  auto again = zoekt_test::run_index(repo.root(), index.path(), {});
  ASSERT_EQ(again.returncode, 0);
  EXPECT_THAT(again.stderr_data, ::testing::Not(HasSubstr("attempting to index")));
  EXPECT_EQ(inode_of(shard_path), current);
}

// A run killed while it wrote leaves its temporary files behind; the next run
// of the same repository removes those that no live writer holds.
TEST(ZoektGitIndex, SweepsItsOwnStaleTemporaryFilesFirst) {
  TempDir index;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  repo.commit_files({{"a.txt", "first\n"}});
  const std::vector<std::string> stale = {"web_v16.00000.zoekt.123.tmp",
                                          "web_v16.00000.zoekt.Ab12Cd.part0.tmp"};
  for (const auto& name : stale) test_support::write_file(index / name, "partial");
  // A writer that is still running holds an flock on its file.
  test_support::write_file(index / "web_v16.00000.zoekt.Live01.tmp", "being written");
  common::Fd live(::open((index / "web_v16.00000.zoekt.Live01.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(live);
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  // Another repository's files, and files that only look alike, are not this run's.
  test_support::write_file(index / "webapp_v16.00000.zoekt.123.tmp", "other");
  test_support::write_file(index / "web_v16.00000.zoekt.123.tmp.keep", "other");

  auto run = zoekt_test::run_index(repo.root(), index.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  EXPECT_EQ(entry_names(index.path()),
            (std::vector<std::string>{"web_v16.00000.zoekt", "web_v16.00000.zoekt.123.tmp.keep",
                                      "web_v16.00000.zoekt.Live01.tmp", "webapp_v16.00000.zoekt.123.tmp"}));

  // Once its writer is gone, the file is stale too.
  live.reset();
  repo.commit_files({{"a.txt", "second\n"}});
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  EXPECT_EQ(entry_names(index.path()),
            (std::vector<std::string>{"web_v16.00000.zoekt", "web_v16.00000.zoekt.123.tmp.keep",
                                      "webapp_v16.00000.zoekt.123.tmp"}));
}

// Files whose blob the previous shard holds are taken from it: renamed,
// copied and untouched files, and binary blobs known to be left out. The
// shard is byte for byte the one a build from git alone writes.
TEST(ZoektGitIndex, TakesUnchangedBlobsFromThePreviousShardAndWritesTheSameShard) {
  TempDir reused, fresh;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  repo.commit_files({{"app.py", "def alpha():\n    return 1\n"},
                     {"lib/keep.go", "package keep\n\nfunc Keep() {}\n"},
                     {"old.txt", "moved later, Kelvin \xe2\x84\xaa\n"},
                     {"image.bin", std::string("PNG\0\1", 5)},
                     {"gone.c", "int gone;\n"}});
  auto first = zoekt_test::run_index(repo.root(), reused.path());
  ASSERT_EQ(first.returncode, 0) << first.stderr_data;
  EXPECT_THAT(first.stderr_data, HasSubstr("(0 taken from the previous shard)"));

  repo.remove("gone.c");
  repo.run_git({"mv", "old.txt", "moved.txt"});
  repo.commit_files({{"app.py", "def alpha():\n    return 2\n"},
                     {"copy/keep.go", "package keep\n\nfunc Keep() {}\n"},
                     {"new.rs", "fn main() { return; }\n"},
                     {"twin.rs", "fn main() { return; }\n"}});
  auto again = zoekt_test::run_index(repo.root(), reused.path());
  ASSERT_EQ(again.returncode, 0) << again.stderr_data;
  // lib/keep.go, copy/keep.go (the same blob) and moved.txt; new.rs and
  // twin.rs share a blob read once.
  EXPECT_THAT(again.stderr_data, HasSubstr("with 6 files (3 taken from the previous shard)"));
  auto full = zoekt_test::run_index(repo.root(), fresh.path());
  ASSERT_EQ(full.returncode, 0) << full.stderr_data;
  EXPECT_THAT(full.stderr_data, HasSubstr("with 6 files (0 taken from the previous shard)"));

  const fs::path reused_path = reused / "web_v16.00000.zoekt", fresh_path = fresh / "web_v16.00000.zoekt";
  EXPECT_TRUE(test_support::read_file(reused_path) == test_support::read_file(fresh_path));
  ShardSet a{std::make_shared<Shard>(reused_path)}, b{std::make_shared<Shard>(fresh_path)};
  ASSERT_EQ(a.front()->binary_blobs().size(), 1u);
  EXPECT_EQ(a.front()->binary_blobs()[0].size, 5);
  for (const char* text : {"return", "package keep", "kelvin", "case:yes Kelvin", "f:keep", "ret.rn [12]"}) {
    SCOPED_TRACE(text);
    const QueryNode query = parse_query(text);
    const SearchResult left = search(query, a, {}), right = search(query, b, {});
    EXPECT_EQ(left.files, right.files);
    EXPECT_EQ(left.match_count, right.match_count);
    EXPECT_FALSE(left.files.empty());
  }
}

// A run with -incremental=false over a shard that already holds HEAD's tree
// keeps it unwritten; that shard is byte for byte what a full build writes.
// Anything it lacks or differs in (a file missing from it, another file
// limit, another commit) makes the run write it again.
TEST(ZoektGitIndex, KeepsAShardThatHoldsHeadAndRewritesOneThatDoesNot) {
  TempDir index, fresh;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  repo.commit_files({{"app.py", "def alpha():\n    return 1\n"},
                     {"lib/keep.go", "package keep\n"},
                     {"image.bin", std::string("PNG\0\1", 5)},
                     {"big.txt", std::string(3000, 'x')}});
  const std::vector<std::string> flags = {"-incremental=false", "-submodules=false"};
  const fs::path shard_path = index / "web_v16.00000.zoekt";
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path(), flags).returncode, 0);
  const ino_t built = inode_of(shard_path);
  const std::string bytes = test_support::read_file(shard_path);

  auto kept = zoekt_test::run_index(repo.root(), index.path(), flags);
  ASSERT_EQ(kept.returncode, 0) << kept.stderr_data;
  EXPECT_THAT(kept.stderr_data, HasSubstr("attempting to index 3 total files\n"));
  EXPECT_THAT(kept.stderr_data, HasSubstr("kept shard"));
  EXPECT_EQ(inode_of(shard_path), built);
  ASSERT_EQ(zoekt_test::run_index(repo.root(), fresh.path(), flags).returncode, 0);
  EXPECT_TRUE(test_support::read_file(fresh / "web_v16.00000.zoekt") == bytes);

  auto rewrites = [&](const std::string& why, const std::vector<std::string>& extra = {}) {
    SCOPED_TRACE(why);
    const ino_t before = inode_of(shard_path);
    std::vector<std::string> args = flags;
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = zoekt_test::run_index(repo.root(), index.path(), args);
    ASSERT_EQ(run.returncode, 0) << run.stderr_data;
    EXPECT_THAT(run.stderr_data, ::testing::Not(HasSubstr("kept shard")));
    EXPECT_NE(inode_of(shard_path), before);
    // ... and writes what a build into an empty folder writes.
    TempDir clean;
    ASSERT_EQ(zoekt_test::run_index(repo.root(), clean.path(), args).returncode, 0);
    EXPECT_TRUE(test_support::read_file(shard_path) ==
                test_support::read_file(clean / "web_v16.00000.zoekt"));
  };
  {
    // A published shard that lacks a file is repaired.
    auto db = common::Database::open(shard_path, common::Database::Mode::ReadWrite);
    db.exec("DELETE FROM files WHERE path = 'lib/keep.go'");
  }
  rewrites("a file missing");
  {
    // A shard of the format before binary blobs had their sizes is read, never kept.
    auto db = common::Database::open(shard_path, common::Database::Mode::ReadWrite);
    db.exec(
        "UPDATE meta SET value = '3' WHERE key = 'format_version';"
        "CREATE TABLE unsized AS SELECT blob FROM binary_blobs; DROP TABLE binary_blobs;"
        "ALTER TABLE unsized RENAME TO binary_blobs;");
  }
  {
    Shard older(shard_path);
    EXPECT_FALSE(older.current_format());
    ASSERT_EQ(older.binary_blobs().size(), 1u);
    EXPECT_EQ(older.binary_blobs()[0].size, std::nullopt);
  }
  rewrites("an older format");
  rewrites("another file limit", {"-file_limit", "1000"});
  EXPECT_THAT(zoekt_test::run_index(repo.root(), index.path(), {"-incremental=false", "-file_limit", "1000"})
                  .stderr_data,
              HasSubstr("kept shard"));
  repo.run_git({"commit", "--allow-empty", "-m", "same tree, another commit"});
  rewrites("another commit", {"-file_limit", "1000"});
  EXPECT_EQ(Shard(shard_path).meta(), (ShardMeta{"web", repo.head(), "HEAD", 1000}));
  EXPECT_EQ(Shard(shard_path).entries().size(), 2u);  // big.txt is over the limit
}

// The shard files of repository "web" in `index`, by name, with their inodes.
std::map<std::string, ino_t> web_shards(const fs::path& index) {
  std::map<std::string, ino_t> out;
  for (const auto& name : entry_names(index)) {
    if (shard_number("web", name)) out[name] = inode_of(index / name);
  }
  return out;
}

// Every file in the folder's served shards, by path, with its content.
std::map<std::string, std::string> served_files(const fs::path& index) {
  std::map<std::string, std::string> out;
  ShardDirectory folder(index);
  for (const auto& shard : folder.current()) {
    for (const auto& entry : shard->entries()) {
      EXPECT_TRUE(out.emplace(entry.path, shard->content(entry.id)).second) << entry.path << " served twice";
    }
  }
  return out;
}

// `count` small Go files "src/f<i>.go", each of its own content.
std::vector<std::pair<std::string, std::string>> go_files(int count) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i)
    files.push_back({"src/f" + std::to_string(i) + ".go", "package f // item " + std::to_string(i) + "\n"});
  return files;
}

// A repository of more files than one shard takes is a head and parts by
// bucket: a one-file change rewrites the head and the part holding that file
// only, under a new number; the old part goes once the head is renamed; a
// part no head lists (left by a killed run) is neither served nor kept;
// every part's files are served under the head's commit; and the shards
// serve what a build into an empty folder serves.
TEST(ZoektGitIndex, SplitsALargeRepositoryAndRewritesOnlyTheChangedPart) {
  TempDir index, fresh;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  auto files = go_files(1100);
  files.push_back({"blob.bin", std::string("\0\1", 2)});
  repo.commit_files(files);
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  const auto before = web_shards(index.path());
  Shard head(index / "web_v16.00000.zoekt");
  EXPECT_EQ(head.layout().buckets, 32);
  EXPECT_TRUE(head.entries().empty());
  EXPECT_EQ(before.size(), 33u);  // the head and one part per bucket
  EXPECT_EQ(served_files(index.path()).size(), 1100u);

  const int bucket = bucket_of_path("src/f7.go", 32);
  const std::string old_part = shard_file_name("web", head.layout().parts[static_cast<std::size_t>(bucket)]);
  // A part left by a killed run, under a number no head lists.
  fs::copy_file(index / old_part, index / "web_v16.00042.zoekt");
  repo.commit_files({{"src/f7.go", "package f // changed\n"}});
  auto run = zoekt_test::run_index(repo.root(), index.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  EXPECT_THAT(run.stderr_data, HasSubstr("attempting to index 1100 total files\n"));
  EXPECT_THAT(run.stderr_data, HasSubstr("wrote 1 of the parts of 32 buckets"));
  auto after = web_shards(index.path());
  EXPECT_EQ(after.size(), 33u);
  EXPECT_FALSE(after.contains(old_part));
  EXPECT_FALSE(after.contains("web_v16.00042.zoekt"));
  EXPECT_NE(after.at("web_v16.00000.zoekt"), before.at("web_v16.00000.zoekt"));
  std::vector<std::string> unchanged, added;
  for (const auto& [name, inode] : after) {
    auto was = before.find(name);
    (was != before.end() && was->second == inode ? unchanged : added).push_back(name);
  }
  EXPECT_EQ(unchanged.size(), 31u);
  ASSERT_EQ(added.size(), 2u);  // the head and the new part

  const auto served = served_files(index.path());
  EXPECT_EQ(served.size(), 1100u);
  EXPECT_EQ(served.at("src/f7.go"), "package f // changed\n");
  ShardDirectory folder(index.path());
  const SearchResult result = search(parse_query("package"), folder.current(), {});
  EXPECT_EQ(result.file_count, 1100);
  const std::string commit = repo.head();
  for (const auto& file : result.files) ASSERT_EQ(file.version, commit) << file.file_name;
  EXPECT_EQ(list_repos(parse_query("r:web"), folder.current()).at(0).documents, 1100);

  ASSERT_EQ(zoekt_test::run_index(repo.root(), fresh.path()).returncode, 0);
  EXPECT_EQ(served_files(fresh.path()), served);
  // The rewritten part, the trigrams of its unchanged files read from the
  // part before, is byte for byte the part a full build writes.
  auto part_bytes = [bucket](const fs::path& dir) {
    const Shard written(dir / "web_v16.00000.zoekt");
    const int part = written.layout().parts[static_cast<std::size_t>(bucket)];
    return test_support::read_file(dir / shard_file_name("web", part));
  };
  EXPECT_TRUE(part_bytes(index.path()) == part_bytes(fresh.path()));
  // Nothing changed: every shard is kept.
  auto kept = zoekt_test::run_index(repo.root(), index.path(), {"-incremental=false"});
  EXPECT_THAT(kept.stderr_data, HasSubstr("kept shard"));
  EXPECT_EQ(web_shards(index.path()), after);
}

// The head records what each bucket's part was built from, so that a
// one-file change opens only the part holding that file: a part whose file
// is still the one the head recorded is kept unopened (here one garbled in
// place, its size and time kept, shows it), one whose file changed since is
// read again and, being damaged, written again. The counts of the unopened
// parts (files, binary blobs, files over the limit) make the same report
// as a build into an empty folder, and a head of an older build, which
// records nothing, still takes a one-file change.
TEST(ZoektGitIndex, KeepsThePartsOfUnchangedBucketsUnopened) {
  TempDir index;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  auto files = go_files(1100);
  files.push_back({"blob.bin", std::string("\0\1", 2)});
  files.push_back({"big.txt", std::string(3000, 'x')});
  repo.commit_files(files);
  const std::vector<std::string> flags = {"-incremental=false", "-file_limit", "1000"};
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path(), flags).returncode, 0);
  constexpr int BUCKETS = 32;
  ASSERT_EQ(Shard(index / "web_v16.00000.zoekt").layout().buckets, BUCKETS);
  auto part_of = [&](const std::string& path) {
    const Shard head(index / "web_v16.00000.zoekt");
    return index / shard_file_name(
                       "web", head.layout().parts[static_cast<std::size_t>(bucket_of_path(path, BUCKETS))]);
  };
  // Files in buckets of their own, none in the buckets of blob.bin and big.txt.
  std::vector<std::string> paths;
  std::set<int> taken = {bucket_of_path("blob.bin", BUCKETS), bucket_of_path("big.txt", BUCKETS)};
  for (const auto& [path, content] : files) {
    if (paths.size() < 4 && taken.insert(bucket_of_path(path, BUCKETS)).second) paths.push_back(path);
  }
  ASSERT_EQ(paths.size(), 4u);
  // The lines of a run's report that a build into an empty folder prints alike.
  auto totals = [](const std::string& report) {
    std::string out;
    for (const std::string& line : common::splitlines(report)) {
      if (line.starts_with("attempting") || line.starts_with("skipped")) out += line + "\n";
    }
    return out;
  };
  // Changes `path`, builds, and checks what is reported and served against a build into an empty folder.
  auto change = [&](const std::string& path, const std::string& wrote) {
    SCOPED_TRACE(path);
    repo.commit_files({{path, "package f // changed again\n"}});
    const auto run = zoekt_test::run_index(repo.root(), index.path(), flags);
    ASSERT_EQ(run.returncode, 0) << run.stderr_data;
    EXPECT_THAT(run.stderr_data, HasSubstr("wrote " + wrote + " of the parts of 32 buckets"));
    TempDir fresh;
    const auto full = zoekt_test::run_index(repo.root(), fresh.path(), flags);
    EXPECT_EQ(totals(run.stderr_data), totals(full.stderr_data));
    EXPECT_THAT(totals(run.stderr_data), HasSubstr("skipped 2 files: 1 over the size limit, 1 binary"));
    EXPECT_EQ(served_files(index.path()), served_files(fresh.path()));
  };

  // Garbled in place, with the same size and modification time: not opened, so kept.
  const fs::path garbled = part_of(paths[1]);
  struct stat before {};
  ASSERT_EQ(::stat(garbled.c_str(), &before), 0);
  {
    const common::Fd fd(::open(garbled.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), std::string(100, 'z').data(), 100, 0), 100);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
  }
  repo.commit_files({{paths[0], "package f // changed\n"}});
  auto run = zoekt_test::run_index(repo.root(), index.path(), flags);
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  EXPECT_THAT(run.stderr_data, HasSubstr("wrote 1 of the parts of 32 buckets"));
  EXPECT_EQ(part_of(paths[1]), garbled);
  EXPECT_EQ(inode_of(garbled), before.st_ino);

  // Once its file changed, the part is opened, found damaged and written again.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, garbled.c_str(), now, 0), 0);
  change(paths[2], "2");
  EXPECT_NE(part_of(paths[1]), garbled);
  change(paths[0], "1");
  // A head without records, as an older build wrote it.
  {
    auto db = common::Database::open(index / "web_v16.00000.zoekt", common::Database::Mode::ReadWrite);
    db.exec("DROP TABLE part_records");
  }
  change(paths[3], "1");
}

// Deleting every file of a bucket removes its part; a repository that
// shrinks below what one shard takes goes back to its head alone.
TEST(ZoektGitIndex, RemovesPartsThatDeletionsEmpty) {
  TempDir index;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; ++i)
    files.push_back({"f" + std::to_string(i) + ".txt", "word " + std::to_string(i) + "\n"});
  repo.commit_files(files);
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  constexpr int BUCKETS = 16;
  ASSERT_EQ(Shard(index / "web_v16.00000.zoekt").layout().buckets, BUCKETS);
  ASSERT_EQ(web_shards(index.path()).size(), BUCKETS + 1u);

  std::size_t left = 0;
  for (const auto& [path, content] : files) {
    if (bucket_of_path(path, BUCKETS) == 2) {
      repo.remove(path);
    } else {
      ++left;
    }
  }
  repo.add_all();
  repo.commit("empty bucket 2");
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  Shard head(index / "web_v16.00000.zoekt");
  EXPECT_EQ(head.layout().parts.at(2), 0);
  EXPECT_EQ(web_shards(index.path()).size(), static_cast<std::size_t>(BUCKETS));
  EXPECT_EQ(served_files(index.path()).size(), left);

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i >= 10 && bucket_of_path(files[i].first, BUCKETS) != 2) repo.remove(files[i].first);
  }
  repo.add_all();
  repo.commit("ten files left");
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  EXPECT_EQ(entry_names(index.path()), std::vector<std::string>{"web_v16.00000.zoekt"});
  EXPECT_EQ(Shard(index / "web_v16.00000.zoekt").layout().buckets, 1);
  EXPECT_EQ(served_files(index.path()).size(),
            static_cast<std::size_t>(std::count_if(files.begin(), files.begin() + 10, [](const auto& file) {
              return bucket_of_path(file.first, BUCKETS) != 2;
            })));
}

// A run that fails while it writes its parts (here a file-size limit, as a
// full disk would) leaves none of them behind: the shards of the last good
// run stay as they were, and a second failed run adds nothing either.
TEST(ZoektGitIndex, AFailedRunLeavesNoPartOfItsOwn) {
  TempDir index;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  constexpr int BUCKETS = 16;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 600; ++i)
    files.push_back({"f" + std::to_string(i) + ".txt", "word " + std::to_string(i) + "\n"});
  repo.commit_files(files);
  ASSERT_EQ(zoekt_test::run_index(repo.root(), index.path()).returncode, 0);
  ASSERT_EQ(Shard(index / "web_v16.00000.zoekt").layout().buckets, BUCKETS);
  const auto before = web_shards(index.path());
  const auto served = served_files(index.path());

  // Every bucket changes; the last one's part alone outgrows the limit, so
  // the parts before it are written first.
  for (auto& [path, content] : files) content += "changed\n";
  std::string big = "big.txt";
  for (int i = 0; bucket_of_path(big, BUCKETS) != BUCKETS - 1; ++i) big = "big" + std::to_string(i) + ".txt";
  std::string text;
  for (int i = 0; text.size() < 600 * 1024; ++i) text += "line " + std::to_string(i * 7919) + " of many\n";
  files.push_back({big, text});
  repo.commit_files(files);
  const std::vector<std::string> limited{
      "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=307200 \"$@\"", "sh",
      (test_support::bin_dir() / "zoekt-git-index").string(), "-index", index.path().string(),
      repo.root().string()};
  for (int run = 0; run < 2; ++run) {
    const auto failed = common::run_process(
        limited, {.env = test_support::isolated_git_env(), .timeout = std::chrono::seconds(60)});
    ASSERT_NE(failed.returncode, 0);
    EXPECT_THAT(failed.stderr_data, HasSubstr("zoekt-git-index: disk I/O error"));
    EXPECT_EQ(web_shards(index.path()), before);
  }
  EXPECT_EQ(served_files(index.path()), served);
}

TEST(ZoektTrigrams, FoldAsciiAndTheTwoLettersThatFoldToAscii) {
  auto grams = [](std::string_view text) {
    std::vector<std::string> out;
    for (std::uint32_t gram : content_trigrams(text)) {
      out.push_back({static_cast<char>(gram >> 14), static_cast<char>((gram >> 7) & 127),
                     static_cast<char>(gram & 127)});
    }
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    V expected;
  } cases[] = {
      {"too short", "ab", {}},
      {"folded, distinct, in order of first occurrence", "AbCabc", {"abc", "bca", "cab"}},
      {"Kelvin sign and long s",
       "\xe2\x84\xaa"
       "ey \xc5\xbf"
       "et",
       {"key", "ey ", "y s", " se", "set"}},
      {"other non-ASCII letters break the run",
       "ab\xc3\xa9"
       "cd",
       {}},
      {"a run starts again after a break, and a Kelvin sign inside ASCII joins it",
       "ab\xc3\xa9"
       "cdE \x80xy\xe2\x84\xaa",
       {"cde", "de ", "xyk"}},
      {"every ASCII byte is a letter, NUL and controls too",
       std::string("a\0\tb", 4),
       {std::string("a\0\t", 3), std::string("\0\tb", 3)}},
      {"a stray continuation byte breaks it too",
       "ab\x84"
       "cd",
       {}},
      {"a Kelvin sign with one more continuation byte is no Kelvin sign",
       "\xe2\x84\xaa\x80"
       "ey",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grams(c.text), c.expected) << c.name;
}

// A clone missing a blob (git lists its size as "BAD"): that file is left
// out with a warning and counted; the rest is indexed.
// A blob git has lost is still indexed when the work tree's file holds
// exactly its bytes; else it is skipped with a warning. A path that is no
// regular file (here a FIFO, which a plain read would block on) or holds
// other bytes is never taken for the blob.
TEST(ZoektGitIndex, SkipsABlobGitCannotReadUnlessTheWorkTreeHoldsIt) {
  TempDir index;
  GitRepo repo;
  repo.commit_files({{"kept.txt", "kept\n"},
                     {"lost.txt", "lost\n"},
                     {"edited.txt", "edited\n"},
                     {"fifo.txt", "fifo\n"},
                     {"in_tree.txt", "in the work tree\n"},
                     {"big.txt", "0123456789abcdefghijklmnop\n"}});
  std::map<std::string, std::string> ids;
  for (const char* path : {"lost.txt", "edited.txt", "fifo.txt", "in_tree.txt"}) {
    const std::string id =
        common::strip(repo.run_git({"rev-parse", std::string("HEAD:") + path}).stdout_data);
    ASSERT_EQ(id.size(), 40u);
    fs::remove(repo.root() / ".git" / "objects" / id.substr(0, 2) / id.substr(2));
    ids[path] = id;
  }
  ASSERT_THAT(repo.run_git({"ls-tree", "-l", "HEAD"}).stdout_data, HasSubstr("BAD\tlost.txt"));
  fs::remove(repo.root() / "lost.txt");
  repo.write("edited.txt", "edited\nsince\n");
  fs::remove(repo.root() / "fifo.txt");
  ASSERT_EQ(::mkfifo((repo.root() / "fifo.txt").c_str(), 0600), 0);

  auto run = zoekt_test::run_index(repo.root(), index.path(),
                                   {"-incremental=false", "-submodules=false", "-file_limit", "20"});
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  for (const char* path : {"lost.txt", "edited.txt", "fifo.txt"}) {
    EXPECT_THAT(run.stderr_data, HasSubstr(std::string("warning: skipping ") + path +
                                           ": git cannot read its blob " + ids[path]));
  }
  EXPECT_THAT(run.stderr_data, HasSubstr("attempting to index 2 total files\n"));
  EXPECT_THAT(run.stderr_data, HasSubstr("skipped 4 files: 1 over the size limit, 0 binary, 3 unreadable\n"));
  Shard shard(index / zoekt::shard_file_name(repo.root().filename().string()));
  auto entries = entries_by_path(shard);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(shard.content(entries["kept.txt"].id), "kept\n");
  EXPECT_EQ(shard.content(entries["in_tree.txt"].id), "in the work tree\n");
  EXPECT_EQ(entries["in_tree.txt"].blob, ids["in_tree.txt"]);
}

// A tree of more blobs than are read whole up front takes each blob from
// the work tree too when the file there holds its bytes (here one git has
// lost), and from git when the file was edited since the commit.
TEST(ZoektGitIndex, TakesTheBlobsOfALargeTreeFromTheWorkTreeWhenItHoldsThem) {
  TempDir index;
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "web"});
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 4200; ++i)
    files.push_back({"src/f" + std::to_string(i) + ".go", "package f // item " + std::to_string(i) + "\n"});
  files.push_back({"lost.txt", "lost, in the work tree\n"});
  files.push_back({"edited.txt", "committed\n"});
  files.push_back({"gone.txt", "lost everywhere\n"});
  repo.commit_files(files);
  std::map<std::string, std::string> ids;
  for (const char* path : {"lost.txt", "gone.txt"}) {
    ids[path] = common::strip(repo.run_git({"rev-parse", std::string("HEAD:") + path}).stdout_data);
    ASSERT_EQ(ids[path].size(), 40u);
    fs::remove(repo.root() / ".git" / "objects" / ids[path].substr(0, 2) / ids[path].substr(2));
  }
  fs::remove(repo.root() / "gone.txt");
  repo.write("edited.txt", "edited since\n");

  auto run = zoekt_test::run_index(repo.root(), index.path());
  ASSERT_EQ(run.returncode, 0) << run.stderr_data;
  EXPECT_THAT(run.stderr_data,
              HasSubstr("warning: skipping gone.txt: git cannot read its blob " + ids["gone.txt"]));
  EXPECT_THAT(run.stderr_data, HasSubstr("skipped 1 files: 0 over the size limit, 0 binary, 1 unreadable\n"));
  const auto served = served_files(index.path());
  EXPECT_EQ(served.size(), 4202u);
  EXPECT_EQ(served.at("lost.txt"), "lost, in the work tree\n");
  EXPECT_EQ(served.at("edited.txt"), "committed\n");
  EXPECT_EQ(served.at("src/f4199.go"), "package f // item 4199\n");
}

// `path`, made a git repository of the object format `format`.
const fs::path& init_repository(const fs::path& path, const char* format) {
  const auto made =
      common::run_process({"git", "init", "-q", std::string("--object-format=") + format, path.string()});
  if (made.returncode != 0) throw std::runtime_error("git init failed: " + made.stderr_data);
  return path;
}

// The git folder's files name HEAD's commit as git does where they name it
// plainly (a branch's own file, a detached HEAD, in either object format),
// and nothing where only git reads them right.
TEST(ZoektGitTree, HeadFromFilesNamesGitsCommitOrNothing) {
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    GitRepo repo(init_repository(dir / "repo", format));
    EXPECT_EQ(head_from_files(repo.root()), std::nullopt) << "no commit yet";
    const std::string first = repo.commit_files({{"a.txt", "a\n"}});
    EXPECT_EQ(head_from_files(repo.root()), first) << "on a branch";
    repo.run_git({"checkout", "-q", "--detach"});
    const std::string second = repo.commit_files({{"a.txt", "b\n"}});
    EXPECT_EQ(head_from_files(repo.root()), second) << "detached";
    repo.run_git({"checkout", "-q", "-B", "main"});
    repo.run_git({"pack-refs", "--all"});
    EXPECT_EQ(repo.head(), second);
    EXPECT_EQ(head_from_files(repo.root()), std::nullopt) << "a branch held in the packed references";
    repo.commit_files({{"a.txt", "c\n"}});
    EXPECT_EQ(head_from_files(repo.root()), repo.head()) << "a commit over the packed branch";
    {
      const test_support::ScopedEnv git_dir("GIT_DIR", (repo.root() / ".git").c_str());
      EXPECT_EQ(head_from_files(repo.root()), std::nullopt) << "GIT_DIR";
    }
    repo.run_git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
    repo.run_git({"symbolic-ref", "HEAD", "refs/heads/alias"});
    EXPECT_EQ(repo.head(), common::strip(repo.run_git({"rev-parse", "main"}).stdout_data));
    EXPECT_EQ(head_from_files(repo.root()), std::nullopt) << "a branch naming another";
    repo.run_git({"symbolic-ref", "HEAD", "refs/heads/main"});
    repo.run_git({"worktree", "add", "-q", (dir / "linked").string()});
    EXPECT_EQ(head_from_files(dir / "linked"), std::nullopt) << "a linked work tree";
    EXPECT_EQ(head_from_files(repo.root()), repo.head());
  }
}

// The name is read from the repository's settings file where that file
// alone decides it and says it plainly, and is then the value git gives;
// every other spelling, and settings from elsewhere, are left to git.
TEST(ZoektGitTree, NameFromFilesIsGitsAnswerOrNothing) {
  const struct {
    const char* label;
    const char* settings;  // appended to the repository's settings
    std::optional<std::string> name;
    bool given_once = true;  // else git refuses to set it again, and sole_name_from_files gives none
  } cases[] = {
      {"no name", "", std::nullopt},
      {"as git config writes it", "[zoekt]\n\tname = alpha\n", "alpha"},
      {"the last of two, in any case and spacing", "[zoekt]\n\tname = a\n[ZOEKT]\n  NAME=Beta.1_x-y  \r\n",
       "Beta.1_x-y", false},
      {"another section's name", "[zoekt]\n\tname = a\n[user]\n\tname = b\n; [zoekt]\n", "a"},
      {"a comment after the header", "[zoekt] # the shard's name\n\tname = c\n", "c"},
      {"quoted", "[zoekt]\n\tname = \"quoted\"\n", std::nullopt},
      {"a comment after the value", "[zoekt]\n\tname = a # note\n", std::nullopt},
      {"a boolean", "[zoekt]\n\tname\n", std::nullopt},
      {"a subsection", "[zoekt \"sub\"]\n\tname = s\n", std::nullopt},
      {"the old subsection spelling", "[zoekt.sub]\n\tname = s\n", std::nullopt},
      {"a key on the header's line", "[zoekt] name = h\n", std::nullopt},
      {"a line continued", "[zoekt]\n\tname = a\n[core]\n\tx = y \\\n[zoekt]\n", std::nullopt},
      {"an included file", "[zoekt]\n\tname = a\n[include]\n\tpath = more\n", std::nullopt},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    const fs::path config = repo.root() / ".git/config";
    test_support::write_file(config, test_support::read_file(config) + c.settings);
    EXPECT_EQ(name_from_files(repo.root()), c.name) << c.label;
    EXPECT_EQ(sole_name_from_files(repo.root()), c.given_once ? c.name : std::nullopt) << c.label;
    if (c.name) {
      EXPECT_EQ(common::strip(repo.run_git({"config", "--get", "zoekt.name"}).stdout_data), *c.name) << c.label;
    }
  }
  GitRepo repo;
  repo.run_git({"config", "zoekt.name", "plain"});
  EXPECT_EQ(name_from_files(repo.root()), "plain");
  for (const char* variable : {"GIT_CONFIG_COUNT", "GIT_DIR"}) {
    const test_support::ScopedEnv set(variable, variable == std::string_view("GIT_DIR")
                                                    ? (repo.root() / ".git").c_str()
                                                    : "0");
    EXPECT_EQ(name_from_files(repo.root()), std::nullopt) << variable;
  }
  repo.commit("first");
  repo.run_git({"worktree", "add", "-q", (repo.root() / "linked").string()});
  EXPECT_EQ(name_from_files(repo.root() / "linked"), std::nullopt) << "a linked work tree";
  test_support::write_file(repo.root() / ".git/config.worktree", "[zoekt]\n\tname = own\n");
  EXPECT_EQ(name_from_files(repo.root()), std::nullopt) << "a work tree's own settings";
}

// Stages in `repo` (of the object format `format`) files, an executable, a
// link and a submodule whose names sort around "/" ("a-b" and "a.txt"
// before the folder "a", "a0" after it); gives the submodule's id.
std::string stage_tree_kinds(const GitRepo& repo, const char* format) {
  repo.write("a/x.go", "package a\n");
  repo.write("a/deeper/y.go", "package deeper\n");
  repo.write("a-b.txt", "dash\n");
  repo.write("a.txt", "dot\n");
  repo.write("a0", "zero\n");
  repo.write("run.sh", "#!/bin/sh\n");
  fs::permissions(repo.root() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  if (::symlink("a.txt", (repo.root() / "link").c_str()) != 0) throw std::runtime_error("symlink failed");
  repo.add_all();
  std::string digits = std::string_view(format) == "sha1" ? std::string(40, '1') : std::string(64, '1');
  repo.run_git({"update-index", "--add", "--cacheinfo", "160000," + digits + ",sub"});
  return digits;
}

// The root tree a listing shows hashes to the id git gives it, in either
// object format, whatever the entries' kinds and however their names sort
// ("a-b" and "a.txt" before the folder "a", "a0" after it); the blobs are
// the listing's files, without its trees and gitlinks.
TEST(ZoektGitTree, AListingOfHeadsTreeHashesToTheTreesId) {
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    GitRepo repo(init_repository(dir / "repo", format));
    const std::string digits = stage_tree_kinds(repo, format);
    const std::string first_tree = common::strip(repo.run_git({"write-tree"}).stdout_data);
    repo.commit("files");
    repo.commit_files({{"a/x.go", "package a // changed\n"}});

    const std::string tree = common::strip(repo.run_git({"rev-parse", "HEAD^{tree}"}).stdout_data);
    ASSERT_EQ(tree.size(), digits.size());
    const std::string listing =
        repo.run_git({"ls-tree", "-r", "-t", "-z", "--full-tree", "HEAD"}).stdout_data;
    EXPECT_EQ(listed_root_tree(listing, tree.size()), tree);
    // The listing of another tree never passes for this one.
    const std::string before =
        repo.run_git({"ls-tree", "-r", "-t", "-z", "--full-tree", first_tree}).stdout_data;
    EXPECT_EQ(listed_root_tree(before, tree.size()), first_tree);
    EXPECT_NE(listed_root_tree(before, tree.size()), tree);
    EXPECT_EQ(listed_root_tree("", tree.size()), common::strip(repo.run_git({"mktree"}).stdout_data));
    EXPECT_FALSE(listed_root_tree("100644 blob 12\tshort-id", tree.size()));

    std::vector<std::string> paths;
    for (const TreeEntry& entry : listed_blobs(listing)) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a-b.txt", "a.txt", "a/deeper/y.go", "a/x.go", "a0", "link",
                                               "run.sh"}));
  }
}

// The index file lists HEAD's tree as git does when the trees its entries
// make hash to the tree the loose commit names (either object format;
// links, an executable, a submodule, folders whose names sort around "/",
// an intent-to-add entry, skip-worktree, format 4), and nothing when it
// holds anything else, or the commit is packed or may be replaced.
TEST(ZoektGitTree, IndexedTreeIsGitsListingOrNothing) {
  auto pairs = [](const std::vector<TreeEntry>& entries) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const TreeEntry& entry : entries) out.emplace_back(entry.oid, entry.path);
    return out;
  };
  for (const char* format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    GitRepo repo(init_repository(dir / "repo", format));
    const std::string digits = stage_tree_kinds(repo, format);
    repo.commit("files");
    const auto listed = pairs(listed_blobs(repo.run_git({"ls-tree", "-r", "-z", "--full-tree", "HEAD"}).stdout_data));
    ASSERT_EQ(listed.size(), 7u);
    const std::vector<std::pair<std::string, std::function<void()>>> same = {
        {"as committed", [] {}},
        {"an intent-to-add entry", [&] { repo.write("new.txt", "new\n"); repo.run_git({"add", "-N", "new.txt"}); }},
        {"skip-worktree", [&] { repo.run_git({"update-index", "--skip-worktree", "a.txt"}); }},
        {"format 4", [&] { repo.run_git({"update-index", "--index-version", "4"}); }},
    };
    for (const auto& [label, change] : same) {
      change();
      const auto indexed = indexed_tree_blobs(repo.root(), repo.head());
      ASSERT_TRUE(indexed) << label;
      EXPECT_EQ(pairs(*indexed), listed) << label;
    }
    repo.write("a0", "staged\n");
    repo.run_git({"add", "a0"});
    EXPECT_FALSE(indexed_tree_blobs(repo.root(), repo.head())) << "a staged change";
    repo.run_git({"reset", "-q"});
    ASSERT_TRUE(indexed_tree_blobs(repo.root(), repo.head())) << "reset";
    fs::create_directories(repo.root() / ".git/refs/replace");
    EXPECT_FALSE(indexed_tree_blobs(repo.root(), repo.head())) << "replacement objects";
    fs::remove(repo.root() / ".git/refs/replace");
    repo.run_git({"gc", "-q"});
    EXPECT_FALSE(indexed_tree_blobs(repo.root(), repo.head())) << "a packed commit";
  }
}

TEST(ZoektGitIndex, FailsWithAMessage) {
  TempDir index;
  TempDir not_a_repo;
  auto outside = zoekt_test::run_index(not_a_repo.path(), index.path());
  EXPECT_NE(outside.returncode, 0);
  EXPECT_THAT(outside.stderr_data, HasSubstr("is not a git repository"));

  GitRepo empty;
  auto no_head = zoekt_test::run_index(empty.root(), index.path());
  EXPECT_NE(no_head.returncode, 0);
  EXPECT_THAT(no_head.stderr_data, HasSubstr("has no HEAD commit"));

  GitRepo repo;
  repo.commit_files({{"a.txt", "a\n"}});
  test_support::write_file(index / "occupied", "a file where the folder should be");
  auto blocked = zoekt_test::run_index(repo.root(), index / "occupied" / "shards");
  EXPECT_NE(blocked.returncode, 0);
  EXPECT_THAT(blocked.stderr_data, HasSubstr("zoekt-git-index: cannot create"));

  auto bad_flag = zoekt_test::run_index(repo.root(), index.path(), {"-no_such_flag"});
  EXPECT_EQ(bad_flag.returncode, 2);
  EXPECT_THAT(bad_flag.stderr_data, HasSubstr("flag provided but not defined: -no_such_flag"));
  EXPECT_EQ(entry_names(index.path()), std::vector<std::string>{"occupied"});
}

}  // namespace
}  // namespace trevik::zoekt
