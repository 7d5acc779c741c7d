// The zoekt stand-ins on real git checkouts: the shard build, cold and again
// over an unchanged shard, next to `git archive HEAD | wc -c`; then search
// latency against a running zoekt-webserver next to rg over the same files
// with the same semantics (zoekt's "case:auto" is rg's --smart-case; words
// side by side are an AND over files in zoekt, so rg narrows to the files
// holding every word before it counts), all in the same run; and uncapped
// answers (every matching line of every file) next to rg printing every
// matching line, by wall time and by CPU time (the server's and the
// client's against the shell's and rg's). A bare zoekt term is a regular
// expression matched over the whole file, where rg matches line by line:
// a plain string is asked of zoekt in quotes ("." would match any byte),
// and the regular expressions hold no class that matches a line feed
// ("\s" would let zoekt match "func" at one line's end and a name on the
// next), so that both count the same matches.
//
// rg runs through posix_spawn, which shares the bench's memory with the
// child until it execs: a fork would copy the page tables of the bench's
// large answers at every run of rg and have the next write to each of
// their pages fault, charging the bench's own fork to zoekt's client.
//
//   zoekt_bench [--search-only] [--runs N] [SOURCE...]
// --search-only builds the shard once, untimed, and times the searches
// alone; N is the number of paired runs of each uncapped query (7 when not
// given). A SOURCE that is the top of a git work tree is cloned at its HEAD; any
// other folder is copied and committed whole (see Checkout). The default is
// the Go standard library.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "common/text.hpp"
#include "support/raw_http.hpp"
#include "support/temp_repo.hpp"
#include "zoekt_fixture.hpp"

namespace fs = std::filesystem;
using trevik::bench::Clock;
using trevik::bench::seconds_since;

extern char** environ;

namespace {

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(seconds_since(start));
  }
  return median(std::move(times));
}

// rg over the checkout's tracked files as the shard holds them: ignore files
// and hidden files do not hide tracked files, .git is left out, and files
// over zoekt's 2 MiB limit are skipped.
const std::string RG = "rg --no-ignore --hidden --glob '!.git' --max-filesize 2097152 --no-messages";

struct Query {
  const char* name;
  std::string zoekt;
  // A shell command run in the checkout that prints one line per match.
  std::string rg;
};

// One run of a shell command: the lines it printed, and the CPU seconds
// (user + system) of the shell and what it waited for.
struct ShellRun {
  std::size_t lines = 0;
  double cpu = 0;
};

// Runs `command` with `sh -c` in `cwd`, counting its output's lines as they
// come (its output is not kept).
ShellRun run_shell(const std::string& command, const fs::path& cwd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start sh: " + std::string(std::strerror(failed)));
  }
  ShellRun run;
  static char buffer[1 << 16];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu = sec(usage.ru_utime) + sec(usage.ru_stime);
  return run;
}

// Sends `request`, which asks the server to close the connection after its
// answer, to the server on `port`, and reads the answer off the socket in
// pieces of up to 1 MiB into memory kept from run to run, dropping each, as
// rg's output is read off its pipe and dropped (run_shell). True when the
// answer is a 200 whose chunked body ends with its last chunk.
bool read_answer_dropping(int port, const std::string& request) {
  static std::vector<char> buffer(1 << 20);
  trevik::test_support::RawConnection connection(port);
  connection.send(request);
  std::string head;  // the answer's first bytes, up to its status
  char tail[5] = {};  // its last five bytes
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    if (head.size() < 12) head.append(buffer.data(), std::min<std::size_t>(got, 12 - head.size()));
    const std::size_t keep = std::min<std::size_t>(got, sizeof tail);
    std::memmove(tail, tail + keep, sizeof tail - keep);
    std::memcpy(tail + sizeof tail - keep, buffer.data() + got - keep, keep);
    total += got;
  }
  return total >= sizeof tail && head == "HTTP/1.1 200" && std::string_view(tail, sizeof tail) == "0\r\n\r\n";
}

// CPU seconds (user + system) process `pid` has used so far.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime
  // are the 12th and 13th of them, in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

template <class Build>
void bench_build(trevik::bench::Checkout& checkout, const fs::path& index, Build&& build) {
  std::size_t archive_bytes = 0;
  const double archive = median_seconds(3, [&] {
    archive_bytes = checkout.repo().run_git({"archive", "HEAD"}).stdout_data.size();
  });
  std::printf("%-30s %8.3f s  (%zu bytes)\n", "git archive HEAD | wc -c", archive, archive_bytes);

  std::string indexed;
  const double cold = median_seconds(3, [&] {
    fs::remove_all(index);
    fs::create_directories(index);
    indexed = build();
  });
  std::uintmax_t shard_bytes = 0;
  for (const auto& item : fs::directory_iterator(index)) shard_bytes += item.file_size();
  std::printf("%-30s %8.3f s  (%s; shard %ju bytes)  / git archive = %.2f\n", "zoekt-git-index cold", cold,
              indexed.c_str(), shard_bytes, cold / archive);
  const double unchanged = median_seconds(3, build);
  std::printf("%-30s %8.3f s  / git archive = %.2f  / cold = %.3f\n", "zoekt-git-index unchanged", unchanged,
              unchanged / archive, unchanged / cold);
}

void search_against_rg(trevik::bench::Checkout& checkout, const fs::path& index, int uncapped_runs) {
  trevik::zoekt_test::Server server(index);
  const std::vector<Query> queries = {
      {"literal", "NewDecoder", RG + " -o -S -F NewDecoder"},
      {"literal (common)", "\"context.Context\"", RG + " -o -S -F context.Context"},
      {"case-insensitive word", "case:no deadline", RG + " -o -i -F deadline"},
      {"regex", "func[[:blank:]]\\w+Context\\(", RG + " -o -S " + shell_quote("func[[:blank:]]\\w+Context\\(")},
      {"phrase (everywhere)", "\"return nil\"", RG + " -o -S -F " + shell_quote("return nil")},
      {"two words, AND over files", "return nil",
       RG + " -l0 -S -F return | xargs -0r " + RG + " -l0 -S -F nil | xargs -0r " + RG +
           " -o -S -F -e return -e nil"},
  };
  std::printf("\n%-26s %10s %10s %8s %10s %10s\n", "query", "zoekt ms", "rg ms", "ratio", "matches",
              "rg matches");
  for (const auto& query : queries) {
    long long matches = 0;
    auto search = [&] {
      // The system's client: a new connection per request.
      auto answer = server.search(query.zoekt);
      matches = answer.body["Result"]["Stats"]["MatchCount"].get<long long>();
    };
    search();  // warm the shard cache
    const double zoekt = median_seconds(15, search);
    std::size_t rg_matches = 0;
    auto grep = [&] { rg_matches = run_shell(query.rg, checkout.root()).lines; };
    grep();
    const double rg = median_seconds(7, grep);
    std::printf("%-26s %10.1f %10.1f %8.2f %10lld %10zu%s\n", query.name, zoekt * 1000, rg * 1000, zoekt / rg,
                matches, rg_matches,
                static_cast<long long>(rg_matches) == matches ? "" : "  (counts differ)");
  }

  // Uncapped answers: every matching line of every file, as raw bytes
  // received by the client, next to rg printing every matching line with
  // its number. One query of each shape; the two run in turn, so that both
  // see the same load, and each reports its median.
  const std::vector<Query> uncapped = {
      {"common word", "return", RG + " -n -S -F return"},
      {"rare identifier", "NewDecoder", RG + " -n -S -F NewDecoder"},
      {"regex", "func[[:blank:]]+\\w+", RG + " -n -S " + shell_quote("func[[:blank:]]+\\w+")},
      {"case-sensitive", "case:yes return", RG + " -n -s -F return"},
      {"file-filtered", "f:\\.go$ err", RG + " -n -S -F -g '*.go' err"},
  };
  std::printf("\n%-22s %9s %9s %6s %9s %9s %6s %8s %8s %6s\n", "uncapped query", "zoekt ms", "rg ms", "ratio",
              "zoekt cpu", "rg cpu", "ratio", "lines", "rg lines", "MB");
  const int server_pid = server.process().pid();
  for (const auto& query : uncapped) {
    const std::string body = nlohmann::json{{"Q", query.zoekt}, {"Opts", nlohmann::json::object()}}.dump();
    // The answer is taken whole once, to count its lines; the timed runs
    // read it in large pieces straight off the socket and drop it, as rg's
    // output is read off its pipe and dropped: the HTTP library's client
    // takes a chunked answer 4 KiB at a time and costs more than the server,
    // and copying the body out of its chunks would charge the client's
    // copies to zoekt.
    trevik::test_support::RawResponse response;
    {
      trevik::test_support::RawConnection connection(server.port());
      connection.send(
          trevik::test_support::raw_request("POST", "/api/search", {"Content-Type: application/json"}, body));
      if (!connection.read_response_into(response, std::chrono::seconds(120)) || response.status != 200)
        throw std::runtime_error("uncapped search failed");
    }
    const std::string request = trevik::test_support::raw_request(
        "POST", "/api/search", {"Content-Type: application/json", "Connection: close"}, body);
    auto search = [&] {
      if (!read_answer_dropping(server.port(), request)) throw std::runtime_error("uncapped search failed");
    };
    ShellRun rg_run;
    auto grep = [&] { rg_run = run_shell(query.rg, checkout.root()); };
    search();  // warm the shard cache and the page cache for both
    grep();
    // Wall seconds, and CPU seconds: the server's and this client's for
    // zoekt, the shell's and rg's for rg.
    std::vector<double> zoekt_times, rg_times, zoekt_cpu, rg_cpu;
    for (int run = 0; run < uncapped_runs; ++run) {
      const double server_before = process_cpu_seconds(server_pid);
      const double client_before = trevik::bench::cpu_seconds(RUSAGE_SELF);
      auto start = Clock::now();
      search();
      zoekt_times.push_back(seconds_since(start));
      zoekt_cpu.push_back(process_cpu_seconds(server_pid) - server_before +
                          trevik::bench::cpu_seconds(RUSAGE_SELF) - client_before);
      start = Clock::now();
      grep();
      rg_times.push_back(seconds_since(start));
      rg_cpu.push_back(rg_run.cpu);
    }
    const double zoekt = median(zoekt_times);
    const double rg = median(rg_times);
    const double zoekt_cpu_median = median(zoekt_cpu);
    const double rg_cpu_median = median(rg_cpu);
    long long lines = 0;
    const std::string& answer = response.body;
    const auto parsed = nlohmann::json::parse(answer);
    if (!parsed["Result"]["Files"].is_null()) {
      for (const auto& file : parsed["Result"]["Files"])
        lines += static_cast<long long>(file["LineMatches"].size());
    }
    std::printf("%-22s %9.1f %9.1f %6.2f %9.1f %9.1f %6.2f %8lld %8zu %6.1f\n", query.name, zoekt * 1000,
                rg * 1000, zoekt / rg, zoekt_cpu_median * 1000, rg_cpu_median * 1000,
                zoekt_cpu_median / rg_cpu_median, lines, rg_run.lines,
                static_cast<double>(answer.size()) / 1e6);
  }
  std::printf("\n");
}

void bench_source(const fs::path& source, bool search_only, int uncapped_runs) {
  trevik::bench::Checkout checkout(source);
  std::printf("== %s (%s): %zu tracked files\n", source.c_str(), checkout.kind().c_str(),
              checkout.tracked_files());
  trevik::test_support::TempDir index;
  // Builds the shard; returns the indexer's first line of output.
  auto build = [&] {
    auto run = trevik::zoekt_test::run_index(checkout.root(), index.path());
    if (run.returncode != 0) std::cerr << run.stderr_data;
    return trevik::common::strip(run.stderr_data.substr(0, run.stderr_data.find('\n')));
  };
  if (search_only) {
    build();
  } else {
    bench_build(checkout, index.path(), build);
  }
  search_against_rg(checkout, index.path(), uncapped_runs);
}

}  // namespace

int main(int argc, char** argv) {
  bool search_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--search-only") {
      search_only = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  const bool runs_given = std::any_of(args.begin(), args.end(),
                                      [](const char* arg) { return std::string_view(arg) == "--runs"; });
  auto parsed = trevik::bench::parse_runs_and_sources(static_cast<int>(args.size()), args.data(),
                                                      {"/usr/share/go-1.19/src"});
  for (const auto& source : parsed.sources) bench_source(source, search_only, runs_given ? parsed.runs : 7);
  return 0;
}
