/*
 * Starts trevik for the tests in three ways: to completion with its output captured, alongside the
 * test with stdout and stderr on pipes, or on a pseudo-terminal that a test can type into. All
 * three take the child's variables from CliHome::environment, so a run works on the home it is
 * given. The terminal run forks by hand, waits for the prompt, types the answer, reads until the
 * terminal closes and then collects the exit status. Reads here poll against a fixed deadline, so
 * a silent child ends them.
 */
#include "cli_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "fake_programs.hpp"
#include "support/paths.hpp"
#include "support/pipe.hpp"

namespace trevik::cli::testing {

using tamberlo::testing::original_path;

std::string trevik_program() { return (test_support::bin_dir() / "trevik").string(); }
std::string trevik_without_semantic() {
  return test_support::test_program("trevik_without_semantic").string();
}

std::map<std::string, std::optional<std::string>> CliHome::environment(
    const std::map<std::string, std::optional<std::string>>& env) const {
  auto result = test_support::isolated_git_env();
  result["PATH"] = test_support::bin_dir().string() + ":" + original_path();
  result["TREVIK_HOME"] = path().string();
  // An empty optional means the variable is absent from the child, not set to an empty string. The
  // caller's entries come afterwards, so a test can still set it or replace PATH as a whole.
  result["TREVIK_FALLBACK_SEARCH_ONLY"] = std::nullopt;
  for (const auto& [name, value] : env) result[name] = value;
  return result;
}

CliResult CliHome::run(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) const {
  return run_program(trevik_program(), args, env);
}

CliResult CliHome::run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  common::RunOptions options;
  options.env = environment(env);
  options.timeout = std::chrono::seconds(120);
  const common::RunResult result = common::run_process(argv, options);
  return {result.returncode, result.stdout_data, result.stderr_data};
}

RunningCli::RunningCli(const CliHome& home, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
  test_support::Pipe out = test_support::make_pipe();
  test_support::Pipe err = test_support::make_pipe();
  std::vector<std::string> argv{trevik_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = common::ChildProcess::spawn(
      argv,
      {.env = home.environment(env), .stdout_fd = out.write_end.get(), .stderr_fd = err.write_end.get()});
  // Only the read ends move into the object. The write ends stay in the local pipes and go with
  // them when the constructor returns; a write end left open here would keep the readers from ever
  // seeing the end of the stream.
  out_ = std::move(out.read_end);
  err_ = std::move(err.read_end);
}

RunningCli::~RunningCli() {
  if (child_.send_signal(SIGKILL)) child_.wait();
}

namespace {

// The next line of `fd` within `timeout`; none when it does not come in
// time or the stream ends first.
std::optional<std::string> line_or_none(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so bytes that trickle in do not extend the timeout. Once it has
  // passed, poll gets 0 and still accepts bytes already waiting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    // Reading one byte at a time leaves everything after the newline in the pipe for the next
    // call, as no buffer is kept between calls.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Everything readable from `fd` until `done` holds or the stream ends,
// within `timeout`.
void read_until(int fd, std::string& into, std::chrono::milliseconds timeout,
                const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(into)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;  // EIO once the terminal's last user is gone
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

}  // namespace

std::optional<std::string> RunningCli::out_line(std::chrono::milliseconds timeout) {
  return line_or_none(out_.get(), timeout);
}

std::optional<std::string> RunningCli::err_line(std::chrono::milliseconds timeout) {
  return line_or_none(err_.get(), timeout);
}

CliResult run_on_terminal(const CliHome& home, const std::string& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::optional<std::string>& prompt, const std::string& answer,
                          bool stderr_on_terminal) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  common::Fd master_fd(master);
  common::Fd slave_fd(slave);
  termios mode{};
  ::tcgetattr(slave, &mode);
  // With echo on, the typed answer would come back on the master side and mix into the text the
  // tests compare.
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave, TCSANOW, &mode);
  test_support::Pipe err = test_support::make_pipe();

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The split is at the first '=', so A=b=c gives the name A and the value b=c.
    merged[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  }
  for (const auto& [name, value] : home.environment(env)) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int err_write = err.write_end.get();

  // The child needs setsid first: only a session leader without a controlling terminal can take
  // the slave as its own, and that is what turns a typed \x03 into an interrupt. execve does no
  // PATH search, so `program` must be a path; if it fails, the child ends with 127.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(stderr_on_terminal ? slave : err_write, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must let go of its slave and pipe write end, or the reads below would wait for
  // their timeout instead of ending when the child exits.
  slave_fd.reset();
  err.write_end.reset();

  std::string shown;
  if (prompt) {
    read_until(master, shown, std::chrono::seconds(120),
               [&](const std::string& text) { return text.find(*prompt) != std::string::npos; });
    EXPECT_NE(shown.find(*prompt), std::string::npos) << "no prompt; the terminal showed: " << shown;
    if (!answer.empty()) {
      [[maybe_unused]] const ssize_t n = ::write(master, answer.data(), answer.size());
    }
  }
  read_until(master, shown, std::chrono::seconds(120), [](const std::string&) { return false; });
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) ::usleep(10000);
  // Once the loop has reaped the child, signal 0 finds no such process and the block is skipped.
  // The second waitpid catches a child that exited just after the loop gave up.
  if (::kill(pid, 0) == 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
    ADD_FAILURE() << "trevik still runs; the terminal showed: " << shown;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string err_text;
  read_until(err.read_end.get(), err_text, std::chrono::seconds(10),
             [](const std::string&) { return false; });
  // An exit with 3 gives 3, while death by signal 9 gives -9, so the two cannot be confused.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return {code, without_cr(shown), err_text};
}

}  // namespace trevik::cli::testing
