#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "support/paths.hpp"
#include "support/pipe.hpp"
#include "support/temp_repo.hpp"

namespace trevik::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

// Waits until `path` holds a complete line; its content without the LF.
std::string wait_for_line(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const std::string text = read_file(path);
      if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no line in " << path;
  return "";
}

// True once the process has ended: it no longer exists, or it is a zombie
// waiting for init to reap it (a killed orphan).
bool gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The program that runs a script and is interrupted while it waits.
std::string probe_path() { return test_support::test_program("common_interrupt_probe").string(); }

// The script leaves a grandchild in the child's process group and writes its
// pid, then waits: the interrupt must stop both.
constexpr const char* SLEEPER = "sleep 30 & echo $! > \"$MARK.tmp\"; mv \"$MARK.tmp\" \"$MARK\"; wait";

class InterruptTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_interrupt(); }
  test_support::TempDir temp_{"trevik-interrupt-"};
  const fs::path mark_ = temp_ / "mark";
};

TEST_F(InterruptTest, SignalDuringChildKillsItsProcessGroupAndThrowsInterrupted) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    clear_interrupt();
    fs::remove(mark_);
    install_interrupt_handlers();
    std::thread sender([&] {
      wait_for_line(mark_);
      ::kill(::getpid(), sig);
    });
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    try {
      run_process({"sh", "-c", SLEEPER}, {.env = {{"MARK", mark_.string()}}});
    } catch (const Interrupted& e) {
      interrupted = true;
      EXPECT_EQ(e.signal_number, sig);
    }
    sender.join();
    EXPECT_TRUE(interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(gone(std::stoi(read_file(mark_))));
  }
}

TEST_F(InterruptTest, PendingInterruptStopsBeforeStartingAndPassesStdExceptionHandlers) {
  install_interrupt_handlers();
  request_interrupt(SIGINT);
  EXPECT_TRUE(interrupt_requested());
  bool passed_std_handler = true;
  try {
    try {
      run_process({"sh", "-c", "touch \"$MARK\""}, {.env = {{"MARK", mark_.string()}}});
    } catch (const std::exception&) {
      passed_std_handler = false;
    }
  } catch (const Interrupted& e) {
    EXPECT_EQ(e.signal_number, SIGINT);
    EXPECT_EQ(e.exit_status(), 130);
  }
  EXPECT_TRUE(passed_std_handler);
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_THROW(check_interrupt(), Interrupted);
  clear_interrupt();
  EXPECT_NO_THROW(check_interrupt());
  EXPECT_EQ(run_process({"true"}).returncode, 0);
}

TEST_F(InterruptTest, ProgramInterruptedBySignalStopsItsChildAndExitsWithTheSignalStatus) {
  // A real program that installs the handlers, signalled from outside while
  // its child runs, as a terminal or a supervisor would.
  for (const auto& [sig, status] :
       {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}, std::pair{SIGQUIT, 131}}) {
    SCOPED_TRACE(sig);
    fs::remove(mark_);
    test_support::Pipe out = test_support::make_pipe();
    auto probe = ChildProcess::spawn({probe_path(), SLEEPER},
                                     {.env = {{"MARK", mark_.string()}}, .stdout_fd = out.write_end.get()});
    out.write_end.reset();
    const pid_t grandchild = std::stoi(wait_for_line(mark_));
    ASSERT_TRUE(probe.send_signal(sig));
    EXPECT_EQ(probe.wait(20s), status);
    EXPECT_EQ(test_support::read_line(out.read_end.get(), 5000ms), "interrupted " + std::to_string(sig));
    EXPECT_TRUE(gone(grandchild));
  }
}

TEST_F(InterruptTest, SignalIgnoredAtStartStaysIgnored) {
  // A background job of a script starts with SIGINT ignored: Ctrl-C meant for
  // the script's terminal must not stop it, while SIGTERM still does.
  test_support::Pipe out = test_support::make_pipe();
  auto probe =
      ChildProcess::spawn({"sh", "-c", "trap '' INT; exec \"$PROBE\" \"$SCRIPT\""},
                          {.env = {{"MARK", mark_.string()}, {"PROBE", probe_path()}, {"SCRIPT", SLEEPER}},
                           .stdout_fd = out.write_end.get()});
  out.write_end.reset();
  const pid_t grandchild = std::stoi(wait_for_line(mark_));
  ASSERT_TRUE(probe.send_signal(SIGINT));
  EXPECT_EQ(probe.wait(500ms), std::nullopt) << "SIGINT, ignored at start, stopped the program";
  ASSERT_TRUE(probe.send_signal(SIGTERM));
  EXPECT_EQ(probe.wait(20s), 143);
  EXPECT_EQ(test_support::read_line(out.read_end.get(), 5000ms), "interrupted " + std::to_string(SIGTERM));
  EXPECT_TRUE(gone(grandchild));
}

}  // namespace
}  // namespace trevik::common
