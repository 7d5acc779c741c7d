// The zoekt web-server lifecycle with the real stand-in, scripted children
// and a second process. Every test ends with no process left whose command
// line names its temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "canned_server.hpp"
#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "search/search.hpp"
#include "support/errors.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace trevik::search {
namespace {

namespace fs = std::filesystem;
using search_test::CannedServer;
using test_support::raised_message;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pids of the processes (other than this one) with an argument containing `marker`.
std::vector<int> pids_mentioning(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Processes are the entries with all-digit names. Others, such as "self" or "meminfo", are
    // skipped here because std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // A process may end between the listing and the read (ESRCH): then it names nothing.
    std::string cmdline;
    if (common::read_file(entry.path() / "cmdline", cmdline) != 0) continue;
    // The arguments in cmdline are separated by NUL bytes. std::string::find searches past those,
    // so the marker is found in later arguments too.
    if (cmdline.find(marker) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

bool file_exists(const fs::path& path) {
  // The overload with an error code reports a failed lookup as "not there" instead of throwing.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// A missing file reads as empty text, so tests can poll the log before a child has created it.
std::string file_text(const fs::path& path) {
  return file_exists(path) ? test_support::read_file(path) : std::string();
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Gives each test its own temporary folder and port. SetUp creates the index folder but not the
// data folder, so a cold start has to cope with a missing data directory.
class ZoektLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(index_dir_); }

  void TearDown() override {
    // Whatever a test left behind is named by its folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The test body's locals are destroyed before TearDown runs, so the lifecycles in it have
    // already stopped their children. The 3 s of polling allow for processes that are still on
    // their way out.
    std::vector<int> left = pids_mentioning(root_.path().string());
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = pids_mentioning(root_.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
    // Leftovers are killed after the failure is recorded, so they cannot hold a port or write
    // files while later tests run.
    for (int pid : left) ::kill(pid, SIGKILL);
  }

  ZoektLifecycleOptions options(std::vector<std::string> binary = {}, double health_timeout = 30.0) {
    if (binary.empty()) binary = {server_bin()};
    return {.port = port_, .binary = std::move(binary), .health_timeout_seconds = health_timeout};
  }
  static std::string server_bin() { return (test_support::bin_dir() / "zoekt-webserver").string(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path pidfile() const { return data_dir_ / "zoekt-webserver.pid"; }
  fs::path log() const { return data_dir_ / "zoekt-webserver.log"; }

  // Runs the helper program (a second process) and returns what it printed.
  common::RunResult helper(const fs::path& data_dir,
                           const std::map<std::string, std::optional<std::string>>& env = {}) const {
    // The 60 s limit is longer than the helper's own 30 s health time-out, so a slow start is
    // reported by the helper's error line and not by a killed helper.
    return common::run_process({test_support::test_program("search_lifecycle_helper").string(),
                                index_dir_.string(), data_dir.string(), std::to_string(port_), server_bin()},
                               {.env = env, .timeout = std::chrono::seconds(60)});
  }

  // Declared before the two paths because their initialisers use it.
  TempDir root_;
  fs::path index_dir_ = root_ / "index";
  fs::path data_dir_ = root_ / "data";
  int port_ = test_support::unused_port();
};

TEST_F(ZoektLifecycleTest, ColdStartThenReuseFromAnotherInstanceAndProcess) {
  ZoektLifecycle first(index_dir_, data_dir_, options());
  EXPECT_EQ(first.base_url_if_running(), std::nullopt);
  EXPECT_EQ(first.ensure_running(), url());
  const std::optional<int> pid = detail::own_pid(first);
  ASSERT_TRUE(pid);
  // The file holds the bare decimal pid with no newline, as this exact comparison requires.
  EXPECT_EQ(file_text(pidfile()), std::to_string(*pid));
  const std::string cmdline = file_text("/proc/" + std::to_string(*pid) + "/cmdline");
  // Each argument in /proc cmdline ends with a NUL, the last one included. The NULs are added as
  // single characters because a string literal would be cut off at the first one.
  EXPECT_EQ(cmdline, server_bin() + '\0' + "-index" + '\0' + index_dir_.string() + '\0' + "-rpc" + '\0' +
                         "-listen" + '\0' + "127.0.0.1:" + std::to_string(port_) + '\0');
  EXPECT_EQ(search_zoekt(first.ensure_running(), "anything").hits.size(), 0u);

  // A started server writes to this log, so an unchanged log shows that neither the second
  // instance nor the helper process started another one.
  const std::string log_before = file_text(log());
  ZoektLifecycle second(index_dir_, data_dir_, options());
  EXPECT_EQ(second.base_url_if_running(), url());
  EXPECT_EQ(second.ensure_running(), url());
  // An instance that reuses a server has no child of its own, which is why its stop() below leaves
  // the server running.
  EXPECT_EQ(detail::own_pid(second), std::nullopt);
  const common::RunResult other = helper(data_dir_);
  EXPECT_EQ(other.returncode, 0) << other.stdout_data;
  EXPECT_EQ(other.stdout_data, url() + "\n");
  EXPECT_EQ(file_text(log()), log_before);
  EXPECT_TRUE(detail::pid_alive(*pid));
  // Only the starter's stop ends the server; the others have nothing to stop.
  second.stop();
  EXPECT_EQ(second.base_url_if_running(), url());
  first.stop();
  EXPECT_FALSE(detail::pid_alive(*pid));
  EXPECT_FALSE(file_exists(pidfile()));
  // The second instance holds no cached answer: the server it reported a moment ago is gone, and
  // so is its report.
  EXPECT_EQ(second.base_url_if_running(), std::nullopt);
  first.stop();  // nothing left to do
}

TEST_F(ZoektLifecycleTest, AProcessStopsItsServerAtExit) {
  const common::RunResult run = helper(data_dir_);
  ASSERT_EQ(run.returncode, 0) << run.stdout_data;
  EXPECT_EQ(run.stdout_data, url() + "\n");
  // The log outlives the server. One "serving" line proves that a server did start, so the missing
  // pid file means it was stopped and not that it never ran.
  EXPECT_EQ(count_of(file_text(log()), "serving"), 1u);
  EXPECT_FALSE(file_exists(pidfile()));
  ZoektLifecycle probe(index_dir_, data_dir_, options());
  EXPECT_EQ(probe.base_url_if_running(), std::nullopt);
}

TEST_F(ZoektLifecycleTest, PidFilesThatNameNoLiveServer) {
  CannedServer healthy;  // answers 200 on every path
  port_ = healthy.port();
  // wait() reaps the child, so its pid does not linger as a zombie that would still look like an
  // existing process.
  const int dead = [] {
    common::ChildProcess child = common::ChildProcess::spawn({"/bin/true"});
    child.wait();
    return child.pid();
  }();
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool running;
  };
  // A stand-in for a server of this folder on this port, as its arguments
  // name them; it answers nothing itself (the canned server does).
  common::ChildProcess ours =
      common::ChildProcess::spawn({"/bin/sh", "-c", "sleep 30", "sh", "-index", index_dir_.string(),
                                   "-listen", "127.0.0.1:" + std::to_string(port_)});
  const std::string our_pid = std::to_string(ours.pid());
  // A live process that serves another folder or another port (a pid reused
  // after a crash) is no server of this data directory.
  common::ChildProcess other_folder =
      common::ChildProcess::spawn({"/bin/sh", "-c", "sleep 30", "sh", "-index", index_dir_.string() + "2",
                                   "-listen", "127.0.0.1:" + std::to_string(port_)});
  // Both near misses contain most of the right text. The other folder is the wanted path with "2"
  // appended, and the other port has a "1" in front, so 6070 becomes 16070. Matching by prefix or
  // by suffix would accept one of them.
  common::ChildProcess other_port =
      common::ChildProcess::spawn({"/bin/sh", "-c", "sleep 30", "sh", "-index", index_dir_.string(),
                                   "-listen", "127.0.0.1:1" + std::to_string(port_)});
  // Content is accepted when it is one positive number, optionally with a plus sign or surrounding
  // blanks. "-<pid>" matters because kill() takes a negative number for a process group, and
  // 99999999999 does not fit a 32-bit int, whose maximum is 2147483647.
  const Case cases[] = {
      {std::to_string(dead), false},
      {"0", false},
      {"-1", false},
      {"-" + our_pid, false},
      {"garbage", false},
      {"", false},
      {"99999999999", false},
      {"12 34", false},
      {"\xff\xfe", false},
      {self, false},
      {std::to_string(other_folder.pid()), false},
      {std::to_string(other_port.pid()), false},
      {our_pid, true},
      {" " + our_pid + "\n", true},
      {"+" + our_pid, true},
  };
  fs::create_directories(data_dir_);
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    test_support::write_file(pidfile(), c.content);
    // The server's count runs on over all rounds, so each round compares against its own starting
    // value.
    const int before = healthy.requests();
    EXPECT_EQ(lifecycle.base_url_if_running(), c.running ? std::optional(url()) : std::nullopt);
    // No server of ours recorded, no health request.
    EXPECT_EQ(healthy.requests() - before, c.running ? 1 : 0);
  }
  // The pid file still holds the last case, which was accepted above. The health answer is the one
  // thing that changed, so it alone makes the result nullopt.
  healthy.answer(500, "shards not loaded");
  EXPECT_EQ(lifecycle.base_url_if_running(), std::nullopt);
  // The processes are ended and reaped here because two of them carry this test's folder in their
  // arguments and would otherwise count as leftovers in TearDown.
  for (common::ChildProcess* child : {&ours, &other_folder, &other_port}) {
    child->send_signal(SIGKILL);
    child->wait();
  }
  fs::remove(pidfile());
  EXPECT_EQ(lifecycle.base_url_if_running(), std::nullopt);
  // A directory in place of the file makes reading fail for a reason other than absence. That is
  // raised as an error, while a missing file just means no server.
  fs::create_directories(pidfile());
  EXPECT_THROW(lifecycle.base_url_if_running(), common::OSError);
}

TEST_F(ZoektLifecycleTest, StalePidFileIsReplacedOnlyOnceTheNewChildIsHealthy) {
  fs::create_directories(data_dir_);
  const std::string self = std::to_string(::getpid());
  // The test process is alive but is no server, so a check for a live pid alone would wrongly
  // trust this file.
  test_support::write_file(pidfile(), self);
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
  EXPECT_EQ(lifecycle.ensure_running(), url());
  EXPECT_EQ(file_text(pidfile()), std::to_string(*detail::own_pid(lifecycle)));
}

TEST_F(ZoektLifecycleTest, ServerOfAnotherFolderOnThePortIsNeverUsed) {
  const fs::path other_index = root_ / "other-index";
  fs::create_directories(other_index);
  // This server is healthy and holds the wanted port, so a health request alone could not tell it
  // from the right one. The index folder in its arguments is what differs.
  zoekt_test::Server foreign(other_index);
  port_ = foreign.port();
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
  const std::string message =
      raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError");
  EXPECT_THAT(message, StartsWith("port " + std::to_string(port_) + " is held by another program (pid " +
                                  std::to_string(foreign.process().pid()) + ": "));
  EXPECT_THAT(message, HasSubstr("not by a zoekt-webserver of " + index_dir_.string() + ";"));
  // After the refusal the instance owns no child and has written no pid file, so nothing is left
  // to be stopped or adopted later.
  EXPECT_EQ(detail::own_pid(lifecycle), std::nullopt);
  EXPECT_FALSE(file_exists(pidfile()));
  EXPECT_EQ(lifecycle.base_url_if_running(), std::nullopt);
}

// A server of this folder that holds the port while no pid file names it
// (its starter was killed before recording it) is adopted, not fought.
TEST_F(ZoektLifecycleTest, UnrecordedServerOfThisFolderIsAdopted) {
  zoekt_test::Server unrecorded(index_dir_);
  port_ = unrecorded.port();
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
  EXPECT_EQ(lifecycle.ensure_running(), url());
  EXPECT_EQ(detail::own_pid(lifecycle), std::nullopt);
  // Adopting records the holder's pid, so later searchers find the server through the file.
  // Ownership is not taken over, and stop() leaves the server alive.
  EXPECT_EQ(file_text(pidfile()), std::to_string(unrecorded.process().pid()));
  lifecycle.stop();
  EXPECT_TRUE(detail::pid_alive(unrecorded.process().pid()));
}

TEST_F(ZoektLifecycleTest, AdoptsTheSiblingThatWonThePort) {
  // Despite the variable's name this server serves the fixture's own index folder, which is what
  // makes it fit to adopt.
  zoekt_test::Server foreign(index_dir_);
  port_ = foreign.port();
  fs::create_directories(data_dir_);
  // The script prints this with "printf %s", which adds no newline, so the file can be compared
  // with the bare number at the end.
  const std::string sibling = std::to_string(foreign.process().pid());
  // A child that loses the port while the winner records itself.
  ZoektLifecycle lifecycle(
      index_dir_, data_dir_,
      options({"/bin/sh", "-c", "printf %s " + sibling + " > '" + pidfile().string() + "'; exit 1", "sh"}));
  EXPECT_EQ(lifecycle.ensure_running(), url());
  EXPECT_EQ(detail::own_pid(lifecycle), std::nullopt);
  lifecycle.stop();
  // stop() removes neither the file nor the process, since both belong to the sibling and not to a
  // child of this instance.
  EXPECT_EQ(file_text(pidfile()), sibling);
  EXPECT_TRUE(detail::pid_alive(foreign.process().pid()));
}

// Processes that search at the same moment on a cold data directory: one
// child wins the port, the others' children exit, and every process gets the
// one server.
TEST_F(ZoektLifecycleTest, SimultaneousColdStartsShareOneServer) {
  // Sized before the threads start, so the elements never move while each thread writes to its own
  // one.
  std::vector<common::RunResult> runs(4);
  std::vector<std::thread> threads;
  for (auto& run : runs) {
    // Holding for 3 s keeps the process that owns the server alive while the others look for it.
    // Without that its exit hook could stop the server first, and a slower process would start a
    // second one.
    threads.emplace_back([&] { run = helper(data_dir_, {{"HOLD_SECONDS", "3"}}); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& run : runs) {
    EXPECT_EQ(run.returncode, 0) << run.stdout_data;
    EXPECT_EQ(run.stdout_data, url() + "\n");
  }
  EXPECT_EQ(count_of(file_text(log()), "serving"), 1u);
}

// A starter killed outright (SIGKILL) before its child was healthy leaves no
// child behind, and the next searcher starts a server as on a cold start.
TEST_F(ZoektLifecycleTest, StarterKilledMidStartLeavesNoServerBehind) {
  // The shell reports "starting", sleeps for 1 s and then replaces itself with the server: "$0" is
  // the server's path and "$@" the arguments the lifecycle appends. The sleep is the window in
  // which the starter is killed.
  common::ChildProcess starter =
      common::ChildProcess::spawn({test_support::test_program("search_lifecycle_helper").string(),
                                   index_dir_.string(), data_dir_.string(), std::to_string(port_), "/bin/sh",
                                   "-c", "echo starting >&2; sleep 1; exec \"$0\" \"$@\"", server_bin()});
  // Waits up to 5 s (500 rounds of 10 ms) for the child's line in the log, so the kill comes after
  // the child exists but before it can be healthy.
  for (int i = 0; i < 500 && file_text(log()).find("starting") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(starter.send_signal(SIGKILL));
  starter.wait();
  std::vector<int> left = pids_mentioning(root_.path().string());
  // The child ends shortly after its starter and not at the same instant, so it gets up to 3 s to
  // disappear.
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = pids_mentioning(root_.path().string());
  }
  EXPECT_TRUE(left.empty()) << "the killed starter's child runs on";
  EXPECT_FALSE(file_exists(pidfile()));
  // The same port and data directory are used again, so this would fail if the killed start had
  // left the port held.
  const common::RunResult fresh = helper(data_dir_);
  EXPECT_EQ(fresh.returncode, 0) << fresh.stdout_data;
  EXPECT_EQ(fresh.stdout_data, url() + "\n");
}

// Two data directories on one port (set by hand): the second one's pid file
// names a live process that is no server (a pid reused after a crash). The
// second never answers with the first one's server.
TEST_F(ZoektLifecycleTest, TwoDataDirectoriesWithAStalePidFile) {
  ZoektLifecycle first(index_dir_, data_dir_, options());
  ASSERT_EQ(first.ensure_running(), url());
  const fs::path other_index = root_ / "other-index";
  const fs::path other_data = root_ / "other-data";
  fs::create_directories(other_index);
  common::ChildProcess unrelated = common::ChildProcess::spawn({"/bin/sleep", "30"});
  // The recorded pid belongs to a live "sleep", so the file has to be rejected by what the process
  // is and not by whether it exists.
  test_support::write_file(other_data / "zoekt-webserver.pid", std::to_string(unrelated.pid()));
  ZoektLifecycle second(other_index, other_data, options());
  EXPECT_EQ(second.base_url_if_running(), std::nullopt);
  EXPECT_THAT(
      raised_message<ZoektUnavailableError>([&] { second.ensure_running(); }, "ZoektUnavailableError"),
      StartsWith("port " + std::to_string(port_) + " is held by another program (pid " +
                 std::to_string(*detail::own_pid(first)) + ": "));
  // A failed start leaves the old pid file as it was; it is replaced once there is a healthy
  // server to record.
  EXPECT_EQ(file_text(other_data / "zoekt-webserver.pid"), std::to_string(unrelated.pid()));
  // Its arguments do not name the temporary folder, so TearDown would not find this process.
  unrelated.send_signal(SIGKILL);
  unrelated.wait();
}

TEST_F(ZoektLifecycleTest, ChildThatExitsAtOnce) {
  struct Case {
    const char* label;
    std::vector<std::string> binary;
    std::string log_before;
    std::string message_end;
  };
  // Longer than the 2000 characters that the message quotes. The child adds the byte 0xff and "z",
  // so the tail is 1998 times "b", one replacement character for the invalid byte, and "z".
  const std::string long_log = std::string(1000, 'a') + std::string(2000, 'b');
  std::string wide;
  // Each of these characters takes two bytes in UTF-8. With the "x" in front they start at odd
  // offsets and the whole log is 10002 bytes, so an even offset from 2 to 10000 falls inside a
  // character.
  for (int i = 0; i < 5000; ++i) wide += "\u00e9";
  // An exit by signal is reported as the negated signal number, so SIGKILL gives code -9.
  const Case cases[] = {
      {"empty log ends the message", {"/bin/false"}, "", " exited immediately with code 1"},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$", "sh"}, "", " exited immediately with code -9"},
      {"tail of a long log",
       {"/bin/sh", "-c", "printf '\\377z' >&2; exit 3", "sh"},
       long_log,
       " exited immediately with code 3"},
      {"tail counted in characters",
       {"/bin/sh", "-c", "exit 4", "sh"},
       "x" + wide + "!",
       " exited immediately with code 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without the log and pid file of the one before. The last case's folder
    // stays, and the check after the loop reads its log.
    fs::remove_all(data_dir_);
    if (!c.log_before.empty()) test_support::write_file(log(), c.log_before);
    ZoektLifecycle lifecycle(index_dir_, data_dir_, options(c.binary));
    const std::string message =
        raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError");
    std::string expected = common::join(c.binary, " ") + c.message_end + " (port " + std::to_string(port_) +
                           "; log: " + log().string() + ")";
    const std::string log_text = common::decode_utf8_replace(file_text(log()));
    if (!log_text.empty()) {
      // The negative start counts from the end and the large end bound lies past the text, so this
      // takes the last STDERR_TAIL_CHARS characters, or the whole text if it is shorter. With an
      // empty log the heading is left out too.
      expected +=
          "\nzoekt-webserver stderr tail:\n" +
          common::slice_code_points(log_text, -static_cast<long long>(detail::STDERR_TAIL_CHARS), 3000000);
    }
    EXPECT_EQ(message, expected);
    EXPECT_FALSE(file_exists(pidfile()));
  }
  // Only the end of a long log is read, from inside a character.
  EXPECT_EQ(detail::stderr_tail(log()), common::slice_code_points(wide, 0, 1999) + "!");
}

TEST_F(ZoektLifecycleTest, NeverHealthyChildIsWaitedForAgainNotDoubledAndStopped) {
  const std::vector<std::string> binary = {"/bin/sh", "-c", "echo up >&2; while :; do sleep 0.05; done",
                                           "sh"};
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options(binary, 0.3));
  const std::string expected = common::join(binary, " ") + " did not become healthy within 0.3s";
  EXPECT_EQ(
      raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError"),
      expected);
  // The time-out ends the call but not the child, which stays owned by the instance so that a
  // later call can go on waiting for it. No pid file is written before it is healthy.
  const std::optional<int> pid = detail::own_pid(lifecycle);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(detail::pid_alive(*pid));
  EXPECT_FALSE(file_exists(pidfile()));
  EXPECT_EQ(
      raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError"),
      expected);
  // The same pid after a second time-out shows that the call waited for the existing child and did
  // not start another beside it.
  EXPECT_EQ(detail::own_pid(lifecycle), pid);
  // The one child says "up" once, however slowly it starts.
  for (int i = 0; i < 1000 && file_text(log()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_of(file_text(log()), "up\n"), 1u);
  // A pid file that names another server is not ours to remove.
  const std::string self = std::to_string(::getpid());
  test_support::write_file(pidfile(), self);
  lifecycle.stop();
  EXPECT_FALSE(detail::pid_alive(*pid));
  EXPECT_EQ(file_text(pidfile()), self);
}

TEST_F(ZoektLifecycleTest, StopKillsAChildThatIgnoresSigterm) {
  ZoektLifecycle lifecycle(
      index_dir_, data_dir_,
      options({"/bin/sh", "-c", "trap '' TERM; echo ready >&2; while :; do sleep 0.05; done", "sh"}, 0.0));
  EXPECT_THAT(
      raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError"),
      EndsWith(" did not become healthy within 0.0s"));
  const std::optional<int> pid = detail::own_pid(lifecycle);
  ASSERT_TRUE(pid);
  // Written by hand because the lifecycle records a child only when it is healthy. It lets the
  // test see that stop() removes a file naming its own child, even one that had to be killed.
  test_support::write_file(pidfile(), std::to_string(*pid));
  // SIGTERM is ignored from the moment the child says so.
  while (file_text(log()).find("ready") == std::string::npos) {
    // The script sets its trap before it prints "ready". Stopping earlier could end the shell by
    // the default action of SIGTERM, and the forced kill would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto started = std::chrono::steady_clock::now();
  lifecycle.stop();
  // stop() gives the child about 5 s after SIGTERM before it kills it. The bound sits slightly
  // lower to allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_FALSE(detail::pid_alive(*pid));
  EXPECT_FALSE(file_exists(pidfile()));
}

TEST_F(ZoektLifecycleTest, DestroyingTheInstanceStopsItsChild) {
  // Declared outside the block so that the pid can still be checked after the destructor has run.
  std::optional<int> pid;
  {
    ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
    lifecycle.ensure_running();
    pid = detail::own_pid(lifecycle);
  }
  ASSERT_TRUE(pid);
  EXPECT_FALSE(detail::pid_alive(*pid));
  EXPECT_FALSE(file_exists(pidfile()));
}

TEST_F(ZoektLifecycleTest, ConcurrentCallsStartOneChild) {
  ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
  std::vector<std::string> urls(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes to
    // its own element, so the vector needs no lock.
    threads.emplace_back([&, i] { urls[i] = lifecycle.ensure_running(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& u : urls) EXPECT_EQ(u, url());
  EXPECT_EQ(count_of(file_text(log()), "serving"), 1u);
}

TEST_F(ZoektLifecycleTest, PortsOutsideTheRangeAreRefused) {
  // Zero and 65536 are the nearest values on either side of the valid range.
  for (std::int64_t port : {0LL, -1LL, 65536LL}) {
    SCOPED_TRACE(port);
    port_ = static_cast<int>(port);
    ZoektLifecycle lifecycle(index_dir_, data_dir_, options());
    // The constructor accepts such a port and base_url() shows it unchanged; the refusal comes
    // from ensure_running().
    EXPECT_EQ(lifecycle.base_url(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(
        raised_message<ZoektUnavailableError>([&] { lifecycle.ensure_running(); }, "ZoektUnavailableError"),
        "zoekt-webserver port " + std::to_string(port) + " is outside 1-65535");
    EXPECT_EQ(lifecycle.base_url_if_running(), std::nullopt);
    // No log means the port was refused before a child was started, since starting one creates
    // this file.
    EXPECT_FALSE(file_exists(log()));
  }
}

TEST(ZoektLifecycleSettings, PortFromTheEnvironment) {
  struct Case {
    const char* value;
    std::int64_t port;
  };
  // Blanks around the number and a plus sign are accepted. Text that is no whole number, or that
  // overflows 64 bits, falls back to 6070. 70000 and -3 pass through unchanged, as the range is
  // checked later by ensure_running().
  const Case cases[] = {
      {nullptr, 6070},  {"", 6070},      {"abc", 6070},    {"1.5", 6070}, {" 7000 ", 7000},
      {"7000\n", 7000}, {"+7001", 7001}, {"70000", 70000}, {"-3", -3},    {"99999999999999999999", 6070}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv env("TREVIK_ZOEKT_PORT", c.value);
    EXPECT_EQ(default_port(), c.port);
    // Without a port in the environment, each data directory has its own.
    const std::int64_t expected = c.port == DEFAULT_ZOEKT_PORT ? data_dir_port("/nonexistent/data") : c.port;
    ZoektLifecycle lifecycle("/nonexistent/index", "/nonexistent/data");
    EXPECT_EQ(lifecycle.base_url(), "http://127.0.0.1:" + std::to_string(expected));
  }
  ScopedEnv env("TREVIK_ZOEKT_PORT", "7000");
  // A port given in the options wins over the environment, and 0 counts as given and not as
  // "unset".
  EXPECT_EQ(ZoektLifecycle("/i", "/d", {.port = 0}).base_url(), "http://127.0.0.1:0");
}

TEST(ZoektLifecycleSettings, PortPerDataDirectory) {
  // The variable has to be unset, because a port in the environment would take precedence over the
  // one derived from the directory.
  ScopedEnv env("TREVIK_ZOEKT_PORT", nullptr);
  const std::int64_t a = data_dir_port("/home/u/.trevik");
  EXPECT_GE(a, DEFAULT_ZOEKT_PORT);
  EXPECT_LT(a, DEFAULT_ZOEKT_PORT + DATA_DIR_PORTS);
  // The range is finite, so two directories can share a port. This checks one pair that gets
  // different ports.
  EXPECT_NE(a, data_dir_port("/home/v/.trevik"));
  // One folder, however it is spelled, has one port.
  EXPECT_EQ(a, data_dir_port("/home/u/../u/.trevik/"));
  EXPECT_EQ(default_port("/home/u/.trevik"), a);
}

TEST_F(ZoektLifecycleTest, ExecutableFromTheEnvironmentOrPath) {
  {
    // The whole value is one path, blanks included.
    ScopedEnv bin("TREVIK_ZOEKT_BIN", "/no such/zoekt-webserver --flag");
    ZoektLifecycle lifecycle(index_dir_, data_dir_, {.port = port_});
    // A program that cannot be started raises ProcessStartError, not the ZoektUnavailableError of
    // a child that started and failed. Splitting the value at the blank would try to run "/no"
    // instead.
    EXPECT_THROW(lifecycle.ensure_running(), common::ProcessStartError);
    EXPECT_EQ(detail::own_pid(lifecycle), std::nullopt);
  }
  ScopedEnv bin("TREVIK_ZOEKT_BIN", nullptr);
  ScopedEnv path("PATH", test_support::bin_dir().c_str());
  ZoektLifecycle lifecycle(index_dir_, data_dir_, {.port = port_});
  EXPECT_EQ(lifecycle.ensure_running(), url());
  const std::string cmdline = file_text("/proc/" + std::to_string(*detail::own_pid(lifecycle)) + "/cmdline");
  // The first argument is the bare name and not a full path, which shows that the program was
  // found through PATH.
  EXPECT_THAT(cmdline, StartsWith(std::string("zoekt-webserver") + '\0' + "-index"));
}

}  // namespace
}  // namespace trevik::search
