// zoekt-git-index: builds one shard of a git repository's committed HEAD
// tree. Gitlinks (submodules) are never indexed; files over -file_limit bytes
// and files holding a NUL byte are skipped. A symbolic link is indexed as the
// blob git stores for it (the link text); its target is never followed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "zoekt/flags.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;
using namespace trevik;

namespace {

TREVIK_DEFINE_ERROR(IndexError, common::Error);

struct TreeEntry {
  std::string oid;
  std::string path;
};

common::RunResult git(const fs::path& repo, std::vector<std::string> args,
                      std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  common::RunOptions options;
  options.stdin_data = std::move(input);
  return common::run_process(args, options);
}

std::string repo_name(const fs::path& repo) {
  auto configured = git(repo, {"config", "--get", "zoekt.name"});
  if (configured.returncode == 0) {
    std::string name = common::strip(configured.stdout_data);
    if (!name.empty()) return name;
  }
  // A work tree's ".git" folder names its work tree.
  fs::path folder = repo.filename() == ".git" ? repo.parent_path() : repo;
  std::string base = folder.filename().string();
  if (common::ends_with(base, ".git")) base.resize(base.size() - 4);
  if (base.empty()) throw IndexError("cannot derive a repository name from " + repo.string());
  return base;
}

// Blobs of the HEAD tree no larger than `limit`; gitlinks are left out.
std::vector<TreeEntry> head_blobs(const fs::path& repo, long long limit) {
  auto listing = git(repo, {"ls-tree", "-r", "-z", "-l", "--full-tree", "HEAD"});
  if (listing.returncode != 0) {
    throw IndexError("git ls-tree failed: " + common::strip(listing.stderr_data));
  }
  std::vector<TreeEntry> out;
  for (const std::string& record : common::split(listing.stdout_data, std::string_view("\0", 1))) {
    std::size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    // "<mode> <type> <oid> <size>", the size padded with blanks.
    std::vector<std::string> fields;
    for (const std::string& field : common::split(record.substr(0, tab), " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() != 4 || fields[1] != "blob") continue;
    if (std::stoll(fields[3]) > limit) continue;
    out.push_back({fields[2], record.substr(tab + 1)});
  }
  return out;
}

// Contents of the blobs of entries [begin, end), read in one `git cat-file --batch`.
void read_blobs(const fs::path& repo, const std::vector<TreeEntry>& entries, std::size_t begin,
                std::size_t end, std::vector<std::string>& out) {
  std::string request;
  for (std::size_t i = begin; i < end; ++i) request += entries[i].oid + "\n";
  auto batch = git(repo, {"cat-file", "--batch"}, request);
  if (batch.returncode != 0) {
    throw IndexError("git cat-file failed: " + common::strip(batch.stderr_data));
  }
  std::string_view data = batch.stdout_data;
  std::size_t pos = 0;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t header_end = data.find('\n', pos);
    if (header_end == std::string_view::npos) throw IndexError("git cat-file output is truncated");
    auto header = common::split(data.substr(pos, header_end - pos), " ");
    if (header.size() != 3 || header[0] != entries[i].oid) {
      throw IndexError("git cat-file cannot read " + entries[i].oid);
    }
    std::size_t size = std::stoull(header[2]);
    if (header_end + 1 + size > data.size()) throw IndexError("git cat-file output is truncated");
    out[i] = data.substr(header_end + 1, size);
    pos = header_end + 1 + size + 1;
  }
}

// Contents of every entry's blob, read by up to `parallelism` git processes at once.
std::vector<std::string> read_all_blobs(const fs::path& repo, const std::vector<TreeEntry>& entries,
                                        std::size_t parallelism) {
  std::vector<std::string> out(entries.size());
  std::size_t parts = std::max<std::size_t>(1, std::min(parallelism, entries.size()));
  common::run_slices(entries.size(), parts, [&](std::size_t begin, std::size_t end, std::size_t) {
    read_blobs(repo, entries, begin, end, out);
  });
  return out;
}

// Writes the shard to "<shard>.<random>.tmp" in the index folder and renames it into place.
void publish_shard(const fs::path& index_dir, const std::string& shard_name,
                   const zoekt::ShardMeta& meta, const std::vector<zoekt::ShardFile>& files,
                   int parallelism) {
  try {
    common::replace_file(index_dir / shard_name, [&](const fs::path& temporary) {
      zoekt::write_shard(temporary, meta, files, parallelism);
    });
  } catch (const common::OSError& error) {
    throw IndexError("cannot write the shard in " + index_dir.string() + ": " + error.what());
  }
}

void index_repository(const std::string& argument, const zoekt::Flags& flags) {
  std::error_code ec;
  // Absolute and cleaned, but with symbolic links left as they are: the
  // repository is named after the folder as it was given.
  fs::path repo = fs::absolute(argument).lexically_normal();
  if (!repo.has_filename()) repo = repo.parent_path();
  auto probe = git(repo, {"rev-parse", "--git-dir"});
  if (probe.returncode != 0) {
    throw IndexError(argument + " is not a git repository: " + common::strip(probe.stderr_data));
  }
  auto head = git(repo, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (head.returncode != 0) throw IndexError(argument + " has no HEAD commit");
  zoekt::ShardMeta meta{repo_name(repo), common::strip(head.stdout_data), "HEAD"};

  fs::path index_dir = flags.get_string("index");
  std::string shard_name = zoekt::shard_file_name(meta.repo_name);
  if (flags.get_bool("incremental") &&
      zoekt::read_shard_commit(index_dir / shard_name) == meta.commit) {
    std::cerr << "index for " << meta.repo_name << " is up to date at " << meta.commit << "\n";
    return;
  }

  auto entries = head_blobs(repo, flags.get_count("file_limit"));
  auto parallelism = static_cast<std::size_t>(std::min(flags.get_count("parallelism"), 64LL));
  auto contents = read_all_blobs(repo, entries, parallelism);
  std::vector<zoekt::ShardFile> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (contents[i].find('\0') != std::string::npos) continue;  // binary
    files.push_back(
        {entries[i].path, zoekt::language_for_path(entries[i].path), std::move(contents[i])});
  }
  std::cerr << "attempting to index " << files.size() << " total files" << std::endl;

  try {
    common::make_dirs(index_dir);
  } catch (const common::OSError& error) {
    throw IndexError(std::string("cannot create the index folder: ") + error.what());
  }
  publish_shard(index_dir, shard_name, meta, files, static_cast<int>(parallelism));
  std::cerr << "finished shard " << (index_dir / shard_name).string() << " with " << files.size()
            << " files\n";
}

}  // namespace

int main(int argc, char** argv) {
  zoekt::Flags flags("zoekt-git-index", "[flags] REPO...");
  flags.add_index();
  flags.add_bool("incremental", true, "skip indexing when the shard already holds HEAD");
  flags.add_bool("submodules", true, "accepted; submodules are never indexed");
  flags.add_string("branches", "HEAD", "accepted; only HEAD is indexed");
  flags.add_string("file_limit", std::to_string(zoekt::DEFAULT_FILE_LIMIT),
                   "larger files (bytes) are skipped");
  flags.add_bool("require_ctags", false, "accepted; no symbol extraction is done");
  flags.add_bool("disable_ctags", false, "accepted; no symbol extraction is done");
  flags.add_string("parallelism", "4", "git readers and trigram index builders run at once");
  std::vector<std::string> repos;
  try {
    repos = flags.parse(argc, argv);
    flags.get_count("file_limit");
    flags.get_count("parallelism");
  } catch (const zoekt::FlagError& error) {
    return flags.usage_error(error.what());
  }
  if (repos.empty()) return flags.usage_error("missing repository directory");
  for (const auto& repo : repos) {
    try {
      index_repository(repo, flags);
    } catch (const std::exception& error) {
      std::cerr << "zoekt-git-index: " << error.what() << "\n";
      return 1;
    }
  }
  return 0;
}
