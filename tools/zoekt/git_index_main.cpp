// zoekt-git-index: builds one shard of a git repository's committed HEAD
// tree. Gitlinks (submodules) are never indexed; files over -file_limit bytes,
// files holding a NUL byte and blobs git cannot read (missing from a partial
// or damaged clone; each warned about) are skipped, and counted by reason on
// the last line. A symbolic link is indexed as the
// blob git stores for it (the link text); its target is never followed.
//
// A file whose blob the previous shard of the same repository holds is taken
// from that shard instead of from git; the shard written is the same either
// way. A previous shard that already holds exactly what this run would write
// (the same commit, file limit and format, and every file of HEAD's tree in
// it, or recorded as binary) is kept as it is, even with -incremental=false:
// that flag only stops the skip on a commit alone, so that a shard missing
// files is still written again. Files stream through in batches, so that
// memory holds a few batches, not the tree: one `git cat-file --batch` for
// the whole run reads every blob the previous shard lacks, each straight into
// the string that is then moved into the shard, and the batches are split
// into trigrams on up to -parallelism threads.
//
// The shard is written to "<shard>.<random>.tmp" beside it and renamed into
// place. Each writer holds an flock on its temporary file; a run first sweeps
// the temporary files of its shard that no live writer holds (left by a
// killed run), with the index folder itself flocked while it sweeps and while
// a writer creates and locks its file.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fd.hpp"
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
  std::size_t size = 0;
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

// Files of HEAD's tree left out of the shard, by reason.
struct Skipped {
  std::size_t too_large = 0;
  std::size_t binary = 0;
  std::size_t unreadable = 0;  // a blob git cannot read (missing from the object store)
};

void warn_unreadable(const std::string& path, const std::string& oid) {
  std::cerr << "zoekt-git-index: warning: skipping " << path << ": git cannot read its blob " << oid << std::endl;
}

// Blobs of the HEAD tree no larger than `limit`; gitlinks are left out, and
// so are blobs git lists without a size (it cannot read them), each with a
// warning.
std::vector<TreeEntry> head_blobs(const fs::path& repo, long long limit, Skipped& skipped) {
  auto listing = git(repo, {"ls-tree", "-r", "-z", "-l", "--full-tree", "HEAD"});
  if (listing.returncode != 0) {
    throw IndexError("git ls-tree failed: " + common::strip(listing.stderr_data));
  }
  std::vector<TreeEntry> out;
  for (const std::string& record : common::split(listing.stdout_data, std::string_view("\0", 1))) {
    std::size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    // "<mode> <type> <oid> <size>", the size padded with blanks; "BAD" for a
    // blob that cannot be read.
    std::vector<std::string> fields;
    for (const std::string& field : common::split(record.substr(0, tab), " ")) {
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() != 4 || fields[1] != "blob") continue;
    const std::string& text = fields[3];
    std::size_t size = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size()) {
      warn_unreadable(record.substr(tab + 1), fields[2]);
      ++skipped.unreadable;
      continue;
    }
    if (size > static_cast<unsigned long long>(limit)) {
      ++skipped.too_large;
      continue;
    }
    out.push_back({fields[2], record.substr(tab + 1), size});
  }
  return out;
}

// Blobs read through one `git cat-file --batch` for the whole run: the ids
// are given up front (written to a private temporary file that becomes the
// command's input), and each blob is read from the pipe straight into the
// string that holds it, in the order asked.
class BlobReader {
 public:
  BlobReader(const fs::path& repo, const std::vector<std::string>& oids) {
    if (oids.empty()) return;
    std::string list_template = (fs::temp_directory_path() / "zoekt-git-index-blobs-XXXXXX").string();
    const common::Fd list(::mkstemp(list_template.data()));
    if (!list) throw IndexError(std::string("cannot create a temporary file: ") + std::strerror(errno));
    list_ = list_template;
    std::string request;
    request.reserve(oids.size() * 41);
    for (const std::string& oid : oids) request += oid + "\n";
    for (std::size_t written = 0; written < request.size();) {
      const ssize_t n = ::write(list.get(), request.data() + written, request.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw IndexError(std::string("cannot write a temporary file: ") + std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw IndexError(std::string("cannot make a pipe: ") + std::strerror(errno));
    common::Fd write_end(ends[1]);
    out_ = common::Fd(ends[0]);
    child_ = common::ChildProcess::spawn(
        {"sh", "-c", "exec git -C \"$1\" cat-file --batch < \"$2\"", "sh", repo.string(), list_.string()},
        {.stdout_fd = write_end.get(), .stderr_fd = STDERR_FILENO});
  }

  ~BlobReader() {
    out_.reset();  // a git still writing gets SIGPIPE
    if (child_.pid() > 0) child_.wait();
    if (!list_.empty()) ::unlink(list_.c_str());
  }
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // The next blob asked for, which must be `oid`; none when git reports it missing.
  std::optional<std::string> next(const std::string& oid) {
    const std::string header = read_line();
    const auto fields = common::split(header, " ");
    if (fields.size() == 2 && fields[0] == oid && fields[1] == "missing") return std::nullopt;
    std::size_t size = 0;
    if (fields.size() != 3 || fields[0] != oid ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      throw IndexError("git cat-file cannot read " + oid + (header.empty() ? "" : ": " + header));
    }
    std::string content(size, '\0');
    std::size_t filled = take_buffered(content.data(), size);
    while (filled < size) filled += read_some(content.data() + filled, size - filled);
    char newline = 0;
    if (take_buffered(&newline, 1) == 0) read_some(&newline, 1);
    return content;
  }

 private:
  // Bytes of the pipe read ahead, taken first.
  std::size_t take_buffered(char* into, std::size_t size) {
    const std::size_t n = std::min(size, buffer_.size() - start_);
    std::memcpy(into, buffer_.data() + start_, n);
    start_ += n;
    return n;
  }

  std::size_t read_some(char* into, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(out_.get(), into, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      throw IndexError("git cat-file output is truncated");
    }
  }

  std::string read_line() {
    for (;;) {
      const std::size_t newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(start_, newline - start_);
        start_ = newline + 1;
        return line;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      const std::size_t had = buffer_.size();
      buffer_.resize(had + READ_AHEAD);
      buffer_.resize(had + read_some(buffer_.data() + had, READ_AHEAD));
    }
  }

  static constexpr std::size_t READ_AHEAD = 64 * 1024;
  fs::path list_;
  common::Fd out_;
  common::ChildProcess child_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The previous shard of the repository, when there is a readable one: its
// files by blob id, and the blobs it left out for holding a NUL byte.
struct PreviousShard {
  std::unique_ptr<zoekt::Shard> shard;
  std::unordered_map<std::string, std::int64_t> ids_by_blob;
  std::unordered_set<std::string> binary;
};

PreviousShard open_previous(const fs::path& path, const std::string& repo_name) {
  PreviousShard previous;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return previous;
  try {
    previous.shard = std::make_unique<zoekt::Shard>(path, /*mapped=*/false);
  } catch (const zoekt::ShardError&) {
    return previous;  // unreadable or of another format: built from git alone
  }
  if (previous.shard->meta().repo_name != repo_name) {
    previous.shard.reset();
    return previous;
  }
  for (const auto& entry : previous.shard->entries()) {
    if (!entry.blob.empty()) previous.ids_by_blob.emplace(entry.blob, entry.id);
  }
  for (auto& blob : previous.shard->binary_blobs()) previous.binary.insert(std::move(blob));
  return previous;
}

// True when the previous shard holds what a build of `entries` under `meta`
// writes: the same meta (file limit included), then, in tree order, every
// entry either as the next file (same path, blob, size and language) or
// among the blobs recorded as binary, and no file besides. With the shard's
// format version (checked on opening) the rest of its content follows from
// the blobs.
bool holds_tree(const PreviousShard& previous, const zoekt::ShardMeta& meta, const std::vector<TreeEntry>& entries) {
  if (!previous.shard || !(previous.shard->meta() == meta)) return false;
  const auto& files = previous.shard->entries();
  std::size_t next = 0;
  for (const TreeEntry& entry : entries) {
    if (next < files.size()) {
      const auto& file = files[next];
      if (file.path == entry.path && file.blob == entry.oid &&
          file.size == static_cast<std::int64_t>(entry.size) && file.language == zoekt::language_for_path(entry.path)) {
        ++next;
        continue;
      }
    }
    if (!previous.binary.contains(entry.oid)) return false;
  }
  return next == files.size();
}

// A run of consecutive tree entries read and split into trigrams together.
struct Batch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::string> contents;  // by entry, from `begin`
  std::vector<std::vector<std::uint32_t>> trigrams;
  std::vector<bool> binary;
  std::vector<bool> missing;
  std::size_t reused = 0;
};

// Bytes of blob content per batch; a few batches per thread are in memory at once.
constexpr std::size_t BATCH_BYTES = 2 << 20;
constexpr std::size_t BATCH_FILES = 1024;

std::vector<Batch> plan_batches(const std::vector<TreeEntry>& entries) {
  std::vector<Batch> batches;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (batches.empty() || filled >= BATCH_BYTES || i - batches.back().begin >= BATCH_FILES) {
      batches.push_back({.begin = i, .end = i});
      filled = 0;
    }
    batches.back().end = i + 1;
    filled += entries[i].size;
  }
  return batches;
}

// The ids of the blobs the run reads from git, in tree order: those the
// previous shard holds neither as a file nor as binary.
std::vector<std::string> blobs_from_git(const std::vector<TreeEntry>& entries, const PreviousShard& previous) {
  std::vector<std::string> out;
  for (const TreeEntry& entry : entries) {
    if (!previous.ids_by_blob.contains(entry.oid) && !previous.binary.contains(entry.oid)) out.push_back(entry.oid);
  }
  return out;
}

// Fills a batch's contents, in tree order: from the previous shard, or
// through `reader` (the next blobs it gives).
void read_batch(BlobReader& reader, const std::vector<TreeEntry>& entries, PreviousShard& previous, Batch& batch) {
  batch.contents.assign(batch.end - batch.begin, {});
  batch.missing.assign(batch.contents.size(), false);
  for (std::size_t i = batch.begin; i < batch.end; ++i) {
    std::string& content = batch.contents[i - batch.begin];
    auto found = previous.ids_by_blob.find(entries[i].oid);
    if (found != previous.ids_by_blob.end()) {
      content = previous.shard->content(found->second);
      ++batch.reused;
    } else if (previous.binary.contains(entries[i].oid)) {
      content = std::string(1, '\0');  // left out again, unread
    } else if (auto blob = reader.next(entries[i].oid)) {
      content = std::move(*blob);
    } else {
      warn_unreadable(entries[i].path, entries[i].oid);
      batch.missing[i - batch.begin] = true;
    }
  }
}

// Splits a read batch into trigrams and marks its binary files.
void index_batch(Batch& batch) {
  batch.binary.assign(batch.contents.size(), false);
  batch.trigrams.assign(batch.contents.size(), {});
  for (std::size_t k = 0; k < batch.contents.size(); ++k) {
    batch.binary[k] = !batch.missing[k] && batch.contents[k].find('\0') != std::string::npos;
    if (!batch.binary[k]) batch.trigrams[k] = zoekt::content_trigrams(batch.contents[k]);
  }
}

// flock(fd, operation), retried on EINTR; false when a non-blocking lock is held elsewhere.
bool lock_fd(int fd, int operation, const fs::path& path) {
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw IndexError("cannot lock " + path.string() + ": " + std::strerror(errno));
  }
  return true;
}

// The index folder, flocked for as long as this lives.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw IndexError("cannot open the index folder " + dir.string() + ": " + std::strerror(errno));
    lock_fd(fd_.get(), LOCK_EX, dir);
  }
  void release() { fd_.reset(); }

 private:
  common::Fd fd_;
};

// Removes the temporary files of `shard_name` ("<shard>.<anything>.tmp",
// the old format's ".part<k>.tmp" files too) that no live writer holds.
void sweep_stale_temporaries(const fs::path& index_dir, const std::string& shard_name) {
  FolderLock folder(index_dir);
  std::error_code ec;
  for (fs::directory_iterator it(index_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(shard_name + ".") || !name.ends_with(".tmp")) continue;
    const common::Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (lock_fd(fd.get(), LOCK_EX | LOCK_NB, it->path())) ::unlink(it->path().c_str());
  }
}

// Writes the shard to "<shard>.<random>.tmp" in the index folder and renames it into place.
void publish_shard(const fs::path& repo, const fs::path& index_dir, const std::string& shard_name,
                   const zoekt::ShardMeta& meta, const std::vector<TreeEntry>& entries, std::size_t parallelism,
                   PreviousShard& previous, Skipped& skipped) {
  std::size_t indexed = 0, reused = 0;
  std::optional<FolderLock> folder(std::in_place, index_dir);
  common::Fd held;
  try {
    common::replace_file(index_dir / shard_name, [&](const fs::path& temporary) {
      held = common::Fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
      if (!held) throw common::os_error(errno, temporary);
      lock_fd(held.get(), LOCK_EX, temporary);
      folder.reset();

      zoekt::ShardWriter writer(temporary, meta);
      std::vector<Batch> batches = plan_batches(entries);
      BlobReader reader(repo, blobs_from_git(entries, previous));
      // Rounds of batches are read on `parallelism` threads while the round
      // before them is written: two rounds are in memory at most.
      const std::size_t threads = std::max<std::size_t>(1, parallelism);
      auto load_round = [&](std::size_t first) {
        const std::size_t last = std::min(batches.size(), first + threads);
        // One git reads the round's blobs in order; the threads split them.
        for (std::size_t b = first; b < last; ++b) read_batch(reader, entries, previous, batches[b]);
        common::run_slices(last - first, last - first, [&](std::size_t begin, std::size_t end, std::size_t) {
          for (std::size_t b = first + begin; b < first + end; ++b) index_batch(batches[b]);
        });
      };
      std::future<void> loading;
      if (!batches.empty()) loading = std::async(std::launch::async, load_round, 0);
      for (std::size_t first = 0; first < batches.size(); first += threads) {
        loading.get();
        if (first + threads < batches.size()) loading = std::async(std::launch::async, load_round, first + threads);
        struct Drain {
          std::future<void>& loading;
          ~Drain() {
            if (loading.valid()) loading.wait();
          }
        } drain{loading};
        for (std::size_t b = first; b < std::min(batches.size(), first + threads); ++b) {
          Batch& batch = batches[b];
          for (std::size_t i = batch.begin; i < batch.end; ++i) {
            const std::size_t k = i - batch.begin;
            if (batch.missing[k]) {
              ++skipped.unreadable;
              continue;
            }
            if (batch.binary[k]) {
              writer.add_binary(entries[i].oid);
              ++skipped.binary;
              continue;
            }
            writer.add({entries[i].path, zoekt::language_for_path(entries[i].path), std::move(batch.contents[k]),
                        entries[i].oid},
                       batch.trigrams[k]);
            ++indexed;
          }
          reused += batch.reused;
          batch = Batch{};
        }
      }
      std::cerr << "attempting to index " << indexed << " total files" << std::endl;
      writer.finish();
    });
  } catch (const common::OSError& error) {
    throw IndexError("cannot write the shard in " + index_dir.string() + ": " + error.what());
  }
  std::cerr << "finished shard " << (index_dir / shard_name).string() << " with " << indexed << " files ("
            << reused << " taken from the previous shard)\n";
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
  zoekt::ShardMeta meta{repo_name(repo), common::strip(head.stdout_data), "HEAD", flags.get_count("file_limit")};

  fs::path index_dir = flags.get_string("index");
  std::string shard_name = zoekt::shard_file_name(meta.repo_name);
  if (flags.get_bool("incremental") &&
      zoekt::read_shard_commit(index_dir / shard_name) == meta.commit) {
    std::cerr << "index for " << meta.repo_name << " is up to date at " << meta.commit << "\n";
    return;
  }

  Skipped skipped;
  auto entries = head_blobs(repo, flags.get_count("file_limit"), skipped);
  auto parallelism = static_cast<std::size_t>(std::min(flags.get_count("parallelism"), 64LL));
  try {
    common::make_dirs(index_dir);
  } catch (const common::OSError& error) {
    throw IndexError(std::string("cannot create the index folder: ") + error.what());
  }
  sweep_stale_temporaries(index_dir, shard_name);
  PreviousShard previous = open_previous(index_dir / shard_name, meta.repo_name);
  if (holds_tree(previous, meta, entries)) {
    const std::size_t files = previous.shard->entries().size();
    skipped.binary = entries.size() - files;
    std::cerr << "attempting to index " << files << " total files" << std::endl;
    std::cerr << "kept shard " << (index_dir / shard_name).string() << " with " << files << " files: it holds "
              << meta.commit << " already\n";
  } else {
    publish_shard(repo, index_dir, shard_name, meta, entries, parallelism, previous, skipped);
  }
  if (const std::size_t total = skipped.too_large + skipped.binary + skipped.unreadable; total > 0) {
    std::cerr << "skipped " << total << " files: " << skipped.too_large << " over the size limit, " << skipped.binary
              << " binary, " << skipped.unreadable << " unreadable\n";
  }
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
