#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "stderr_capture.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/publish.hpp"

namespace trevik::tamberlo::detail {
namespace {

namespace fs = std::filesystem;
using test_support::entry_names;
using test_support::read_file;
using test_support::write_file;

using testing::stderr_of;

// A small SQLite database holding one marker row.
void make_db(const fs::path& path, const std::string& marker) {
  auto db = common::Database::open(path);
  db.exec("CREATE TABLE marker (v TEXT)");
  auto insert = db.prepare("INSERT INTO marker VALUES (?)");
  insert.bind(1, marker);
  insert.step();
}

std::string marker_of(common::Database& db) {
  auto select = db.prepare("SELECT v FROM marker");
  EXPECT_TRUE(select.step());
  return select.column_text(0);
}

class PublishTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"trevik-publish-"};
  const fs::path root_ = temp_ / "data";
  const fs::path dir_ = configuration::index_dir("repo", root_);
  const std::string sha_ = std::string(40, 'a');
};

TEST(MetadataName, ReplacesOneTrailingDbSuffix) {
  EXPECT_EQ(metadata_name("index-abc-0123.db"), "index-abc-0123.metadata.json");
  EXPECT_EQ(metadata_name("index-abc"), "index-abc.metadata.json");
  EXPECT_EQ(metadata_name("index-abc.db.db"), "index-abc.db.metadata.json");
}

TEST_F(PublishTest, PublicationMovesTheDatabaseInWritesMetadataAndFlipsThePointer) {
  make_db(temp_ / "first.db", "one");
  ::chmod((temp_ / "first.db").c_str(), 0640);
  const SnapshotVersion first = new_snapshot_version(sha_);
  EXPECT_EQ(first.generation.size(), 32u);
  EXPECT_EQ(first.versioned_name, "index-" + sha_ + "-" + first.generation + ".db");
  EXPECT_EQ(publish_snapshot(temp_ / "first.db", "repo", root_, sha_, first, "src-hash"), dir_);

  EXPECT_EQ(read_file(dir_ / "current"), first.versioned_name);
  EXPECT_EQ(read_file(dir_ / metadata_name(first.versioned_name)),
            "{\"project\": \"local\", \"repo\": \"repo\", \"branch\": \"main\", \"commit_sha\": \"" + sha_ +
                "\", \"published_at\": \"" + first.published_at + "\", \"generation\": \"" +
                first.generation + "\", \"source_hash\": \"src-hash\"}");
  // Moved in, on the same file system, with its permission bits.
  EXPECT_EQ(fs::status(dir_ / first.versioned_name).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(temp_ / "first.db"));
  auto reader = common::Database::open_read_only(dir_ / first.versioned_name);
  EXPECT_EQ(marker_of(reader), "one");

  // A second version at the same commit gets another name; a reader of the
  // first keeps reading it, and nothing is deleted by the flip.
  make_db(temp_ / "second.db", "two");
  const SnapshotVersion second = new_snapshot_version(sha_);
  ASSERT_NE(second.versioned_name, first.versioned_name);
  publish_snapshot(temp_ / "second.db", "repo", root_, sha_, second, "src-hash");
  EXPECT_EQ(read_file(dir_ / "current"), second.versioned_name);
  EXPECT_EQ(marker_of(reader), "one");
  EXPECT_EQ(entry_names(dir_).size(), 5u);  // two pairs and the pointer, no temporary pointer
}

TEST_F(PublishTest, FailedFlipLeavesTheOldPointerAndNoTemporaryPointer) {
  fs::create_directories(dir_ / "current" / "blocker");  // rename over a non-empty directory fails
  EXPECT_THROW(publish_atomically(dir_, "index-x.db"), common::OSError);
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{"current"});

  // Whole publications: when the metadata file cannot be written, nothing
  // of the new version is left (the database, moved in first, and the
  // temporary pointer, written beside it, go) and the old pointer stays;
  // when the flip fails, the database, its metadata file and the temporary
  // pointer, written and synced by then, go.
  fs::remove_all(dir_);
  make_db(temp_ / "old.db", "old");
  const SnapshotVersion old = new_snapshot_version(sha_);
  publish_snapshot(temp_ / "old.db", "repo", root_, sha_, old, "src-hash");
  make_db(temp_ / "new.db", "new");
  const SnapshotVersion next = new_snapshot_version(sha_);
  fs::create_directories(dir_ / metadata_name(next.versioned_name) / "blocker");
  EXPECT_THROW(publish_snapshot(temp_ / "new.db", "repo", root_, sha_, next, "src-hash"), common::OSError);
  EXPECT_EQ(read_file(dir_ / "current"), old.versioned_name);
  std::vector<std::string> expected{"current", metadata_name(next.versioned_name),
                                    metadata_name(old.versioned_name), old.versioned_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entry_names(dir_), expected);  // the blocker stays

  fs::remove_all(dir_ / metadata_name(next.versioned_name));
  make_db(temp_ / "third.db", "third");
  const SnapshotVersion third = new_snapshot_version(sha_);
  fs::remove(dir_ / "current");
  fs::create_directories(dir_ / "current" / "blocker");
  EXPECT_THROW(publish_snapshot(temp_ / "third.db", "repo", root_, sha_, third, "src-hash"), common::OSError);
  expected = {"current", metadata_name(old.versioned_name), old.versioned_name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entry_names(dir_), expected);
}

TEST_F(PublishTest, AStagedSnapshotIsUnseenUntilItsFlipAndGoesUnlessFlipped) {
  make_db(temp_ / "old.db", "old");
  const SnapshotVersion old = new_snapshot_version(sha_);
  publish_snapshot(temp_ / "old.db", "repo", root_, sha_, old, "src-hash");
  const std::vector<std::string> before = entry_names(dir_);

  const SnapshotVersion next = new_snapshot_version(sha_);
  {
    StagedSnapshot staged;
    make_db(temp_ / "dropped.db", "dropped");
    staged.stage(temp_ / "dropped.db", "repo", root_, sha_, next, "src-hash");
    ASSERT_TRUE(staged.db().has_value());
    EXPECT_EQ(*staged.db(), dir_ / next.versioned_name);
    auto reader = common::Database::open_read_only(*staged.db());
    EXPECT_EQ(marker_of(reader), "dropped");
    EXPECT_TRUE(fs::exists(dir_ / metadata_name(next.versioned_name)));
    EXPECT_EQ(read_file(dir_ / "current"), old.versioned_name);  // nothing a reader follows changed
  }
  EXPECT_EQ(entry_names(dir_), before);  // dropped unflipped: nothing of it stays

  StagedSnapshot never_staged;
  EXPECT_THROW(never_staged.flip(), std::logic_error);

  make_db(temp_ / "kept.db", "kept");
  {
    StagedSnapshot staged;
    staged.stage(temp_ / "kept.db", "repo", root_, sha_, next, "src-hash");
    EXPECT_EQ(staged.flip(), dir_);
  }
  EXPECT_EQ(read_file(dir_ / "current"), next.versioned_name);
  auto reader = common::Database::open_read_only(dir_ / next.versioned_name);
  EXPECT_EQ(marker_of(reader), "kept");
  EXPECT_EQ(entry_names(dir_).size(), 5u);  // two pairs and the pointer, no temporary pointer
}

// A database on another file system is copied in; a copy that fails
// part-way (a full disk, here the file-size limit) leaves no part of it in
// the snapshot folder, where nothing would remove it before a run succeeds.
TEST_F(PublishTest, ACopyFailingPartWayLeavesNoPartOfTheDatabase) {
  const fs::path other = "/dev/shm";
  struct stat here {}, there {};
  if (::stat(other.c_str(), &there) != 0 || ::stat(temp_.path().c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at " << other;
  const fs::path source = other / ("trevik-publish-" + new_snapshot_version(sha_).generation + ".db");
  make_db(source, "big");
  common::Database::open(source).exec("INSERT INTO marker VALUES (hex(randomblob(65536)))");
  const SnapshotVersion next = new_snapshot_version(sha_);
  {
    // The limit holds for the copy alone; writes past it fail with EFBIG.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = 16384;
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    StagedSnapshot staged;
    EXPECT_THROW(staged.stage(source, "repo", root_, sha_, next, "src-hash"), common::OSError);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_handler);
  }
  EXPECT_EQ(entry_names(dir_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(source));  // a copy leaves its source as it was
  fs::remove(source);
}

TEST_F(PublishTest, RetirementKeepsOneVersionAndToleratesWhatIsGone) {
  fs::create_directories(dir_);
  for (const char* name : {"index-aaa.db", "index-aaa.metadata.json",      // legacy pair
                           "index-bbb-1.db",                               // orphan of a failed run
                           "index-ccc-2.db", "index-ccc-2.metadata.json",  // kept
                           "index-ddd-3.metadata.json",                    // metadata without db
                           "current", "notes.db"})
    write_file(dir_ / name, "x");
  const auto deleted = retire_superseded_snapshots("repo", root_, "index-ccc-2.db");
  EXPECT_EQ(deleted, (std::vector<fs::path>{dir_ / "index-aaa.db", dir_ / "index-bbb-1.db"}));
  EXPECT_EQ(entry_names(dir_),
            (std::vector<std::string>{"current", "index-ccc-2.db", "index-ccc-2.metadata.json",
                                      "index-ddd-3.metadata.json", "notes.db"}));
  EXPECT_TRUE(retire_superseded_snapshots("other", root_, "x").empty());  // no directory
}

// The retirement made ready before the end record deletes nothing until
// retire(), and nothing at all when the run drops it; the flip hands over
// the pointer file it replaced, which the retirement holds with the rest.
TEST_F(PublishTest, APreparedRetirementDeletesOnlyOnRetire) {
  make_db(temp_ / "old.db", "old");
  const SnapshotVersion old = new_snapshot_version(sha_);
  publish_snapshot(temp_ / "old.db", "repo", root_, sha_, old, "src-hash");
  struct stat old_pointer {};
  ASSERT_EQ(::stat((dir_ / "current").c_str(), &old_pointer), 0);

  make_db(temp_ / "new.db", "new");
  const SnapshotVersion next = new_snapshot_version(sha_);
  StagedSnapshot staged;
  staged.stage(temp_ / "new.db", "repo", root_, sha_, next, "src-hash");
  staged.flip();
  common::Fd replaced = staged.take_replaced_pointer();
  ASSERT_TRUE(replaced);
  struct stat held {};
  ASSERT_EQ(::fstat(replaced.get(), &held), 0);
  EXPECT_EQ(held.st_ino, old_pointer.st_ino);
  EXPECT_FALSE(staged.take_replaced_pointer());  // handed over once

  const std::vector<std::string> published = entry_names(dir_);
  { SnapshotRetirement dropped("repo", root_, next.versioned_name); }
  EXPECT_EQ(entry_names(dir_), published);

  std::vector<common::Fd> replaced_files;
  replaced_files.push_back(std::move(replaced));
  SnapshotRetirement retirement("repo", root_, next.versioned_name, std::move(replaced_files));
  EXPECT_EQ(entry_names(dir_), published);
  EXPECT_EQ(retirement.retire(), std::vector<fs::path>{dir_ / old.versioned_name});
  EXPECT_EQ(entry_names(dir_), (std::vector<std::string>{"current", next.versioned_name,
                                                         metadata_name(next.versioned_name)}));
  EXPECT_EQ(read_file(dir_ / "current"), next.versioned_name);
}

TEST_F(PublishTest, RetirementStopsAtAFileItCannotDelete) {
  fs::create_directories(dir_ / "index-bbb.db" / "inside");
  for (const char* name : {"index-aaa.db", "index-ccc.db", "index-keep.db"}) write_file(dir_ / name, "x");
  EXPECT_THROW(retire_superseded_snapshots("repo", root_, "index-keep.db"), common::OSError);
  EXPECT_EQ(entry_names(dir_), (std::vector<std::string>{"index-bbb.db", "index-ccc.db", "index-keep.db"}));
}

TEST_F(PublishTest, PreviousSnapshotIsOpenedOnlyFromAUsablePointer) {
  fs::create_directories(dir_);
  make_db(dir_ / "index-good.db", "good");
  write_file(dir_ / "index-garbage.db", std::string(4096, 'g'));
  write_file(temp_ / "index-outside.db", "x");
  const struct {
    const char* label;
    std::optional<std::string> pointer;  // none: no pointer file
    bool opens;
    bool warns;
  } cases[] = {
      {"no pointer", std::nullopt, false, false},
      {"blank pointer", " \n", false, false},
      {"missing file", "index-gone.db", false, false},
      {"good, with white space", "  index-good.db\n", true, false},
      {"parent traversal", "../../../../../index-outside.db", false, true},
      {"absolute path", (temp_ / "index-outside.db").string(), false, true},
      {"not a snapshot name", "registry.db", false, true},
      {"not UTF-8", "index-\xff.db", false, true},
      {"not a database", "index-garbage.db", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir_ / "current");
    if (c.pointer) write_file(dir_ / "current", *c.pointer);
    std::optional<common::Database> previous;
    const std::string err = stderr_of([&] { previous = open_previous_snapshot("repo", root_); });
    EXPECT_EQ(previous.has_value(), c.opens);
    if (c.warns) {
      EXPECT_EQ(err.rfind("warning: ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    if (previous) {
      EXPECT_EQ(marker_of(*previous), "good");
    }
  }
}

TEST_F(PublishTest, ThePublishedStatVouchesOnlyForTheFileAsPublished) {
  make_db(temp_ / "first.db", "one");
  const SnapshotVersion version = new_snapshot_version(sha_);
  const fs::path db =
      publish_snapshot(temp_ / "first.db", "repo", root_, sha_, version, "h") / version.versioned_name;
  EXPECT_FALSE(published_stat_holds("repo", root_, db));  // nothing recorded yet
  record_published_stat("repo", root_, db);
  EXPECT_TRUE(published_stat_holds("repo", root_, db));
  EXPECT_FALSE(published_stat_holds("other", root_, db));

  // The same bytes written again, another file under the name, another name;
  // each change comes after the file system's clock moved past the file's
  // change time, so that the change shows in the stat.
  const std::string bytes = read_file(db);
  auto after_a_tick = [&] {
    struct stat file {
    }, probe{};
    ASSERT_EQ(::stat(db.c_str(), &file), 0);
    do {
      write_file(temp_ / "probe", "x");
      ASSERT_EQ(::stat((temp_ / "probe").c_str(), &probe), 0);
    } while (probe.st_mtim.tv_sec == file.st_ctim.tv_sec && probe.st_mtim.tv_nsec == file.st_ctim.tv_nsec);
  };
  struct Case {
    const char* label;
    std::function<fs::path()> change;
  };
  const std::vector<Case> cases = {
      {"rewritten in place",
       [&] {
         write_file(db, bytes);
         return db;
       }},
      {"replaced by a copy",
       [&] {
         write_file(temp_ / "copy.db", bytes);
         fs::rename(temp_ / "copy.db", db);
         return db;
       }},
      {"a hard link under another name",
       [&] {
         fs::create_hard_link(db, dir_ / "index-other.db");
         return dir_ / "index-other.db";
       }},
  };
  for (const Case& c : cases) {
    record_published_stat("repo", root_, db);
    ASSERT_TRUE(published_stat_holds("repo", root_, db)) << c.label;
    after_a_tick();
    EXPECT_FALSE(published_stat_holds("repo", root_, c.change())) << c.label;
  }

  // A damaged record, and a file that is gone, vouch for nothing.
  record_published_stat("repo", root_, db);
  write_file(published_stat_record("repo", root_), "trevik published snapshot 1\n");
  EXPECT_FALSE(published_stat_holds("repo", root_, db));
  record_published_stat("repo", root_, temp_ / "missing.db");
  EXPECT_FALSE(fs::exists(published_stat_record("repo", root_)));
}
}  // namespace
}  // namespace trevik::tamberlo::detail
