/*
 * Starts real child processes and checks what comes back: output, exit codes, start errors,
 * time-outs, signals, descriptors and environment. Many tests send a small shell script through
 * the fixture's sh() to run_process, which collects the output and waits for the end. Others use
 * ChildProcess::spawn, where the test supplies the descriptors and polls, signals and waits for
 * the child itself. Several read /proc to see a child's state as the kernel reports it, so they
 * need Linux.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::common {
namespace {

namespace fs = std::filesystem;

RunOptions with_stdin(std::string data) {
  RunOptions options;
  options.stdin_data = std::move(data);
  return options;
}

RunOptions in_dir(const fs::path& dir) {
  RunOptions options;
  options.cwd = dir;
  return options;
}

// Gives each test its own temporary directory and a shortcut for running a shell script.
class ProcessTest : public ::testing::Test {
 protected:
  RunResult sh(const std::string& script, RunOptions options = {}) {
    return run_process({"sh", "-c", script}, options);
  }
  test_support::TempDir temp_{"trevik-process-"};
  // Must stay declared after temp_: members are initialised in declaration order, and this one
  // reads temp_.
  const fs::path dir_ = temp_.path();
};

// Both outputs are larger than a default Linux pipe buffer (64 KiB), so the child can finish only
// if the runner keeps emptying both pipes.
TEST_F(ProcessTest, CapturesLargeOutputOnBothStreamsWithoutDeadlock) {
  // stderr is filled first: a reader that drained stdout to the end first would hang.
  const auto r =
      sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 500000 /dev/zero | tr '\\0' o; exit 3");
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.stdout_data, std::string(500000, 'o'));
  EXPECT_EQ(r.stderr_data, std::string(300000, 'e'));
  EXPECT_FALSE(r.timed_out);
}

TEST_F(ProcessTest, FeedsLargeStdinWhileReading) {
  // cat writes back while it is still being fed. A runner that wrote all 200000 bytes before
  // reading any would block on a full pipe while cat blocked on the other.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
  const auto r = run_process({"cat"}, with_stdin(input));
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_data, input);
  // A child that never reads its stdin does not make the write fail.
  const auto ignored = run_process({"true"}, with_stdin(std::string(1 << 20, 'x')));
  EXPECT_EQ(ignored.returncode, 0);
  // Without stdin data the child reads an empty /dev/null.
  EXPECT_EQ(run_process({"cat"}).stdout_data, "");
}

TEST_F(ProcessTest, WorkingDirectoryAndEnvironment) {
  EXPECT_EQ(run_process({"pwd"}, in_dir(dir_)).stdout_data, dir_.string() + "\n");

  const test_support::ScopedEnv inherited("TREVIK_TEST_INHERITED", "kept");
  RunOptions options;
  // A string sets the variable for the child, while nullopt removes an inherited one. The shell's
  // ${NAME-unset} prints "unset" only if the variable is absent, so an empty value would not pass
  // for a removed one.
  options.env = {{"TREVIK_TEST_SET", "v=1 2"}, {"TREVIK_TEST_INHERITED", std::nullopt}};
  EXPECT_EQ(sh("echo \"$TREVIK_TEST_SET|${TREVIK_TEST_INHERITED-unset}\"", options).stdout_data,
            "v=1 2|unset\n");
  // The removal applied to that one child; this process still has the variable and passes it on.
  EXPECT_EQ(sh("echo \"${TREVIK_TEST_INHERITED-unset}\"").stdout_data, "kept\n");

  // Without inheritance the child gets exactly the listed variables, so env prints a single line.
  // The absolute path spares a lookup on a PATH the child does not have.
  RunOptions clean;
  clean.inherit_env = false;
  clean.env = {{"ONLY", "1"}};
  EXPECT_EQ(run_process({"/usr/bin/env"}, clean).stdout_data, "ONLY=1\n");
}

TEST_F(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
  const fs::path tool = dir_ / "trevik-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"fake $1\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  // The tool's directory is not on this process's PATH, so the bare name fails here and works
  // below once the child's own PATH includes it.
  EXPECT_THROW(run_process({"trevik-fake-tool"}), ProcessStartError);
  RunOptions options;
  options.env = {{"PATH", dir_.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_process({"trevik-fake-tool", "arg"}, options).stdout_data, "fake arg\n");
  // A name with a slash is run as a path, with no PATH lookup.
  EXPECT_EQ(run_process({tool.string(), "x"}).stdout_data, "fake x\n");
}

TEST_F(ProcessTest, StartFailuresCarryErrno) {
  struct StartCase {
    std::vector<std::string> argv;
    RunOptions options;
    int err;
    std::string message;
  };
  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "data";
  // The last case has a program that exists but a working directory that does not; the message
  // must then name the directory, not the program.
  const std::vector<StartCase> cases = {
      {{"trevik-no-such-program"},
       {},
       ENOENT,
       "[Errno 2] No such file or directory: 'trevik-no-such-program'"},
      {{(dir_ / "absent").string()},
       {},
       ENOENT,
       "[Errno 2] No such file or directory: '" + (dir_ / "absent").string() + "'"},
      {{plain.string()}, {}, EACCES, "[Errno 13] Permission denied: '" + plain.string() + "'"},
      {{"true"},
       in_dir(dir_ / "missing-dir"),
       ENOENT,
       "[Errno 2] No such file or directory: '" + (dir_ / "missing-dir").string() + "'"},
  };
  for (const auto& c : cases) {
    try {
      run_process(c.argv, c.options);
      // Reached only if the start did not throw, which is a failure for each of these cases.
      ADD_FAILURE() << "started " << c.argv[0];
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(e.errno_value(), c.err) << c.argv[0];
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An empty argument list has no program to start and is reported as the same error type.
  EXPECT_THROW(run_process({}), ProcessStartError);
}

TEST_F(ProcessTest, SignalDeathGivesNegativeSignalNumber) {
  // $$ is the shell's own pid, so the shell kills itself. Death by signal n is reported as -n,
  // here -15, which cannot be confused with an exit status, since those run from 0 to 255.
  EXPECT_EQ(sh("kill -TERM $$").returncode, -15);
  EXPECT_EQ(sh("kill -KILL $$").returncode, -9);
  EXPECT_EQ(sh("exit 0").returncode, 0);
  EXPECT_EQ(sh("exit 255").returncode, 255);
}

TEST_F(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  try {
    // The script prints the pid of the background sleep to stdout and a word to stderr, then waits
    // far past the 1500 ms limit. The error must still carry what was read before the kill.
    sh("sleep 60 & echo $!; echo partial >&2; wait", options);
    FAIL() << "no time-out";
  } catch (const ProcessTimeoutError& e) {
    EXPECT_TRUE(e.partial().timed_out);
    EXPECT_EQ(e.partial().returncode, -9);
    EXPECT_EQ(e.partial().stderr_data, "partial\n");
    // rfind limited to position 0 tests whether the message starts with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Command ['sh', '-c', ", 0), 0u) << e.what();
    // The grandchild (sleep) went down with the group: gone, or a zombie awaiting its reaper.
    const std::string pid = e.partial().stdout_data.substr(0, e.partial().stdout_data.find('\n'));
    ASSERT_FALSE(pid.empty());
    std::string state;
    for (int i = 0; i < 200; ++i) {  // the kernel finishes the kill asynchronously
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      // With no stat line to read, the process no longer exists.
      if (!std::getline(stat, line)) {
        state = "gone";
        break;
      }
      // The command name stands in parentheses and may itself contain ')' or spaces, so the search
      // starts from the last ')'. In "12 (sleep) Z 1" the state letter is two characters after it.
      state = line.substr(line.rfind(')') + 2, 1);
      if (state == "Z") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
  }
  // A child that finishes in time is unaffected by the time-out.
  EXPECT_EQ(sh("echo ok", options).stdout_data, "ok\n");
}

TEST_F(ProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  // dash lists its own descriptors; pipes of the runner must not leak into the child.
  const auto r = sh("ls /proc/$$/fd");
  EXPECT_EQ(r.stdout_data, "0\n1\n2\n") << r.stdout_data;
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // The process ignores SIGPIPE and SIGUSR2, handles SIGUSR1 and blocks
  // SIGTERM on this thread; the child reports its own signal state.
  struct sigaction ignore {
  }, handle{}, old_pipe{}, old_usr1{}, old_usr2{};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // /proc/self is cat itself, so no shell comes in between that could change the signal state
  // being reported.
  const auto r = run_process({"cat", "/proc/self/status"});
  // The mask and handlers are put back before the output is checked, so a failed check cannot
  // leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  std::map<std::string, unsigned long long> masks;
  std::istringstream lines(r.stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(':'));
    // The kernel prints these sets as hexadecimal masks after the colon.
    if (name == "SigBlk" || name == "SigIgn" || name == "SigCgt")
      masks[name] = std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  ASSERT_EQ(masks.size(), 3u) << r.stdout_data;
  // Signal n is bit n - 1: SIGTERM, 15, would be 1 << 14, or 0x4000.
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigCgt"], 0u);
  // SIGPIPE must be back at its default although this process ignores it. A handled signal such as
  // SIGUSR1 falls back to its default on exec, as the handler's code is gone.
  EXPECT_EQ(masks["SigIgn"] & (bit(SIGPIPE) | bit(SIGXFSZ) | bit(SIGUSR1)), 0u);
  // Ignored signals stay ignored across exec, and the runner does not reset this one.
  EXPECT_NE(masks["SigIgn"] & bit(SIGUSR2), 0u);
}

TEST_F(ProcessTest, SpawnedChildReadsAFileAsStdin) {
  const fs::path input = dir_ / "input", output = dir_ / "output";
  std::ofstream(input) << "skipped|read";
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // "skipped|" is 8 bytes. The child's stdin shares this file offset, so cat starts at "read".
  ASSERT_EQ(::lseek(in, 8, SEEK_SET), 8);  // from the descriptor's offset on
  // The child has its own copies of both descriptors, so the test can close its own right after
  // the spawn.
  ChildProcess child = ChildProcess::spawn({"cat"}, {.stdin_fd = in, .stdout_fd = out});
  ::close(in);
  ::close(out);
  EXPECT_EQ(child.wait(), 0);
  std::ostringstream got;
  got << std::ifstream(output).rdbuf();
  EXPECT_EQ(got.str(), "read");
}

TEST_F(ProcessTest, ConcurrentRunsFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        // Length and letter depend on thread and round, so data mixed up between runs shows as a
        // mismatch: thread 2 in round 3 sends 7003 times 'c'.
        const std::string payload = std::string(5000 + t * 1000 + i, static_cast<char>('a' + t));
        const auto r = run_process({"cat"}, with_stdin(payload));
        if (r.stdout_data != payload || r.returncode != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

TEST_F(ProcessTest, SpawnedChildRunsAlongsideAndIsSignalled) {
  const fs::path log = dir_ / "child.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.stderr_fd = fd;
  options.new_session = true;
  options.env = {{"WORD", "hello"}};
  // exec replaces the shell with sleep under the same pid, so the later SIGTERM reaches the sleep
  // directly and leaves no grandchild behind.
  ChildProcess child =
      ChildProcess::spawn({"sh", "-c", "echo \"$WORD\" >&2; echo out; exec sleep 60"}, options);
  ::close(fd);
  EXPECT_EQ(child.poll(), std::nullopt);
  // A wait that runs out returns nothing and leaves the child running, unlike the time-out of
  // run_process.
  EXPECT_EQ(child.wait(std::chrono::milliseconds(50)), std::nullopt);
  // The shell writes its line before it is signalled, however slowly it starts.
  std::string logged;
  for (int i = 0; i < 1000 && logged.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::getline(std::ifstream(log), logged);
  }
  EXPECT_EQ(logged, "hello");
  // A session of its own: the child leads it.
  std::string stat_line;
  std::getline(std::ifstream("/proc/" + std::to_string(child.pid()) + "/stat"), stat_line);
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  // After the command name come state, parent, process group and session; a session's id is the
  // pid of its leader.
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(child.pid()));

  EXPECT_TRUE(child.send_signal(SIGTERM));
  EXPECT_EQ(child.wait(), -SIGTERM);
  // The exit status is kept after the child is reaped, so asking again gives the same answer.
  EXPECT_EQ(child.poll(), -SIGTERM);
  EXPECT_FALSE(child.send_signal(SIGTERM));  // reaped: never signal a reused pid

  ChildProcess quick = ChildProcess::spawn({"sh", "-c", "exit 4"});
  EXPECT_EQ(quick.wait(), 4);
  EXPECT_THROW(ChildProcess::spawn({"trevik-no-such-program"}), ProcessStartError);
}

TEST_F(ProcessTest, ChildTempRootGivesEachChildAFolderUntilReleased) {
  const fs::path outer = dir_ / "outer", inner = dir_ / "inner";
  // Each call starts a new child and returns the TMPDIR it saw, so two calls can be compared as
  // two children.
  const auto child_tmpdir = [&] { return fs::path(sh("printf %s \"$TMPDIR\"").stdout_data); };
  ChildTempRoot outer_root(outer);
  EXPECT_EQ(child_tmpdir().parent_path(), outer);
  {
    // The newer root takes over from the outer one until it is released.
    ChildTempRoot inner_root(inner);
    const fs::path first = child_tmpdir();
    EXPECT_EQ(first.parent_path(), inner);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_NE(child_tmpdir(), first);  // a folder of its own each
    // Once released, the root can go: no later child makes it again.
    inner_root.release();
    fs::remove_all(inner);
    EXPECT_EQ(child_tmpdir().parent_path(), outer);
    EXPECT_FALSE(fs::exists(inner));
  }
  // Destroying a released root leaves the outer one in place.
  EXPECT_EQ(child_tmpdir().parent_path(), outer);
  // A caller's own TMPDIR wins over the root.
  RunOptions own;
  own.env["TMPDIR"] = dir_.string();
  EXPECT_EQ(sh("printf %s \"$TMPDIR\"", own).stdout_data, dir_.string());
}

TEST_F(ProcessTest, WhichFindsExecutablesOnPath) {
  const auto sh_path = which("sh");
  ASSERT_TRUE(sh_path);
  // The result is the full path of the program, and it is empty if nothing on PATH matches.
  EXPECT_TRUE(sh_path->is_absolute());
  EXPECT_FALSE(which("trevik-no-such-program"));
}

}  // namespace
}  // namespace trevik::common
