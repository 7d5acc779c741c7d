// A real second process that takes a slug's build lock (the lock_holder
// program beside this file) and keeps it until it is killed. Link the
// test_lock_holder library to use it.
#pragma once

#include <filesystem>
#include <string>

#include "common/process.hpp"

namespace trevik::test_support {

class LockHolder {
 public:
  // Starts the holder and waits (up to 10 s) for its first line: "locked"
  // once it holds the lock, else the message of its failure.
  LockHolder(const std::filesystem::path& root, const std::string& slug);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  const std::string& first_line() const { return first_line_; }
  int pid() const { return child_.pid(); }
  // Kills the holder and reaps it; returns its exit status.
  int kill();
  // Waits for the holder to exit by itself; returns its exit status.
  int wait();

 private:
  common::ChildProcess child_;
  std::string first_line_;
};

}  // namespace trevik::test_support
