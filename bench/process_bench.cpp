// Starting a child from a large process, as an index run starts git and the
// zoekt programs while its heap holds hundreds of MiB: p50 and p95 wall time
// per start of /bin/true through common::run_process, next to a plain
// fork() + execve() in the same interleaved loop, with 0, 256 and 1024 MiB
// resident (aim: run_process costs the same at every size). Each size runs
// twice: with the process idle but for the starts, and with a thread writing
// over the heap meanwhile, as the run's workers do (after a fork every page
// it writes is copied until the child has exec'd). The CPU column is this
// process's user + system time per start, the writer's included.
// Run: build with -DTREVIK_BENCH=ON, then build-*/bench/process_bench [--runs N] [MiB...].
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace {

using namespace trevik;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void start_with_run_process() {
  if (common::run_process({"/bin/true"}).returncode != 0) throw std::runtime_error("/bin/true failed");
}

// What starting a child costs when the address space is copied.
void start_with_fork() {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("/bin/true failed");
}

struct Timings {
  std::vector<double> wall_ms;
  double cpu_ms = 0;
};

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void bench_size(std::size_t mib, bool busy, int runs) {
  const std::size_t bytes = mib << 20;
  std::unique_ptr<char[]> heap(new char[bytes + 1]);
  std::memset(heap.get(), 1, bytes + 1);  // resident
  std::atomic<bool> stop{false};
  std::thread writer;
  if (busy && bytes > 0) {
    writer = std::thread([&] {
      for (std::size_t at = 0; !stop.load(std::memory_order_relaxed); at = (at + 4096) % bytes) ++heap[at];
    });
  }
  Timings with_run_process, with_fork;
  for (int round = 0; round < runs; ++round) {
    for (int which = 0; which < 2; ++which) {
      Timings& into = which == 0 ? with_run_process : with_fork;
      const double cpu = process_cpu_ms();
      const auto start = Clock::now();
      which == 0 ? start_with_run_process() : start_with_fork();
      into.wall_ms.push_back(ms_since(start));
      into.cpu_ms += process_cpu_ms() - cpu;
    }
  }
  stop = true;
  if (writer.joinable()) writer.join();
  for (int which = 0; which < 2; ++which) {
    const Timings& t = which == 0 ? with_run_process : with_fork;
    std::printf("%5zu MiB %-5s %-12s p50 %7.3f ms  p95 %7.3f ms  cpu %7.3f ms/start\n", mib,
                busy ? "busy" : "idle", which == 0 ? "run_process" : "fork+exec", percentile(t.wall_ms, 50),
                percentile(t.wall_ms, 95), t.cpu_ms / runs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {0, 256, 1024};
  try {
    for (const std::size_t mib : sizes) {
      bench_size(mib, false, runs);
      if (mib > 0) bench_size(mib, true, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
