/*
 * Runs the lock_holder program as a child process with its output on a pipe, and kills and reaps
 * it on destruction.
 */
#include "support/lock_holder.hpp"

#include <signal.h>

#include <chrono>

#include "support/paths.hpp"
#include "support/pipe.hpp"

namespace trevik::test_support {

LockHolder::LockHolder(const std::filesystem::path& root, const std::string& slug) {
  Pipe out = make_pipe();
  child_ = common::ChildProcess::spawn({test_program("lock_holder").string(), root.string(), slug},
                                       {.stdout_fd = out.write_end.get()});
  // While this process held a write end, a child that died silently would give no end of stream,
  // and read_line would wait out its full time.
  out.write_end.reset();
  try {
    first_line_ = read_line(out.read_end.get(), std::chrono::seconds(10));
  } catch (...) {
    kill();  // the destructor does not run for a constructor that throws
    throw;
  }
}

LockHolder::~LockHolder() { kill(); }

int LockHolder::kill() {
  child_.send_signal(SIGKILL);
  return wait();
}

int LockHolder::wait() { return child_.wait().value_or(0); }

}  // namespace trevik::test_support
