/*
 * Checks the small JSON file that records when an index run was launched and where its log goes:
 * writing it, reading it back and clearing it away. Writing must replace the record as a whole,
 * and a failed write raises an OSError. Reading is lenient and answers with no record for whatever
 * it cannot use. Clearing removes the record and the log but leaves the lock file, which lives
 * under the same root. Most reading tests put the file's bytes in place directly, to reach forms
 * the writer does not produce.
 */
#include "jobs/launch_record.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_repo.hpp"

namespace trevik::jobs {
namespace {

namespace fs = std::filesystem;
using test_support::entry_names;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

fs::path launchfile(const TempDir& root) { return configuration::index_launchfile("repo", root.path()); }

// For texts known to parse: the result is dereferenced without a check.
common::DateTime datetime(std::string_view text) { return *common::parse_datetime(text); }

TEST(WriteLaunchRecord, WritesOneAsciiLineThatReadsBackEqual) {
  TempDir tmp;
  const fs::path root = tmp / "not" / "yet";  // the record's directory and its parent are missing
  // One character takes a single four-digit escape and the other lies beyond that range, so it has
  // to be written as a surrogate pair.
  const std::string log = "/var/l\u00f6gs/\U0001F600.log";
  // The times taken before and after the write bracket the stamp, which the caller cannot choose.
  const auto before = common::now_utc();
  write_launch_record("repo", log, {.root = root});
  const auto after = common::now_utc();

  const fs::path path = configuration::index_launchfile("repo", root);
  const std::string text = read_file(path);
  // The fraction is optional in the pattern, because a time with zero microseconds is written
  // without one.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"started_at": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                        R"((\.[0-9]{6})?\+00:00", "log": "/var/l\\u00f6gs/\\ud83d\\ude00\.log"\})"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the record, whereas the lock file is created with 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const auto record = read_launch_record("repo", {.root = root});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->log, log);
  EXPECT_EQ(record->started_at.offset_seconds, 0);
  EXPECT_GE(record->started_at.utc(), before);
  EXPECT_LE(record->started_at.utc(), after);
  // Skips the colon, the space and the opening quote, landing on the first digit of the year. The
  // first match is started_at, since it is written before the log.
  const std::size_t start = text.find(": \"") + 3;
  // Formatting the parsed time must give back the very text in the file, so no precision is lost
  // on the way.
  EXPECT_EQ(common::format_iso8601(record->started_at.utc()),
            text.substr(start, text.find('"', start) - start));
}

TEST(WriteLaunchRecord, ASecondWriteReplacesTheFirstAndLeavesNoTemporaryFile) {
  TempDir root;
  write_launch_record("repo", "/first.log", {.root = root.path()});
  write_launch_record("repo", "/second.log", {.root = root.path()});
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()})->log, "/second.log");
  // The listing must hold the record alone, so a temporary file under any name would show up.
  EXPECT_EQ(entry_names(launchfile(root).parent_path()),
            std::vector<std::string>{launchfile(root).filename().string()});
}

TEST(WriteLaunchRecord, AFailedRenameRaisesAndLeavesNoTemporaryFile) {
  TempDir root;
  // A file cannot be renamed over a directory, so the write gets as far as its final step and
  // fails there.
  fs::create_directories(launchfile(root) / "occupied");  // a non-empty directory in the way
  EXPECT_THROW(write_launch_record("repo", "/x.log", {.root = root.path()}), common::OSError);
  EXPECT_EQ(entry_names(launchfile(root).parent_path()),
            std::vector<std::string>{launchfile(root).filename().string()});
}

TEST(WriteLaunchRecord, ADirectoryThatCannotBeMadeIsAnOsError) {
  TempDir root;
  // A regular file takes the name of the record's directory, so the directory cannot be created.
  write_file(launchfile(root).parent_path(), "a file, not a directory");
  EXPECT_THROW(write_launch_record("repo", "/x.log", {.root = root.path()}), common::OSError);
}

TEST(ReadLaunchRecord, AcceptedForms) {
  TempDir root;
  const struct {
    std::string content;
    LaunchRecord expected;
  } cases[] = {
      // No fraction when the microseconds are zero.
      {R"({"started_at": "2026-12-14T05:06:07+00:00", "log": "/l"})",
       {datetime("2026-12-14T05:06:07+00:00"), "/l"}},
      {R"({"started_at": "2026-12-14T05:06:07.000001+00:00", "log": "/l"})",
       {datetime("2026-12-14T05:06:07.000001+00:00"), "/l"}},
      {R"({"started_at": "2026-12-14T05:06:07Z", "log": "/l"})",
       {datetime("2026-12-14T05:06:07+00:00"), "/l"}},
      {R"({"started_at": "2026-12-14T07:06:07+02:00", "log": "/l"})",
       {datetime("2026-12-14T07:06:07+02:00"), "/l"}},
      // No offset: a time without a zone.
      {R"({"started_at": "2026-12-14T05:06:07", "log": "/l"})",
       {{datetime("2026-12-14T05:06:07+00:00").wall, std::nullopt}, "/l"}},
      // A log that is not a string is kept as its JSON text; extra members are ignored.
      {R"({"extra": [1], "log": 5, "started_at": "2026-12-14T05:06:07+00:00"})",
       {datetime("2026-12-14T05:06:07+00:00"), "5"}},
      {"{\"started_at\": \"2026-12-14T05:06:07+00:00\", \"log\": \"/\\u00e9\"}\n",
       {datetime("2026-12-14T05:06:07+00:00"), "/\u00e9"}},
  };
  for (const auto& c : cases) {
    write_file(launchfile(root), c.content);
    // An optional equals a plain value only when it holds one, so a record wrongly turned down
    // fails here too.
    EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), c.expected) << c.content;
  }
  // Two spellings of one instant: 07:06:07 less the two hours of offset is 05:06:07 UTC.
  EXPECT_EQ(datetime("2026-12-14T05:06:07Z").utc(), datetime("2026-12-14T07:06:07+02:00").utc());
}

TEST(ReadLaunchRecord, UnreadableRecordsAreNone) {
  TempDir root;
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt);     // no file
  // A bad slug reads as no record here, while build_lock and lock_state throw for one.
  EXPECT_EQ(read_launch_record("../repo", {.root = root.path()}), std::nullopt);  // bad slug
  // A missing log is refused, although a log of another type is kept as text. The last three are
  // an object without its closing brace, a byte that is not valid UTF-8, and a byte order mark
  // before otherwise good JSON.
  const std::string cases[] = {
      "",
      "not json",
      "[1, 2]",
      R"("2026-12-14T05:06:07+00:00")",
      R"({"log": "/l"})",
      R"({"started_at": "2026-12-14T05:06:07+00:00"})",
      R"({"started_at": 1765688767, "log": "/l"})",
      R"({"started_at": "yesterday", "log": "/l"})",
      R"({"started_at": "2026-12-14T05:06:07+00:00", "log": "/l")",
      "{\"started_at\": \"2026-12-14T05:06:07+00:00\", \"log\": \"/\xff\"}",
      "\xEF\xBB\xBF{\"started_at\": \"2026-12-14T05:06:07+00:00\", \"log\": \"/l\"}",
  };
  for (const auto& content : cases) {
    write_file(launchfile(root), content);
    EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt) << content;
  }
  // Nested far deeper than a record ever is, in the value that is kept as its
  // JSON text when it is not a string.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A parser that recursed once per bracket could run out of stack at 200000 levels, so the reader
  // has to turn this down rather than crash.
  write_file(launchfile(root), R"({"started_at": "2026-12-14T05:06:07+00:00", "log": )" + deep + "}");
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt);
  // Brackets inside strings are text, not nesting.
  write_file(launchfile(root),
             R"({"started_at": "2026-12-14T05:06:07+00:00", "log": ")" + std::string(100, '[') + R"(\"{"})");
  // The string ends in an escaped quote and a brace. A depth check that ignored the escape would
  // think the string closed and count the brace as nesting.
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()})->log, std::string(100, '[') + "\"{");

  // Anything but a small regular file reads as no record.
  fs::remove(launchfile(root));
  fs::create_directories(launchfile(root));
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt);  // a directory
  fs::remove(launchfile(root));
  // /dev/zero never ends, so a reader without a limit or a file type check would go on reading for
  // ever.
  fs::create_symlink("/dev/zero", launchfile(root));
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt);
  // This removes the link itself and not what it points to.
  fs::remove(launchfile(root));
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(launchfile(root).c_str(), 0600), 0);
  EXPECT_EQ(read_launch_record("repo", {.root = root.path()}), std::nullopt);
}

TEST(ClearJobFiles, RemovesWhatExistsAndNeverTheLockFile) {
  TempDir root;
  const auto opts = RootOption{.root = root.path()};
  clear_job_files("repo", opts);  // nothing there: no error
  // Clearing must not create the directory it looks in.
  EXPECT_FALSE(fs::exists(root / "launches"));

  const fs::path log = configuration::index_log("repo", root.path());
  const fs::path lock = configuration::index_lockfile("repo", root.path());
  write_file(log, "output");
  write_file(lock, "123");
  clear_job_files("repo", opts);
  // The log goes even though no launch record exists yet.
  EXPECT_FALSE(fs::exists(log));
  // Were the lock file removed, a new run could create and lock a fresh one while the old holder
  // still had its lock, and both would run.
  EXPECT_TRUE(fs::exists(lock));

  write_launch_record("repo", log, opts);
  write_file(log, "output");
  clear_job_files("repo", opts);
  EXPECT_FALSE(fs::exists(launchfile(root)));
  EXPECT_FALSE(fs::exists(log));
  // The content is compared too, so a lock file that was emptied or made anew would be noticed.
  EXPECT_EQ(read_file(lock), "123");

  // A record that cannot be removed does not stop the log's removal.
  fs::create_directories(launchfile(root) / "occupied");
  write_file(log, "output");
  // The non-empty directory cannot be removed as a file, yet no exception may come out of this
  // call.
  clear_job_files("repo", opts);
  EXPECT_TRUE(fs::exists(launchfile(root)));
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace trevik::jobs
