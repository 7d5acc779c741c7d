// Runs the two zoekt programs for the tests: the indexer over a git
// repository, and the web server on a port of 127.0.0.1.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"

namespace trevik::zoekt_test {

// zoekt-git-index -index DIR [extra...] REPO, with the test's isolated git configuration.
common::RunResult run_index(const std::filesystem::path& repo, const std::filesystem::path& index_dir,
                            const std::vector<std::string>& extra = {"-incremental=false",
                                                                     "-submodules=false"});

struct HttpAnswer {
  int status = 0;
  nlohmann::json body;
};

// A running zoekt-webserver; SIGTERM and a wait on destruction.
class Server {
 public:
  // Starts the server on a port of 127.0.0.1 that the kernel picks, waits
  // (up to 30 s) for the line that names it, and checks that /healthz
  // answers 200.
  explicit Server(const std::filesystem::path& index_dir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  common::ChildProcess& process() { return child_; }
  // Sends SIGTERM and returns the exit status (none when it did not exit within 5 s).
  std::optional<int> terminate();

  HttpAnswer post(const std::string& path, const nlohmann::json& body) const;
  // POST /api/search with the limits the system's client sends.
  HttpAnswer search(const std::string& query, int context_lines = 0) const;
  int health() const;

 private:
  int port_ = 0;
  common::ChildProcess child_;
  // The server's stderr, kept open so that its later lines have a reader.
  common::Fd stderr_;
  bool ended_ = false;
};

// "path:line" of every LineMatch in an answer, in answer order.
std::vector<std::string> hit_lines(const nlohmann::json& answer);
std::string decode_base64(const std::string& text);

}  // namespace trevik::zoekt_test
