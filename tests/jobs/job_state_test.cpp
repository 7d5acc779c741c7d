/*
 * Checks how job_state works out what an index job is doing from the lock file, the launch record,
 * the registry row, the spawned child and the clock. A table of cases sets these up under a
 * temporary root and compares the answer and how often the child was polled. A held lock decides
 * first, then a launch record newer than the registry row, and only then the row's own status. The
 * later tests repeat the main paths with real processes and the real clock.
 */
#include "jobs/job_state.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "common/process.hpp"
#include "jobs/build_lock.hpp"
#include "jobs/launch_record.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_repo.hpp"

namespace trevik::jobs {
namespace {

using test_support::TempDir;
using test_support::write_file;

// The same instant as kT0 below, which is written into the records; the two must change together,
// or every offset in the table shifts.
const common::TimePoint T0 = *common::parse_iso8601("2026-12-14T10:00:00+00:00");
// The real path depends on each case's temporary root, which does not exist yet when the table is
// built, so the test replaces this marker before comparing.
constexpr const char* kConfigured = "<configured log>";

// Rounding to whole microseconds makes 119.9, which a double cannot hold exactly, come out as
// 119900000 microseconds.
common::TimePoint at(double seconds) { return T0 + std::chrono::microseconds(std::llround(seconds * 1e6)); }

// Gives the same status on every poll, where an empty one means still running, and counts the
// calls. The fixed pid shows whether an answer took its pid from the child.
class FakeChild : public Reapable {
 public:
  explicit FakeChild(std::optional<int> status) : status_(status) {}
  int pid() const override { return 4321; }
  std::optional<int> poll() override {
    ++polls;
    return status_;
  }
  int polls = 0;

 private:
  std::optional<int> status_;
};

enum class Child { None, Running, Exited3 };

// The defaults describe a slug about which nothing is known and expect no state, so a case names
// only what differs. Designated initialisers must follow the field order, so moving a field breaks
// the table.
struct Case {
  const char* name;
  bool lock_held = false;
  // The record's started_at text (its log is "/record.log"); none: no record.
  std::optional<std::string> record;
  // registry_updated_at, in seconds after T0.
  std::optional<double> row;
  bool indexed = false;
  std::optional<std::string> status;
  Child child = Child::None;
  double now = 0;
  std::optional<JobState> expected;
  // How often poll must have been called; 0 means the answer has to be reached without asking the
  // child.
  int polls = 0;
};

// Must stay above kCases, which copies it and kOwnPid during start-up: globals in one file are
// initialised in the order they appear.
const std::string kT0 = "2026-12-14T10:00:00+00:00";
const long long kOwnPid = ::getpid();

// A record is current when it is later than the row's time or the row has none: against a record
// at T0, a row at 0 or 60 makes it stale, while a row at -60 leaves it current. A current record
// with no child is starting until it is 120 s old and failed-at-startup from then on. With a
// child, its status decides instead, so a running one is still starting after 36000 s.
const Case kCases[] = {
    {.name = "a held lock wins over a current record and an exited child",
     .lock_held = true,
     .record = kT0,
     .child = Child::Exited3,
     .now = 10,
     .expected = JobState{"running", kOwnPid, std::nullopt, kConfigured}},
    {.name = "record as old as the row is not current: indexing is abandoned",
     .record = kT0,
     .row = 0,
     .status = "indexing",
     .expected = JobState{"abandoned", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "record as old as the row is not current: failed is none",
     .record = kT0,
     .row = 0,
     .status = "failed"},
    {.name = "no row time makes the record current",
     .record = kT0,
     .now = 10,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "a running child keeps an hours-old record starting",
     .record = kT0,
     .child = Child::Running,
     .now = 36000,
     .expected = JobState{"starting", 4321, std::nullopt, "/record.log"},
     .polls = 1},
    {.name = "an exited child is failed-at-startup with its status",
     .record = kT0,
     .child = Child::Exited3,
     .now = 1,
     .expected = JobState{"failed-at-startup", 4321, 3, "/record.log"},
     .polls = 1},
    {.name = "no child, 119.9 s old",
     .record = kT0,
     .now = 119.9,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "no child, exactly 120 s old",
     .record = kT0,
     .now = 120,
     .expected = JobState{"failed-at-startup", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "no child, record dated after now",
     .record = kT0,
     .now = -5,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "a new spawn after a failed run is starting",
     .record = kT0,
     .row = -60,
     .status = "failed",
     .now = 30,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "a new spawn after an abandoned run is starting",
     .record = kT0,
     .row = -60,
     .status = "indexing",
     .now = 30,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "no lock, no record, indexing: abandoned with the configured log",
     .row = 0,
     .status = "indexing",
     .expected = JobState{"abandoned", std::nullopt, std::nullopt, kConfigured}},
    {.name = "record older than the row, indexing: abandoned with the record's log",
     .record = kT0,
     .row = 60,
     .status = "indexing",
     .now = 100,
     .expected = JobState{"abandoned", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "indexing but judged indexed", .row = 0, .indexed = true, .status = "indexing"},
    {.name = "indexed status, judged not indexed", .row = 0, .status = "indexed"},
    {.name = "another status", .row = 0, .status = "degraded"},
    {.name = "no registry row"},
    {.name = "a child is not polled when the record is not current",
     .record = kT0,
     .row = 60,
     .status = "indexing",
     .child = Child::Exited3,
     .now = 100,
     .expected = JobState{"abandoned", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "a record without an offset is taken as UTC (current)",
     .record = "2026-12-14T10:00:00",
     .row = -1,
     .status = "indexing",
     .now = 10,
     .expected = JobState{"starting", std::nullopt, std::nullopt, "/record.log"}},
    {.name = "a record without an offset is taken as UTC (not current)",
     .record = "2026-12-14T10:00:00",
     .row = 1,
     .status = "indexing",
     .now = 10,
     .expected = JobState{"abandoned", std::nullopt, std::nullopt, "/record.log"}},
};

TEST(JobState, DerivationRules) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string configured = configuration::index_log("repo", root.path()).string();
    if (c.record) {
      // Written by hand, because write_launch_record stamps the current time and could produce
      // neither a fixed start nor one without an offset.
      write_file(configuration::index_launchfile("repo", root.path()),
                 R"({"started_at": ")" + *c.record + R"(", "log": "/record.log"})");
    }
    // Declared outside the if so that the lock is still held when job_state runs, and released
    // before the next case.
    std::optional<BuildLock> lock;
    if (c.lock_held) lock.emplace(build_lock("repo", {.root = root.path()}));
    // Built for every case but passed on only when the case has a child. For Child::Running the
    // status is empty.
    FakeChild child(c.child == Child::Exited3 ? std::optional<int>(3) : std::nullopt);

    auto expected = c.expected;
    if (expected && expected->log == kConfigured) expected->log = configured;
    EXPECT_EQ(job_state("repo", {.indexed = c.indexed,
                                 .registry_status = c.status,
                                 .registry_updated_at = c.row ? std::optional(at(*c.row)) : std::nullopt,
                                 .child = c.child == Child::None ? nullptr : &child,
                                 .root = root.path(),
                                 .now = at(c.now)}),
              expected);
    // Catches a needless poll that leaves the answer unchanged, which matters because polling a
    // real child can reap it.
    EXPECT_EQ(child.polls, c.polls);
  }
}

TEST(JobState, WithoutNowTheAgeUsesTheCurrentTime) {
  TempDir root;
  write_launch_record("repo", "/fresh.log", {.root = root.path()});
  // No time is passed in. The record was written a moment ago, so its age is far below the 120 s
  // limit.
  EXPECT_EQ(job_state("repo", {.root = root.path()}),
            (JobState{"starting", std::nullopt, std::nullopt, "/fresh.log"}));
}

// Waits until the child has ended without reaping it, so job_state's poll does.
void wait_unreaped(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the exit status in place; a plain wait would collect it, and the later poll
  // would find nothing.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(JobState, ARealChildFromSpawnToExit) {
  TempDir root;
  const RootOption opts{.root = root.path()};
  write_launch_record("repo", "/run.log", opts);
  // The sleep far outlasts the test, so the first query is sure to find the child running.
  auto child = common::ChildProcess::spawn({"sleep", "30"}, {.new_session = true});
  ReapableHandle handle(child);
  // The failed row is an hour older than the record just written, so the new launch must win over
  // the old failure.
  const JobStateOptions query{.registry_status = "failed",
                              .registry_updated_at = common::now_utc() - std::chrono::hours(1),
                              .child = &handle,
                              .root = root.path()};
  EXPECT_EQ(job_state("repo", query), (JobState{"starting", child.pid(), std::nullopt, "/run.log"}));

  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // kill only sends the signal. Without this wait the next poll could still see a running child.
  wait_unreaped(child.pid());
  // Death by a signal is reported as the negated signal number, and the pid is still that of the
  // ended child.
  EXPECT_EQ(job_state("repo", query), (JobState{"failed-at-startup", child.pid(), -9, "/run.log"}));
}

TEST(JobState, ARealChildHoldingTheLockIsRunning) {
  TempDir root;
  write_launch_record("repo", "/run.log", {.root = root.path()});
  test_support::LockHolder holder(root.path(), "repo");
  ASSERT_EQ(holder.first_line(), "locked");
  // This child would give failed-at-startup if it were asked, so the running answer shows that the
  // lock is checked first.
  FakeChild exited(3);
  // The pid is the one the holder wrote into the lock file, and the log is the configured one, not
  // the /run.log of the record.
  EXPECT_EQ(job_state("repo", {.child = &exited, .root = root.path()}),
            (JobState{"running", holder.pid(), std::nullopt,
                      configuration::index_log("repo", root.path()).string()}));
  EXPECT_EQ(exited.polls, 0);
}

}  // namespace
}  // namespace trevik::jobs
