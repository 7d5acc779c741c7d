// zoekt-git-index: builds the shards of a git repository's committed HEAD
// tree; given a folder below the top of a work tree, of the part of HEAD's
// tree below that folder, with paths relative to it. Gitlinks (submodules) are never indexed; files over -file_limit bytes,
// files holding a NUL byte and blobs git cannot read (missing from a partial
// or damaged clone) and the work tree does not hold either (each warned
// about) are skipped, and counted by reason on the last line, which a run
// always prints (zeros too). A symbolic link is indexed as the
// blob git stores for it (the link text); its target is never followed.
//
// A small repository is one shard, its head (shard.hpp); a larger one is a
// head and one part per bucket of files, the number of buckets growing with
// the tree (FILES_PER_BUCKET, BYTES_PER_BUCKET, smaller buckets for a smaller
// tree) and kept while the tree stays
// within a factor of two of its size. A head of several buckets records,
// for each, a digest of the paths and blob ids HEAD's tree lists in it, what
// the build took from them (files, binary blobs, files over the limit,
// bytes) and the identity of its part's file: a bucket that lists the same
// again, whose part is still that file, keeps its part unopened, so that a
// one-file change reads the part of that file alone (a head without
// records, from an older build, has every part read). A file whose blob the previous shards
// of the same repository hold is taken from them instead of from git, and
// its trigrams from the index of its bucket's previous part when that part
// held it; the shards written are the same either way. A part that already holds exactly
// what this run would put in it (every file of its bucket, or recorded as
// binary) is kept as it is, and so is a head that holds the same commit,
// file limit, format and parts, even with -incremental=false: that flag only
// stops the skip on a commit alone, so that a shard missing files is still
// written again. HEAD's commit is read from the git folder's files where
// they name it plainly (and the zoekt.name setting from the repository's
// settings file where that file alone decides it), and that commit's tree is listed (from the
// index file when the trees its entries make hash to that tree's id); else HEAD's tree
// is listed while another git reads the commit and its tree id, and the
// listing is taken when its top level hashes to that id (else the commit's
// tree is listed again). The tree is listed
// without sizes: a blob the previous
// shards hold has its size there; the others are taken from the work tree
// when the file there holds exactly the blob's bytes (its git blob id is the
// blob's), else read through `git cat-file --batch` (a few gits at once),
// each straight into the string that is then moved into the shard, and kept
// up to 64 MiB. A blob held as binary takes its size from the shards (or,
// from a shard of an older format, through --batch-check); a blob whose
// work-tree file is over the size limit, and every blob of a run that
// lacks more than 4,096, is sized through --batch-check and read when its
// part is written. Parts are written on up
// to -parallelism threads, so memory holds a few parts, not the tree.
//
// Each shard is written to "<shard>.<random>.tmp" beside it and renamed into
// place: a part under a shard number no file and no head uses, the head last,
// after which the repository's parts it does not list are removed. Each part
// starts on its way to the disk as soon as it is written, and the parts are
// forced there together once all are, the head on its own after them. Each
// writer holds an flock on its temporary file; a run first sweeps the
// temporary files of the repository that no live writer holds (left by a
// killed run). The index folder itself is flocked while a run sweeps, while
// a writer picks its number, creates and locks its file, and from the check
// that the head is still the one the run started from (else it builds again)
// to the end of the removal.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <condition_variable>
#include <thread>
#include <set>
#include <span>
#include <tuple>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/digest.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "zoekt/flags.hpp"
#include "zoekt/heap.hpp"
#include "zoekt/git_tree.hpp"
#include "zoekt/shard.hpp"

namespace fs = std::filesystem;
using namespace trevik;

namespace {

TREVIK_DEFINE_ERROR(IndexError, common::Error);

using zoekt::TreeEntry;

common::RunResult git(const fs::path& repo, std::vector<std::string> args,
                      std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  common::RunOptions options;
  options.stdin_data = std::move(input);
  return common::run_process(args, options);
}

// The repository's name: its zoekt.name setting as `configured` (the answer
// of `git config --get zoekt.name`) gives it, or its folder's.
std::string repo_name(const fs::path& repo, const common::RunResult& configured) {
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
  std::cerr << "zoekt-git-index: warning: skipping " << path << ": git cannot read its blob " << oid
            << std::endl;
}

// The blobs of `commit`'s tree in tree order, gitlinks left out; their
// sizes are learnt later, from the previous shards or from git.
std::vector<TreeEntry> tree_blobs(const fs::path& repo, const std::string& commit) {
  auto listing = git(repo, {"ls-tree", "-r", "-z", "--full-tree", commit});
  if (listing.returncode != 0) {
    throw IndexError("git ls-tree failed: " + common::strip(listing.stderr_data));
  }
  return zoekt::listed_blobs(listing.stdout_data);
}

// The folder's path from the top of its work tree, ending in "/"; empty at
// the top (where ".git" lies), in a git folder or a bare repository.
std::string work_tree_prefix(const fs::path& repo) {
  std::error_code ec;
  if (fs::exists(repo / ".git", ec)) return "";
  const common::RunResult prefix = git(repo, {"rev-parse", "--show-prefix"});
  if (prefix.returncode != 0) return "";
  return common::strip_chars(prefix.stdout_data, "\r\n");
}

// HEAD's commit and, when the listing taken meanwhile shows its tree, the
// blobs of that tree (as tree_blobs gives them). When the git folder's
// files name the commit (zoekt::head_from_files), the index file lists its
// tree where zoekt::indexed_tree_blobs vouches for it, else one git lists that
// commit's tree. Otherwise one git reads the commit
// with its tree id (resolving HEAD once) while another lists HEAD's tree
// with its subtrees; the listing counts only when the tree it shows hashes
// to that id. When HEAD cannot be read that way, the errors are those of
// the probe for the git folder and the commit. The name setting is read
// meanwhile into `configured` (from the settings file where
// zoekt::name_from_files reads it, else through git); its answer counts
// once HEAD is known.
struct Head {
  std::string commit;
  std::optional<std::vector<TreeEntry>> listed;
};
Head read_head(const std::string& argument, const fs::path& repo, common::RunResult& configured) {
  // The name the repository's settings file gives plainly needs no git.
  std::future<common::RunResult> name;
  if (std::optional<std::string> named = zoekt::name_from_files(repo)) {
    std::promise<common::RunResult> given;
    given.set_value({.returncode = 0, .stdout_data = std::move(*named)});
    name = given.get_future();
  } else {
    name = std::async(std::launch::async, [&repo] { return git(repo, {"config", "--get", "zoekt.name"}); });
  }
  // When the git folder's files name HEAD's commit, the tree of that very
  // commit is listed, here, while the name is read: one git less, and no
  // commit to match the listing with.
  if (const std::optional<std::string> commit = zoekt::head_from_files(repo)) {
    // The index file lists that tree itself when the trees it makes hash to
    // the commit's: no git at all.
    if (std::optional<std::vector<TreeEntry>> indexed = zoekt::indexed_tree_blobs(repo, *commit)) {
      configured = name.get();
      return {*commit, std::move(*indexed)};
    }
    const common::RunResult listed = git(repo, {"ls-tree", "-r", "-z", "--full-tree", *commit});
    if (listed.returncode == 0) {
      configured = name.get();
      return {*commit, zoekt::listed_blobs(listed.stdout_data)};
    }
  }
  std::future<common::RunResult> listing = std::async(std::launch::async, [&repo] {
    return git(repo, {"ls-tree", "-r", "-t", "-z", "--full-tree", "HEAD"});
  });
  const auto read = git(repo, {"log", "-1", "--no-show-signature", "--format=%H %T", "HEAD", "--"});
  const std::vector<std::string> ids = common::split(common::strip(read.stdout_data), " ");
  if (read.returncode == 0 && ids.size() == 2 && !ids[0].empty() && ids[0].size() == ids[1].size()) {
    configured = name.get();
    const common::RunResult listed = listing.get();
    if (listed.returncode == 0 && zoekt::listed_root_tree(listed.stdout_data, ids[1].size()) == ids[1])
      return {ids[0], zoekt::listed_blobs(listed.stdout_data)};
    return {ids[0], std::nullopt};
  }
  // One git answers both questions: the git folder's line comes first, and
  // the commit's line only when HEAD names one.
  auto probe = git(repo, {"rev-parse", "--git-dir", "--verify", "--quiet", "HEAD^{commit}"});
  const std::vector<std::string> answers = common::splitlines(probe.stdout_data);
  if (answers.empty()) {
    throw IndexError(argument + " is not a git repository: " + common::strip(probe.stderr_data));
  }
  if (probe.returncode != 0 || answers.size() != 2) throw IndexError(argument + " has no HEAD commit");
  configured = name.get();
  return {common::strip(answers[1]), std::nullopt};
}

// Blobs read through one `git cat-file` (--batch, or --batch-check for
// sizes alone): the ids are given up front (written to a private temporary
// file, unlinked at once, that becomes the command's stdin), and each blob
// is read from the pipe straight into the string that holds it, in the
// order asked.
class BlobReader {
 public:
  BlobReader(const fs::path& repo, const std::vector<std::string>& oids, bool contents = true) {
    if (oids.empty()) return;
    std::string list_template = (fs::temp_directory_path() / "zoekt-git-index-blobs-XXXXXX").string();
    const common::Fd list(::mkostemp(list_template.data(), O_CLOEXEC));
    if (!list) throw IndexError(std::string("cannot create a temporary file: ") + std::strerror(errno));
    ::unlink(list_template.c_str());
    std::string request;
    request.reserve(oids.size() * 41);
    for (const std::string& oid : oids) request += oid + "\n";
    for (std::size_t written = 0; written < request.size();) {
      const ssize_t n = ::write(list.get(), request.data() + written, request.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw IndexError(std::string("cannot write a temporary file: ") + std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
    if (::lseek(list.get(), 0, SEEK_SET) != 0)
      throw IndexError(std::string("cannot rewind a temporary file: ") + std::strerror(errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      throw IndexError(std::string("cannot make a pipe: ") + std::strerror(errno));
    common::Fd write_end(ends[1]);
    out_ = common::Fd(ends[0]);
    child_ = common::ChildProcess::spawn(
        {"git", "-C", repo.string(), "cat-file", contents ? "--batch" : "--batch-check"},
        {.stdin_fd = list.get(), .stdout_fd = write_end.get(), .stderr_fd = STDERR_FILENO});
  }

  ~BlobReader() {
    out_.reset();  // a git still writing gets SIGPIPE
    if (child_.pid() > 0) child_.wait();
  }
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // The size of the next blob asked for, which must be `oid`; none when git
  // reports it missing. With contents, take() or skip() its bytes next.
  std::optional<std::size_t> next_size(const std::string& oid) {
    const std::string header = read_line();
    const auto fields = common::split(header, " ");
    if (fields.size() == 2 && fields[0] == oid && fields[1] == "missing") return std::nullopt;
    std::size_t size = 0;
    if (fields.size() != 3 || fields[0] != oid ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      throw IndexError("git cat-file cannot read " + oid + (header.empty() ? "" : ": " + header));
    }
    return size;
  }

  // The `size` bytes of the blob whose size next_size gave.
  std::string take(std::size_t size) {
    std::string content(size, '\0');
    std::size_t filled = take_buffered(content.data(), size);
    while (filled < size) filled += read_some(content.data() + filled, size - filled);
    end_blob();
    return content;
  }

  // Passes over the `size` bytes of the blob whose size next_size gave.
  void skip(std::size_t size) {
    char scrap[READ_AHEAD / 4];
    std::size_t passed = take_buffered(nullptr, size);
    while (passed < size) passed += read_some(scrap, std::min(size - passed, sizeof scrap));
    end_blob();
  }

  // The next blob asked for, which must be `oid`; none when git reports it missing.
  std::optional<std::string> next(const std::string& oid) {
    const std::optional<std::size_t> size = next_size(oid);
    if (!size) return std::nullopt;
    return take(*size);
  }

 private:
  void end_blob() {
    char newline = 0;
    if (take_buffered(&newline, 1) == 0) read_some(&newline, 1);
  }

  // Bytes of the pipe read ahead, taken first (dropped when `into` is null).
  std::size_t take_buffered(char* into, std::size_t size) {
    const std::size_t n = std::min(size, buffer_.size() - start_);
    if (into != nullptr) std::memcpy(into, buffer_.data() + start_, n);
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
  common::Fd out_;
  common::ChildProcess child_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// The previous shards of the repository, when there is a readable head: the
// head, its parts by bucket (read on up to `parallelism` threads), their
// files by blob id, and the blobs each left out for holding a NUL byte
// (with their sizes where the shards record them).
struct PreviousShards {
  std::optional<zoekt::FileIdentity> head_identity;  // of the head file as found, none when absent
  std::shared_ptr<zoekt::Shard> head;
  std::vector<std::shared_ptr<zoekt::Shard>> parts;  // by bucket; null when none or unreadable
  struct Held {
    zoekt::Shard* shard;
    std::int64_t id;
    std::size_t size;
  };
  std::unordered_map<std::string, Held> by_blob;
  std::vector<std::unordered_set<std::string>> binary;  // by bucket (one for a head of one bucket)
  std::unordered_map<std::string, std::optional<std::size_t>> any_binary;
  // By bucket, when the head's records show any: the record of each part
  // that holds what this run would write in it, left unopened (see
  // unchanged_parts); empty when there is none.
  std::vector<std::optional<zoekt::PartRecord>> unchanged;
  // listing_digests of this run's listing under the head's buckets, when the head records its parts.
  std::vector<std::string> digests;
  bool is_unchanged(const TreeEntry& entry) const {
    return !unchanged.empty() && unchanged[static_cast<std::size_t>(
                                     zoekt::bucket_of_path(entry.path, static_cast<int>(unchanged.size())))];
  }
};

// The digest of each bucket's listed paths and blob ids among `buckets`, in
// tree order; empty for a bucket that lists none.
std::vector<std::string> listing_digests(const std::vector<TreeEntry>& listed, int buckets) {
  std::vector<std::string> digests(static_cast<std::size_t>(buckets));
  for (const TreeEntry& entry : listed) {
    std::string& text = digests[static_cast<std::size_t>(zoekt::bucket_of_path(entry.path, buckets))];
    // Neither a path nor an id holds a NUL byte.
    text.append(entry.path).append(1, '\0').append(entry.oid).append(1, '\0');
  }
  for (std::string& text : digests) {
    if (!text.empty()) text = common::sha256_hex(text);
  }
  return digests;
}

// The parts of `head` (current format, this run's file limit) that hold what
// this run would write in them, by bucket: those whose bucket lists the same
// paths and blobs in `listed` as the head's record of it says, and whose
// file is still the one the head recorded. The record's counts stand for the
// part's files then, so that a one-file change opens only the part holding
// that file. None at all when the head records no parts.
// `digests` receives the listing's digests under the head's buckets.
std::vector<std::optional<zoekt::PartRecord>> unchanged_parts(zoekt::Shard& head,
                                                              const std::vector<TreeEntry>& listed,
                                                              const fs::path& index_dir,
                                                              const std::string& repo_name,
                                                              std::vector<std::string>& digests) {
  const zoekt::ShardLayout& layout = head.layout();
  std::vector<zoekt::PartRecord> records;
  try {
    records = head.part_records();
  } catch (const zoekt::ShardError&) {
    return {};  // every part is opened, as of a head that records none
  }
  if (records.empty()) return {};
  std::vector<std::optional<zoekt::PartRecord>> unchanged(layout.parts.size());
  digests = listing_digests(listed, layout.buckets);
  bool any = false;
  for (zoekt::PartRecord& record : records) {
    if (record.bucket < 0 || record.bucket >= layout.buckets || record.files < 0 || record.binary < 0 ||
        record.too_large < 0 || record.bytes < 0)
      continue;
    const auto k = static_cast<std::size_t>(record.bucket);
    if (digests[k].empty() || record.listing != digests[k]) continue;
    const int number = layout.parts[k];
    const bool same_file =
        number == 0
            ? !record.part && record.files == 0 && record.binary == 0
            : record.part &&
                  zoekt::file_identity(index_dir / zoekt::shard_file_name(repo_name, number)) == record.part;
    if (!same_file) continue;
    unchanged[k] = std::move(record);
    any = true;
  }
  if (!any) return {};
  return unchanged;
}

// With `listed`, the parts the head records as holding what this run would
// write in them (unchanged_parts) are not opened.
PreviousShards open_previous(const fs::path& index_dir, const std::string& repo_name, std::size_t parallelism,
                             const std::vector<TreeEntry>* listed, std::optional<std::int64_t> file_limit) {
  PreviousShards previous;
  const fs::path head_path = index_dir / zoekt::shard_file_name(repo_name);
  previous.head_identity = zoekt::file_identity(head_path);
  std::error_code ec;
  if (!fs::is_regular_file(head_path, ec)) return previous;
  auto open = [&](const fs::path& path) -> std::shared_ptr<zoekt::Shard> {
    try {
      auto shard = std::make_shared<zoekt::Shard>(path, /*mapped=*/false);
      if (shard->meta().repo_name == repo_name) return shard;
    } catch (const zoekt::ShardError&) {
      // Unreadable or of another format: its files come from git.
    }
    return nullptr;
  };
  previous.head = open(head_path);
  if (!previous.head || previous.head->bucket()) {
    previous.head.reset();
    return previous;
  }
  const zoekt::ShardLayout& layout = previous.head->layout();
  std::vector<zoekt::Shard*> holders;
  if (layout.buckets <= 1) {
    holders.push_back(previous.head.get());
  } else {
    if (listed != nullptr && previous.head->current_format() &&
        previous.head->meta().file_limit == file_limit)
      previous.unchanged = unchanged_parts(*previous.head, *listed, index_dir, repo_name, previous.digests);
    std::vector<std::size_t> to_open;
    for (std::size_t k = 0; k < layout.parts.size(); ++k) {
      if (layout.parts[k] != 0 && !(!previous.unchanged.empty() && previous.unchanged[k]))
        to_open.push_back(k);
    }
    // Each part is read whole for its entries: a few threads read them at once.
    previous.parts.resize(static_cast<std::size_t>(layout.buckets));
    common::run_slices(to_open.size(), std::min<std::size_t>(to_open.size(), parallelism),
                       [&](std::size_t first, std::size_t last, std::size_t) {
                         for (std::size_t i = first; i < last; ++i) {
                           const std::size_t k = to_open[i];
                           auto part = open(index_dir / zoekt::shard_file_name(repo_name, layout.parts[k]));
                           if (part && part->bucket() == static_cast<int>(k))
                             previous.parts[k] = std::move(part);
                         }
                       });
    for (std::size_t k = 0; k < layout.parts.size(); ++k) {
      if (layout.parts[k] != 0) holders.push_back(previous.parts[k].get());
    }
  }
  previous.binary.resize(std::max<std::size_t>(1, previous.parts.size()));
  for (std::size_t k = 0; k < holders.size(); ++k) {
    zoekt::Shard* shard = holders[k];
    if (shard == nullptr) continue;
    for (const auto& entry : shard->entries()) {
      if (!entry.blob.empty())
        previous.by_blob.emplace(entry.blob,
                                 PreviousShards::Held{shard, entry.id, static_cast<std::size_t>(entry.size)});
    }
    auto& binary = previous.binary[shard->bucket().value_or(0)];
    for (auto& [blob, size] : shard->binary_blobs()) {
      auto& known = previous.any_binary[blob];
      if (size && *size >= 0) known = static_cast<std::size_t>(*size);
      binary.insert(std::move(blob));
    }
  }
  return previous;
}

// What git told of a blob the previous shards do not hold: its size and,
// while the run holds less than HELD_BYTES of them, its bytes.
struct Learnt {
  bool missing = false;
  std::size_t size = 0;
  std::optional<std::string> content;
  std::size_t uses = 0;  // entries of the jobs still to take `content`
  // A path whose work-tree file held the blob's bytes when their size was
  // learnt without keeping them: read there again when its part is written.
  std::optional<std::string> work_tree_path;
};
using LearntBlobs = std::unordered_map<std::string, Learnt>;

// Up to this many blobs are learnt with their bytes, read once through up to
// `parallelism` gits of at least BLOBS_PER_READER blobs each (or taken from
// the work tree, see work_tree_blob); more are learnt through their sizes
// alone (from the work tree where it holds their bytes, else through git)
// and read when their part is written, so that memory holds a few parts,
// not the tree.
constexpr std::size_t READ_WHOLE_BLOBS = 4096;
constexpr std::size_t BLOBS_PER_READER = 64;
constexpr std::size_t HELD_BYTES = 64 << 20;

// What the work tree tells of a blob: its bytes, or that the file there is
// over the size limit (a hint only: the blob may be another size).
struct WorkTreeBlob {
  std::optional<std::string> bytes;
  bool over_limit = false;
};

// The bytes of the file at `path` under `top` when they are the blob `oid`:
// a regular file (never a link followed at the end) of at most `limit`
// bytes whose git blob id, in the id's own format, is `oid`. Whatever the
// work tree holds (an edit, a line-ending or other filter, a sparse or bare
// checkout), only the blob's exact bytes pass that check.
WorkTreeBlob work_tree_blob(const fs::path& top, const std::string& path, const std::string& oid,
                            std::size_t limit) {
  std::string bytes;
  const std::size_t cap = std::min(limit, std::numeric_limits<std::size_t>::max() - 1) + 1;
  if (common::read_file(top / path, bytes, {.regular_only = true, .limit = cap}) != 0) return {};
  if (bytes.size() > limit) return {.over_limit = true};
  if (common::git_object_id("blob", bytes, oid.size()) != oid) return {};
  return {.bytes = std::move(bytes)};
}

// Learns the blobs of `listed` that neither `previous` nor `learnt` holds
// yet; blobs the previous shards hold as binary are learnt by size alone
// (from the shards where they record it).
// A blob to be learnt whole is taken from the work tree at `repo` when its
// first path there holds its bytes, else read through git; one whose file
// there is over the size limit is learnt by size alone too (most likely it
// is skipped, and else it is read when its part is written). Past
// READ_WHOLE_BLOBS, a blob the work tree holds is learnt by its size there
// and read there again when its part is written; the others are sized
// through git.
void learn_blobs(const fs::path& repo, const std::vector<TreeEntry>& listed, const PreviousShards& previous,
                 std::size_t limit, std::size_t parallelism, LearntBlobs& learnt) {
  std::vector<std::string> sized, whole;
  std::vector<const std::string*> whole_paths;
  for (const TreeEntry& entry : listed) {
    if (previous.by_blob.contains(entry.oid) || !learnt.try_emplace(entry.oid).second) continue;
    if (const auto binary = previous.any_binary.find(entry.oid); binary != previous.any_binary.end()) {
      if (binary->second) {
        learnt.at(entry.oid).size = *binary->second;
      } else {
        sized.push_back(entry.oid);
      }
    } else {
      whole.push_back(entry.oid);
      whole_paths.push_back(&entry.path);
    }
  }
  const bool keep_bytes = whole.size() <= READ_WHOLE_BLOBS;
  std::atomic<std::size_t> held{0};
  // Each thread fills the values of its own blobs; the map is not changed meanwhile.
  enum : char { FROM_GIT, FROM_WORK_TREE, SIZE_ALONE };
  std::vector<char> source(whole.size(), FROM_GIT);
  // Files differ in size by orders of magnitude, so each thread takes the next one left.
  common::run_shared(
      whole.size(), std::min(whole.size() / BLOBS_PER_READER + 1, std::max<std::size_t>(parallelism, 1)),
      [&](std::size_t i) {
        WorkTreeBlob found = work_tree_blob(repo, *whole_paths[i], whole[i], limit);
        if (found.over_limit) source[i] = SIZE_ALONE;
        if (!found.bytes) return;
        Learnt& blob = learnt.find(whole[i])->second;
        blob.size = found.bytes->size();
        if (!keep_bytes) {
          blob.work_tree_path = *whole_paths[i];
        } else if (held.fetch_add(blob.size) + blob.size <= HELD_BYTES) {
          blob.content = std::move(*found.bytes);
        }
        source[i] = FROM_WORK_TREE;
      });
  std::vector<std::string> from_git;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (source[i] == FROM_GIT) (keep_bytes ? from_git : sized).push_back(std::move(whole[i]));
    if (source[i] == SIZE_ALONE) sized.push_back(std::move(whole[i]));
  }
  whole.swap(from_git);
  // Each reader reads a run of one list.
  struct Run {
    const std::vector<std::string>* oids;
    std::size_t begin, end;
  };
  std::vector<Run> runs;
  if (!sized.empty()) runs.push_back({&sized, 0, sized.size()});
  const std::size_t readers =
      std::clamp<std::size_t>(whole.size() / BLOBS_PER_READER, 1, std::max<std::size_t>(parallelism, 1));
  for (std::size_t k = 0; k < readers && !whole.empty(); ++k)
    runs.push_back({&whole, whole.size() * k / readers, whole.size() * (k + 1) / readers});
  common::run_slices(runs.size(), runs.size(), [&](std::size_t first, std::size_t last, std::size_t) {
    for (const Run& run : std::span(runs).subspan(first, last - first)) {
      const bool contents = run.oids == &whole;
      const auto begin = run.oids->begin() + static_cast<std::ptrdiff_t>(run.begin);
      const auto end = run.oids->begin() + static_cast<std::ptrdiff_t>(run.end);
      BlobReader reader(repo, std::vector<std::string>(begin, end), contents);
      for (auto oid = begin; oid != end; ++oid) {
        Learnt& blob = learnt.find(*oid)->second;
        const std::optional<std::size_t> size = reader.next_size(*oid);
        blob.missing = !size;
        blob.size = size.value_or(0);
        if (!contents || !size) continue;
        if (*size <= limit && held.fetch_add(*size) + *size <= HELD_BYTES) {
          blob.content = reader.take(*size);
        } else {
          reader.skip(*size);
        }
      }
    }
  });
}

// The blobs of `listed` that go into the shards, with their sizes: those git
// cannot read are left out with a warning (once per path of `warned`), and
// those over `limit`.
std::vector<TreeEntry> sized_entries(const std::vector<TreeEntry>& listed, const PreviousShards& previous,
                                     const LearntBlobs& learnt, std::size_t limit,
                                     std::unordered_set<std::string>& warned, Skipped& skipped) {
  std::vector<TreeEntry> out;
  out.reserve(listed.size());
  for (const TreeEntry& entry : listed) {
    std::size_t size = 0;
    if (const auto held = previous.by_blob.find(entry.oid); held != previous.by_blob.end()) {
      size = held->second.size;
    } else if (const Learnt& blob = learnt.at(entry.oid); !blob.missing) {
      size = blob.size;
    } else {
      if (warned.insert(entry.path).second) warn_unreadable(entry.path, entry.oid);
      ++skipped.unreadable;
      continue;
    }
    if (size > limit) {
      ++skipped.too_large;
      continue;
    }
    out.push_back({entry.oid, entry.path, size});
  }
  return out;
}

// True when `shard` holds what a build of `entries[indices]` writes: in
// tree order, every entry either as the next file (same path, blob, size and
// language) or among `binary`, and no file besides. With the shard's format
// version the rest of its content follows from the blobs.
bool holds_files(const zoekt::Shard& shard, const std::unordered_set<std::string>& binary,
                 const std::vector<TreeEntry>& entries, const std::vector<std::size_t>& indices) {
  if (!shard.current_format()) return false;
  const auto& files = shard.entries();
  std::size_t next = 0;
  for (std::size_t i : indices) {
    const TreeEntry& entry = entries[i];
    if (next < files.size()) {
      const auto& file = files[next];
      if (file.path == entry.path && file.blob == entry.oid &&
          file.size == static_cast<std::int64_t>(entry.size) &&
          file.language == zoekt::language_for_path(entry.path)) {
        ++next;
        continue;
      }
    }
    if (!binary.contains(entry.oid)) return false;
  }
  return next == files.size();
}

// A repository's files go to one bucket per this many files or bytes, in a
// power of two of buckets: a change of one file rewrites a part of about
// this size. A smaller tree takes buckets of a quarter of that size while
// it needs at most SMALL_TREE_BUCKETS of them, and that many until the
// larger buckets call for more: a one-file change there rewrites a quarter
// as much, for a few more parts to open and to write cold. Each bound grows
// with the tree, and so does the number of buckets.
constexpr std::size_t FILES_PER_BUCKET = 256;
constexpr std::size_t BYTES_PER_BUCKET = 2 << 20;
constexpr std::size_t SMALL_FILES_PER_BUCKET = FILES_PER_BUCKET / 4;
constexpr std::size_t SMALL_BYTES_PER_BUCKET = BYTES_PER_BUCKET / 4;
constexpr std::size_t SMALL_TREE_BUCKETS = 32;
constexpr int MAX_BUCKETS = 1024;

// The number of buckets for `entries` and the files of the unchanged parts:
// the previous head's when it is within a factor of two of what the tree's
// size calls for, so that a repository that grows or shrinks a little keeps
// its parts.
int choose_buckets(const std::vector<TreeEntry>& entries, const PreviousShards& previous) {
  std::size_t count = entries.size(), bytes = 0;
  for (const TreeEntry& entry : entries) bytes += entry.size;
  for (const auto& record : previous.unchanged) {
    if (!record) continue;
    count += static_cast<std::size_t>(record->files + record->binary);
    bytes += static_cast<std::size_t>(record->bytes);
  }
  auto buckets_for = [](std::size_t amount, std::size_t per_bucket) { return (amount + per_bucket - 1) / per_bucket; };
  const std::size_t need =
      std::max({buckets_for(count, FILES_PER_BUCKET), buckets_for(bytes, BYTES_PER_BUCKET),
                std::min(buckets_for(count, SMALL_FILES_PER_BUCKET), SMALL_TREE_BUCKETS),
                std::min(buckets_for(bytes, SMALL_BYTES_PER_BUCKET), SMALL_TREE_BUCKETS)});
  int ideal = 1;
  while (static_cast<std::size_t>(ideal) < need && ideal < MAX_BUCKETS) ideal *= 2;
  if (previous.head && previous.head->current_format()) {
    const int had = previous.head->layout().buckets;
    if ((had & (had - 1)) == 0 && had * 2 >= ideal && had <= ideal * 2) return had;
  }
  return ideal;
}

// A thread splits the trigrams of this many of a shard's files at least.
constexpr std::size_t FILES_PER_TRIGRAM_THREAD = 16;

// One shard to write: a part (bucket set) or a head holding every file.
struct Job {
  std::optional<int> bucket;
  std::vector<std::size_t> indices;   // tree entries, in tree order
  std::vector<std::string> contents;  // by index into `indices`
  std::vector<bool> missing;
  // The trigrams of a file taken from the bucket's previous part, which
  // holds them already; none for the others.
  std::vector<std::optional<std::vector<std::uint32_t>>> known_trigrams;
  int number = 0;  // the part's shard number, once written
  // Once written: its files, binary blobs and blobs git could not read.
  std::size_t files = 0, binary = 0, missing_count = 0;
};

struct Tally {
  std::atomic<std::size_t> indexed{0}, reused{0}, binary{0}, unreadable{0};
};

// The ids of the blobs the run reads from git as it fills the jobs, in job
// order: those neither the previous shards (as a file or as binary) nor the
// learnt bytes hold, nor the work tree held when they were learnt. Counts
// the uses of the learnt bytes.
std::vector<std::string> blobs_from_git(const std::vector<TreeEntry>& entries, const std::vector<Job>& jobs,
                                        const PreviousShards& previous, LearntBlobs& learnt) {
  for (auto& [oid, blob] : learnt) blob.uses = 0;
  std::vector<std::string> out;
  for (const Job& job : jobs) {
    for (std::size_t i : job.indices) {
      const std::string& oid = entries[i].oid;
      if (previous.by_blob.contains(oid) || previous.any_binary.contains(oid)) continue;
      if (const auto found = learnt.find(oid); found != learnt.end() && found->second.content) {
        ++found->second.uses;
      } else if (found == learnt.end() || !found->second.work_tree_path) {
        out.push_back(oid);
      }
    }
  }
  return out;
}

// Fills a job's contents, in tree order: from the previous shards, the
// learnt bytes (moved out at their last use), the work tree at `repo` (on
// up to `threads` threads) for a blob learnt there without its bytes, or
// through `reader` (the next blobs it gives). A work-tree file changed since
// its blob was learnt is read through a git of its own. The files taken from
// `same_bucket`, the shard that held the job's bucket before (or null), take
// their trigrams from it too.
void read_job(BlobReader& reader, const fs::path& repo, std::size_t threads,
              const std::vector<TreeEntry>& entries, const PreviousShards& previous, LearntBlobs& learnt,
              zoekt::Shard* same_bucket, Job& job, Tally& tally) {
  job.contents.assign(job.indices.size(), {});
  job.missing.assign(job.indices.size(), false);
  job.known_trigrams.assign(job.indices.size(), std::nullopt);
  const auto held_trigrams = same_bucket != nullptr ? same_bucket->file_trigrams() : std::nullopt;
  // The index into the contents, the path in the work tree and the blob's size.
  std::vector<std::tuple<std::size_t, const std::string*, std::size_t>> in_work_tree;
  for (std::size_t k = 0; k < job.indices.size(); ++k) {
    const TreeEntry& entry = entries[job.indices[k]];
    std::string& content = job.contents[k];
    auto found = previous.by_blob.find(entry.oid);
    if (found != previous.by_blob.end()) {
      content = found->second.shard->content(found->second.id);
      if (held_trigrams && found->second.shard == same_bucket)
        job.known_trigrams[k] = (*held_trigrams)[static_cast<std::size_t>(found->second.id - 1)];
      ++tally.reused;
    } else if (previous.any_binary.contains(entry.oid)) {
      content = std::string(1, '\0');  // left out again, unread
    } else if (const auto known = learnt.find(entry.oid); known != learnt.end() && known->second.content) {
      Learnt& blob = known->second;
      if (--blob.uses > 0) {
        content = *blob.content;
      } else {
        content = std::move(*blob.content);
        blob.content.reset();
      }
    } else if (known != learnt.end() && known->second.work_tree_path) {
      in_work_tree.emplace_back(k, &*known->second.work_tree_path, known->second.size);
    } else if (auto blob = reader.next(entry.oid)) {
      content = std::move(*blob);
    } else {
      warn_unreadable(entry.path, entry.oid);
      job.missing[k] = true;
    }
  }
  std::vector<char> changed(in_work_tree.size(), 0);
  common::run_shared(in_work_tree.size(),
                     std::min(in_work_tree.size() / BLOBS_PER_READER + 1, std::max<std::size_t>(threads, 1)),
                     [&](std::size_t i) {
                       const auto [k, path, size] = in_work_tree[i];
                       const std::string& oid = entries[job.indices[k]].oid;
                       WorkTreeBlob found = work_tree_blob(repo, *path, oid, size);
                       if (found.bytes) {
                         job.contents[k] = std::move(*found.bytes);
                       } else {
                         changed[i] = 1;
                       }
                     });
  for (std::size_t i = 0; i < in_work_tree.size(); ++i) {
    if (!changed[i]) continue;
    const std::size_t k = std::get<0>(in_work_tree[i]);
    const TreeEntry& entry = entries[job.indices[k]];
    BlobReader own(repo, {entry.oid});
    if (auto blob = own.next(entry.oid)) {
      job.contents[k] = std::move(*blob);
    } else {
      warn_unreadable(entry.path, entry.oid);
      job.missing[k] = true;
    }
  }
}

// Writes a job's files into the new shard at `path`, and frees its
// contents. Their trigrams are split first on up to `threads` threads, each
// taking the next file left; the writer then takes the files in order.
void fill_shard(const fs::path& path, const zoekt::ShardMeta& meta, const zoekt::ShardLayout& layout,
                const std::vector<TreeEntry>& entries, Job& job, Tally& tally, std::size_t threads) {
  const std::size_t count = job.indices.size();
  auto is_text = [&](std::size_t k) {
    return !job.missing[k] && job.contents[k].find('\0') == std::string::npos;
  };
  std::vector<std::vector<std::uint32_t>> trigrams(count);
  const std::size_t splitters =
      std::clamp<std::size_t>(count / FILES_PER_TRIGRAM_THREAD, 1, std::max<std::size_t>(threads, 1));
  common::run_shared(count, splitters, [&](std::size_t k) {
    if (!is_text(k)) return;
    trigrams[k] = job.known_trigrams[k] ? std::move(*job.known_trigrams[k])
                                        : zoekt::content_trigrams(job.contents[k]);
  });
  zoekt::ShardWriter writer(path, meta, layout, job.bucket);
  for (std::size_t k = 0; k < count; ++k) {
    const TreeEntry& entry = entries[job.indices[k]];
    std::string& content = job.contents[k];
    if (job.missing[k]) {
      ++tally.unreadable;
      ++job.missing_count;
    } else if (!is_text(k)) {
      writer.add_binary(entry.oid, static_cast<std::int64_t>(entry.size));
      ++tally.binary;
      ++job.binary;
    } else {
      writer.add({entry.path, zoekt::language_for_path(entry.path), std::move(content), entry.oid},
                 trigrams[k]);
      ++tally.indexed;
      ++job.files;
    }
    std::string().swap(content);
    std::vector<std::uint32_t>().swap(trigrams[k]);
  }
  writer.finish();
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

 private:
  common::Fd fd_;
};

// The shard number of `name` when it is one of the repository's shard files
// or their temporary files ("<shard>.<anything>.tmp"); `temporary` tells which.
std::optional<int> own_number(const std::string& repo_name, const std::string& name, bool& temporary) {
  const std::size_t zoekt_end = name.find(".zoekt");
  if (zoekt_end == std::string::npos) return std::nullopt;
  const std::size_t end = zoekt_end + std::string_view(".zoekt").size();
  temporary = end != name.size();
  if (temporary && (name[end] != '.' || !name.ends_with(".tmp"))) return std::nullopt;
  return zoekt::shard_number(repo_name, std::string_view(name).substr(0, end));
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Removes the temporary files of the repository's shards
// ("<shard>.<anything>.tmp") that no live writer holds.
void sweep_stale_temporaries(const fs::path& index_dir, const std::string& repo_name) {
  FolderLock folder(index_dir);
  for (const std::string& name : folder_names(index_dir)) {
    bool temporary = false;
    if (!own_number(repo_name, name, temporary) || !temporary) continue;
    const fs::path path = index_dir / name;
    const common::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (lock_fd(fd.get(), LOCK_EX | LOCK_NB, path)) ::unlink(path.c_str());
  }
}

// Writes a shard through common::replace_file with the temporary file
// flocked while it is written; `folder` is held until that lock is taken.
// A shard written without waiting for the disk (not `durable`) is forced
// there later, by publish_head.
void write_locked(const fs::path& target, std::optional<FolderLock>& folder,
                  const std::function<void(const fs::path&)>& fill, bool durable = true) {
  common::Fd held;
  common::replace_file(
      target,
      [&](const fs::path& temporary) {
        held = common::Fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (!held) throw common::os_error(errno, temporary);
        lock_fd(held.get(), LOCK_EX, temporary);
        folder.reset();
        fill(temporary);
      },
      {.durable = durable});
}

// At most this many files are forced to the disk at once.
constexpr std::size_t SYNC_THREADS = 32;

// Forces `files` to the disk and, when `folder_too`, their folder for the
// names of those already renamed into it, all waited for at once, so that
// the file system commits them together rather than one after another
// (each sync covers what was done before it began, so none waits for another).
void sync_together(std::vector<fs::path> files, const fs::path& folder, bool folder_too) {
  if (folder_too) files.push_back(folder);
  common::run_slices(files.size(), std::min(files.size(), SYNC_THREADS),
                     [&](std::size_t first, std::size_t last, std::size_t) {
                       for (std::size_t k = first; k < last; ++k) common::sync_path(files[k]);
                     });
}

// Another run published the repository's head while this one built: its work rests on a stale layout.
struct HeadMoved {};

class Publisher {
 public:
  // Each shard's trigrams are split on up to `threads` threads.
  Publisher(const fs::path& index_dir, const zoekt::ShardMeta& meta, const std::vector<TreeEntry>& entries,
            const PreviousShards& previous, std::size_t threads)
      : index_dir_(index_dir), meta_(meta), entries_(entries), previous_(previous), threads_(threads) {}

  // Writes a part under a shard number that neither a file, a temporary
  // file nor the previous head uses, so that no head serves it before the
  // new head names it.
  void write_part(Job& job, Tally& tally) {
    std::optional<FolderLock> folder(std::in_place, index_dir_);
    std::set<int> used;
    if (previous_.head)
      used.insert(previous_.head->layout().parts.begin(), previous_.head->layout().parts.end());
    for (const std::string& name : folder_names(index_dir_)) {
      bool temporary = false;
      if (auto number = own_number(meta_.repo_name, name, temporary)) used.insert(*number);
    }
    int number = 1;
    while (used.contains(number)) ++number;
    if (number > zoekt::MAX_SHARD_NUMBER) throw IndexError("no free shard number for " + meta_.repo_name);
    job.number = number;
    // No head names the part before publish_head has forced it to the disk;
    // its pages start on their way there now, while the other parts are
    // written, so that little is left for that wait.
    write_locked(
        index_dir_ / zoekt::shard_file_name(meta_.repo_name, number), folder,
        [&](const fs::path& temporary) {
          fill_shard(temporary, meta_, {}, entries_, job, tally, threads_);
          common::start_writeback(temporary);
        },
        /*durable=*/false);
  }

  // Writes the head (holding `files` when given) and renames it into place,
  // provided the head found at the start is still there (else HeadMoved);
  // then removes the repository's parts it does not list.
  // The parts `written` were renamed into place without waiting for the
  // disk: they are forced there with the new head's temporary file, and
  // their folder after them, before the head is renamed; the folder is
  // forced again once it is.
  void publish_head(const zoekt::ShardLayout& layout, const std::vector<zoekt::PartRecord>& records,
                    Job* files, std::span<const Job> written, Tally& tally) {
    const fs::path head = index_dir_ / zoekt::shard_file_name(meta_.repo_name);
    std::optional<FolderLock> folder(std::in_place, index_dir_);
    write_locked(head, folder, [&](const fs::path& temporary) {
      if (files != nullptr) {
        fill_shard(temporary, meta_, layout, entries_, *files, tally, threads_);
      } else {
        zoekt::ShardWriter writer(temporary, meta_, layout);
        for (const zoekt::PartRecord& record : records) writer.add_part_record(record);
        writer.finish();
      }
      std::vector<fs::path> unsynced{temporary};
      for (const Job& part : written)
        unsynced.push_back(index_dir_ / zoekt::shard_file_name(meta_.repo_name, part.number));
      sync_together(std::move(unsynced), index_dir_, !written.empty());
      folder.emplace(index_dir_);
      if (zoekt::file_identity(head) != previous_.head_identity) throw HeadMoved{};
    }, /*durable=*/false);
    head_written_ = true;
    common::sync_path(index_dir_);
    const std::set<int> listed(layout.parts.begin(), layout.parts.end());
    for (const std::string& name : folder_names(index_dir_)) {
      bool temporary = false;
      const auto number = own_number(meta_.repo_name, name, temporary);
      if (number && !temporary && *number != 0 && !listed.contains(*number))
        ::unlink((index_dir_ / name).c_str());
    }
  }

  // Removes the parts of `jobs` that were written, unless the new head
  // names them: the parts of a run that failed are served by no head, and
  // each failed run (a full disk, say) would leave a set more of them.
  void remove_unpublished(std::span<const Job> jobs) const {
    if (head_written_) return;
    for (const Job& job : jobs) {
      if (job.number != 0) ::unlink((index_dir_ / zoekt::shard_file_name(meta_.repo_name, job.number)).c_str());
    }
  }

 private:
  bool head_written_ = false;
  fs::path index_dir_;
  const zoekt::ShardMeta& meta_;
  const std::vector<TreeEntry>& entries_;
  const PreviousShards& previous_;
  const std::size_t threads_;
};

// Writes the jobs handed to it on threads of its own, the oldest first; at
// most as many jobs wait as there are threads, so that memory holds a few
// parts. The first error of a job is rethrown by the next submit() or by
// finish(), after which no other job starts.
class PartWriters {
 public:
  PartWriters(std::size_t threads, std::function<void(Job&)> write) : write_(std::move(write)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~PartWriters() {
    {
      common::MutexLock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  PartWriters(const PartWriters&) = delete;
  PartWriters& operator=(const PartWriters&) = delete;

  void submit(Job& job) {
    common::UniqueLock lock(mutex_);
    while (waiting_.size() >= threads_.size() && !error_) changed_.wait(lock.native());
    if (error_) std::rethrow_exception(error_);
    waiting_.push_back(&job);
    changed_.notify_all();
  }

  void finish() {
    common::UniqueLock lock(mutex_);
    while (!(waiting_.empty() && busy_ == 0) && !error_) changed_.wait(lock.native());
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void serve() {
    common::UniqueLock lock(mutex_);
    for (;;) {
      while (!closed_ && !error_ && waiting_.empty()) changed_.wait(lock.native());
      if (closed_ || error_) return;
      Job* job = waiting_.front();
      waiting_.pop_front();
      ++busy_;
      changed_.notify_all();
      lock.unlock();
      std::exception_ptr failed;
      try {
        write_(*job);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      --busy_;
      if (failed && !error_) error_ = failed;
      changed_.notify_all();
    }
  }

  std::function<void(Job&)> write_;
  common::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> waiting_ GUARDED_BY(mutex_);
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::exception_ptr error_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_;
};

// The head's records of the parts of `layout` (several buckets), once the
// `written` jobs are: a part kept unopened keeps its record; any other
// bucket's record is taken from what this run listed in it (`listed`), took
// from that listing (`entries`) and put in its part, and is left out when
// git could not read one of its blobs.
std::vector<zoekt::PartRecord> part_records(const fs::path& index_dir, const std::string& repo_name,
                                            const zoekt::ShardLayout& layout,
                                            const std::vector<TreeEntry>& listed,
                                            const std::vector<TreeEntry>& entries,
                                            const std::vector<Job>& written, const PreviousShards& previous,
                                            const LearntBlobs& learnt) {
  const auto buckets = static_cast<std::size_t>(layout.buckets);
  std::vector<zoekt::PartRecord> records(buckets);
  std::vector<bool> unreadable(buckets, false), recorded(buckets, false);
  for (const TreeEntry& entry : listed) {
    if (previous.is_unchanged(entry)) continue;
    const auto k = static_cast<std::size_t>(zoekt::bucket_of_path(entry.path, layout.buckets));
    recorded[k] = true;
    ++records[k].too_large;  // until found among the entries taken
    if (const auto blob = learnt.find(entry.oid); blob != learnt.end() && blob->second.missing)
      unreadable[k] = true;
  }
  for (const TreeEntry& entry : entries) {
    zoekt::PartRecord& record =
        records[static_cast<std::size_t>(zoekt::bucket_of_path(entry.path, layout.buckets))];
    --record.too_large;
    ++record.binary;  // until the part's files are counted
    record.bytes += static_cast<std::int64_t>(entry.size);
  }
  std::vector<const Job*> job_of(buckets, nullptr);
  for (const Job& job : written) job_of[static_cast<std::size_t>(*job.bucket)] = &job;
  const std::vector<std::string> digests =
      previous.digests.size() == buckets ? previous.digests : listing_digests(listed, layout.buckets);
  std::vector<zoekt::PartRecord> out;
  for (std::size_t k = 0; k < buckets; ++k) {
    if (!previous.unchanged.empty() && previous.unchanged[k]) {
      out.push_back(*previous.unchanged[k]);
      continue;
    }
    if (!recorded[k] || unreadable[k]) continue;
    zoekt::PartRecord& record = records[k];
    record.bucket = static_cast<int>(k);
    record.listing = digests[k];
    if (layout.parts[k] != 0) {
      if (const Job* job = job_of[k]) {
        if (job->missing_count > 0) continue;
        record.files = static_cast<std::int64_t>(job->files);
      } else {
        record.files = static_cast<std::int64_t>(previous.parts[k]->entries().size());
      }
      record.binary -= record.files;
      record.part = zoekt::file_identity(index_dir / zoekt::shard_file_name(repo_name, layout.parts[k]));
      if (!record.part) continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Builds the repository's shards from `entries` over what `previous` holds;
// false when another run published a head meanwhile (nothing of this run is
// then served).
bool build_shards(const fs::path& repo, const fs::path& index_dir, const zoekt::ShardMeta& meta,
                  const std::vector<TreeEntry>& listed, const std::vector<TreeEntry>& entries,
                  std::size_t parallelism, const PreviousShards& previous, LearntBlobs& learnt,
                  Skipped& skipped) {
  const std::string head_path = (index_dir / zoekt::shard_file_name(meta.repo_name)).string();
  zoekt::ShardLayout layout{choose_buckets(entries, previous), {}};
  const bool same_buckets = previous.head && previous.head->layout().buckets == layout.buckets;
  std::vector<Job> jobs;
  std::size_t kept_files = 0, kept_binary = 0;
  if (layout.buckets == 1) {
    Job all;
    for (std::size_t i = 0; i < entries.size(); ++i) all.indices.push_back(i);
    if (same_buckets && previous.head->meta() == meta &&
        holds_files(*previous.head, previous.binary[0], entries, all.indices)) {
      kept_files = previous.head->entries().size();
      kept_binary = entries.size() - kept_files;
    } else {
      jobs.push_back(std::move(all));
    }
  } else {
    std::vector<std::vector<std::size_t>> buckets(static_cast<std::size_t>(layout.buckets));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      buckets[static_cast<std::size_t>(zoekt::bucket_of_path(entries[i].path, layout.buckets))].push_back(i);
    }
    layout.parts.assign(buckets.size(), 0);
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      if (!previous.unchanged.empty() && previous.unchanged[k]) {
        layout.parts[k] = previous.head->layout().parts[k];
        kept_files += static_cast<std::size_t>(previous.unchanged[k]->files);
        kept_binary += static_cast<std::size_t>(previous.unchanged[k]->binary);
        continue;
      }
      if (buckets[k].empty()) continue;
      const zoekt::Shard* part = same_buckets ? previous.parts[k].get() : nullptr;
      if (part != nullptr && holds_files(*part, previous.binary[k], entries, buckets[k])) {
        layout.parts[k] = previous.head->layout().parts[k];
        kept_files += part->entries().size();
        kept_binary += buckets[k].size() - part->entries().size();
        continue;
      }
      jobs.push_back({.bucket = static_cast<int>(k), .indices = std::move(buckets[k])});
    }
  }
  const bool head_kept = jobs.empty() && previous.head && previous.head->current_format() &&
                         previous.head->meta() == meta && previous.head->layout() == layout;
  skipped.binary += kept_binary;
  if (head_kept) {
    std::cerr << "attempting to index " << kept_files << " total files" << std::endl;
    std::cerr << "kept shard " << head_path << " with " << kept_files << " files: it holds " << meta.commit
              << " already\n";
    return true;
  }

  // The parts written at once share the threads.
  Publisher publisher(index_dir, meta, entries, previous,
                      std::max<std::size_t>(1, parallelism / std::max<std::size_t>(1, jobs.size())));
  Tally tally;
  std::vector<zoekt::PartRecord> records;
  Job* head_files = layout.buckets == 1 && !jobs.empty() ? &jobs.front() : nullptr;
  try {
    if (head_files == nullptr) {
      // Parts are read in order through one git, and written on up to
      // `parallelism` threads, each part whole on one thread.
      BlobReader reader(repo, blobs_from_git(entries, jobs, previous, learnt));
      PartWriters writers(std::max<std::size_t>(1, parallelism),
                          [&publisher, &tally](Job& job) { publisher.write_part(job, tally); });
      for (Job& job : jobs) {
        zoekt::Shard* same_bucket =
            same_buckets ? previous.parts[static_cast<std::size_t>(*job.bucket)].get() : nullptr;
        read_job(reader, repo, parallelism, entries, previous, learnt, same_bucket, job, tally);
        writers.submit(job);
      }
      writers.finish();
      for (const Job& job : jobs) layout.parts[static_cast<std::size_t>(*job.bucket)] = job.number;
      records = part_records(index_dir, meta.repo_name, layout, listed, entries, jobs, previous, learnt);
    } else {
      BlobReader reader(repo, blobs_from_git(entries, jobs, previous, learnt));
      zoekt::Shard* same_bucket = same_buckets ? previous.head.get() : nullptr;
      read_job(reader, repo, parallelism, entries, previous, learnt, same_bucket, *head_files, tally);
    }
    try {
      publisher.publish_head(layout, records, head_files,
                             head_files == nullptr ? std::span<const Job>(jobs) : std::span<const Job>(),
                             tally);
    } catch (const HeadMoved&) {
      return false;
    } catch (const common::OSError& error) {
      throw IndexError("cannot write the shard in " + index_dir.string() + ": " + error.what());
    }
  } catch (...) {
    // The part writers have ended: every number a job holds is settled.
    publisher.remove_unpublished(jobs);
    throw;
  }
  std::cerr << "attempting to index " << tally.indexed + kept_files << " total files" << std::endl;
  skipped.binary += tally.binary;
  skipped.unreadable += tally.unreadable;
  std::cerr << "finished shard " << head_path << " with " << tally.indexed + kept_files << " files ("
            << tally.reused + kept_files << " taken from the previous shard)";
  if (layout.buckets > 1)
    std::cerr << "; wrote " << jobs.size() << " of the parts of " << layout.buckets << " buckets";
  std::cerr << "\n";
  return true;
}

void index_repository(const std::string& argument, const zoekt::Flags& flags) {
  std::error_code ec;
  // Absolute and cleaned, but with symbolic links left as they are: the
  // repository is named after the folder as it was given.
  fs::path repo = fs::absolute(argument).lexically_normal();
  if (!repo.has_filename()) repo = repo.parent_path();
  common::RunResult configured;
  Head head = read_head(argument, repo, configured);
  zoekt::ShardMeta meta{repo_name(repo, configured), head.commit, "HEAD", flags.get_count("file_limit")};

  fs::path index_dir = flags.get_string("index");
  const fs::path head_path = index_dir / zoekt::shard_file_name(meta.repo_name);
  if (flags.get_bool("incremental") && zoekt::read_shard_commit(head_path) == meta.commit) {
    std::cerr << "index for " << meta.repo_name << " is up to date at " << meta.commit << "\n";
    return;
  }

  const std::vector<TreeEntry> listed = zoekt::entries_below(
      head.listed ? std::move(*head.listed) : tree_blobs(repo, meta.commit), work_tree_prefix(repo));
  const auto limit = static_cast<std::size_t>(std::max(flags.get_count("file_limit"), 0LL));
  auto parallelism = static_cast<std::size_t>(std::min(flags.get_count("parallelism"), 64LL));
  try {
    common::make_dirs(index_dir);
  } catch (const common::OSError& error) {
    throw IndexError(std::string("cannot create the index folder: ") + error.what());
  }
  sweep_stale_temporaries(index_dir, meta.repo_name);
  // A run that loses a race with another run of the same repository builds
  // again over what that run published.
  constexpr int ATTEMPTS = 3;
  LearntBlobs learnt;
  std::unordered_set<std::string> warned;
  // The head's records of its parts stand for the parts left unopened
  // unless the tree has grown or shrunk so much that it takes another
  // number of buckets: then every part is opened.
  bool trust_records = true;
  for (int attempt = 1;; ++attempt) {
    Skipped skipped;
    const PreviousShards previous =
        open_previous(index_dir, meta.repo_name, std::max<std::size_t>(parallelism, 1),
                      trust_records ? &listed : nullptr, meta.file_limit);
    // The files of the parts left unopened are neither learnt nor sized.
    std::vector<TreeEntry> elsewhere;
    if (!previous.unchanged.empty()) {
      std::copy_if(listed.begin(), listed.end(), std::back_inserter(elsewhere),
                   [&previous](const TreeEntry& entry) { return !previous.is_unchanged(entry); });
      for (const auto& record : previous.unchanged) {
        if (record) skipped.too_large += static_cast<std::size_t>(record->too_large);
      }
    }
    const std::vector<TreeEntry>& pending = previous.unchanged.empty() ? listed : elsewhere;
    learn_blobs(repo, pending, previous, limit, parallelism, learnt);
    const std::vector<TreeEntry> entries = sized_entries(pending, previous, learnt, limit, warned, skipped);
    if (!previous.unchanged.empty() && choose_buckets(entries, previous) != previous.head->layout().buckets) {
      trust_records = false;
      --attempt;
      continue;
    }
    if (build_shards(repo, index_dir, meta, listed, entries, parallelism, previous, learnt, skipped)) {
      std::cerr << "skipped " << skipped.too_large + skipped.binary + skipped.unreadable << " files: "
                << skipped.too_large << " over the size limit, " << skipped.binary << " binary, "
                << skipped.unreadable << " unreadable\n";
      return;
    }
    if (attempt == ATTEMPTS) throw IndexError("another run kept replacing the shards of " + meta.repo_name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zoekt::keep_freed_heap();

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
