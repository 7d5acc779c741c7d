/*
 * Indexes a repository through a child process and drives a search server over HTTP on the
 * loopback address. The server's constructor returns normally only after it has read the port from
 * the child's stderr and a health request has answered 200, so a test can send requests as soon as
 * it has the object. Each request opens its own client on that port. Search answers can then be
 * flattened into strings that a test compares directly.
 */
#include "zoekt_fixture.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/paths.hpp"
#include "support/pipe.hpp"
#include "support/temp_repo.hpp"

namespace trevik::zoekt_test {

common::RunResult run_index(const std::filesystem::path& repo, const std::filesystem::path& index_dir,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> argv{(test_support::bin_dir() / "zoekt-git-index").string(), "-index",
                                index_dir.string()};
  // A caller's own extra replaces the default options instead of adding to them. The repository is
  // the positional argument and follows all options.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(repo.string());
  return common::run_process(argv,
                             {.env = test_support::isolated_git_env(), .timeout = std::chrono::seconds(60)});
}

Server::Server(const std::filesystem::path& index_dir) {
  // The server binds a port the kernel picks and names it on its first
  // line: no other process can take the port between choosing and binding.
  test_support::Pipe err = test_support::make_pipe();
  child_ = common::ChildProcess::spawn({(test_support::bin_dir() / "zoekt-webserver").string(), "-index",
                                        index_dir.string(), "-rpc", "-listen", "127.0.0.1:0"},
                                       {.stderr_fd = err.write_end.get()});
  // While the parent holds a copy of the write end, the server's exit would not end the pipe, and
  // the read below would run to its timeout.
  err.write_end.reset();
  stderr_ = std::move(err.read_end);
  try {
    // Generous: on a loaded machine the start can take a while; a server
    // that exits ends its output, and so the wait, at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline is fixed before this read, so time spent here is taken from the health polling.
    const std::string line = test_support::read_line(stderr_.get(), std::chrono::seconds(30));
    const std::string marker = " on 127.0.0.1:";
    const std::size_t at = line.rfind(marker);
    if (at == std::string::npos) throw std::runtime_error("zoekt-webserver did not start: " + line);
    port_ = std::stoi(line.substr(at + marker.size()));
    // The port is listening already; the first answer waits for the accept loop.
    while (health() != 200) {
      if (child_.poll() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("zoekt-webserver did not become healthy");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the child is ended here.
    terminate();
    throw;
  }
}

Server::~Server() { terminate(); }

// Only the first call signals; later ones, such as the destructor's, just poll. After a SIGKILL
// the child is reaped but the result stays empty, which tells a forced end from an exit.
std::optional<int> Server::terminate() {
  if (ended_) return child_.poll();
  ended_ = true;
  child_.send_signal(SIGTERM);
  auto status = child_.wait(std::chrono::seconds(5));
  if (!status) {
    child_.send_signal(SIGKILL);
    child_.wait();
  }
  return status;
}

// Throws when no response arrives or the body is not JSON; an HTTP error status with a JSON body
// is returned to the caller.
HttpAnswer Server::post(const std::string& path, const nlohmann::json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10, 0);
  auto response = client.Post(path, body.dump(), "application/json");
  if (!response)
    throw std::runtime_error("POST " + path + " failed: " + httplib::to_string(response.error()));
  return {response->status, nlohmann::json::parse(response->body)};
}

HttpAnswer Server::search(const std::string& query, int context_lines) const {
  nlohmann::json opts = {{"MaxDocDisplayCount", 50}, {"MaxMatchDisplayCount", 200}};
  if (context_lines > 0) opts["NumContextLines"] = context_lines;
  return post("/api/search", {{"Q", query}, {"Opts", opts}});
}

// Gives 0 when there is no response, so the constructor's loop treats a refused connection as not
// ready yet.
int Server::health() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(1, 0);
  auto response = client.Get("/healthz");
  return response ? response->status : 0;
}

std::vector<std::string> hit_lines(const nlohmann::json& answer) {
  std::vector<std::string> out;
  const auto& files = answer["Result"]["Files"];
  if (files.is_null()) return out;
  for (const auto& file : files) {
    if (file["LineMatches"].is_null()) {
      out.push_back(file["FileName"].get<std::string>());
      continue;
    }
    for (const auto& line : file["LineMatches"]) {
      out.push_back(file["FileName"].get<std::string>() + ":" +
                    std::to_string(line["LineNumber"].get<long long>()));
    }
  }
  return out;
}

std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw std::runtime_error("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TWE=" yields length 3, and removing one
  // for the "=" leaves "Ma".
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

}  // namespace trevik::zoekt_test
