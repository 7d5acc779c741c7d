#include "orvello/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "orvello/capture_internal.hpp"
#include "orvello/listing_internal.hpp"
#include "syntax/source_language.hpp"

namespace trevik::orvello {

namespace fs = std::filesystem;

namespace detail {

void warn_or_hold(std::vector<std::string>* held, std::string warning) {
  if (held) {
    held->push_back(std::move(warning));
  } else {
    common::warn(warning);
  }
}

std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash) {
  std::string line;
  line.reserve(path.size() + mode.size() + 72);
  line.append(path).append("\t").append(mode).append("\t").append(in_scope ? "1" : "0").append("\t");
  if (file_hash && !file_hash->empty()) line.append(*file_hash);
  return line;
}

const StatRecord* StatCache::trusted(const std::string& path, const FileStat& current) const {
  const auto found = files.find(path);
  if (found == files.end()) return nullptr;
  const FileStat& recorded = found->second.stat;
  if (!(recorded == current)) return nullptr;
  if (recorded.mtime_sec >= started || recorded.ctime_sec >= started) return nullptr;
  return &found->second;
}

std::int64_t file_clock_second() {
  // The kernel stamps files from its coarse clock, which may lag the precise
  // one by a tick: a second read from it never lies after a later stamp.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

namespace {

// Stat cache file: a version line, the second the recording capture began,
// one record per file ("<hash> <C++> <size> <mtime s> <ns> <ctime s> <ns>
// <inode> <device> <path>" ended by a NUL, since a path may hold line feeds;
// <C++> is "1" or "0" for a header whose bytes decide its language, "-"
// otherwise), and a last line with the SHA-256 of everything before it.
// The header names the revision of the rule that decided the headers'
// C++ flags as well: a cache written under another rule reads as none.
const std::string STAT_CACHE_HEADER = "trevik capture stat cache 2 cpp-rule " +
                                      std::to_string(syntax::CPP_CONSTRUCTS_RULE_REVISION) + "\n";
constexpr std::string_view STAT_CACHE_TRAILER = "sha256 ";

bool is_content_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads one unsigned or signed decimal number ended by a blank.
template <class Int>
bool take_number(std::string_view& text, Int& value) {
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || next == end || *next != ' ') return false;
  text.remove_prefix(static_cast<std::size_t>(next - text.data()) + 1);
  return true;
}

std::optional<StatCache> parse_stat_cache(std::string_view text) {
  const std::size_t trailer = text.rfind(STAT_CACHE_TRAILER);
  if (trailer == std::string_view::npos || !text.ends_with("\n")) return std::nullopt;
  const std::string_view body = text.substr(0, trailer);
  const std::string_view checksum = text.substr(trailer + STAT_CACHE_TRAILER.size());
  if (checksum.substr(0, checksum.size() - 1) != common::sha256_hex(body)) return std::nullopt;
  std::string_view rest = body;
  if (!rest.starts_with(STAT_CACHE_HEADER)) return std::nullopt;
  rest.remove_prefix(STAT_CACHE_HEADER.size());
  StatCache cache;
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view started = rest.substr(0, line_end);
  const auto [next, error] = std::from_chars(started.data(), started.data() + started.size(), cache.started);
  if (error != std::errc() || next != started.data() + started.size()) return std::nullopt;
  rest.remove_prefix(line_end + 1);
  cache.files.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\0')));
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || nul < 68) return std::nullopt;
    std::string_view line = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    StatRecord record;
    if (!is_content_hash(line.substr(0, 64)) || line[64] != ' ' || line[66] != ' ') return std::nullopt;
    record.hash = line.substr(0, 64);
    switch (line[65]) {
      case '-': break;
      case '0': record.cpp_constructs = false; break;
      case '1': record.cpp_constructs = true; break;
      default: return std::nullopt;
    }
    line.remove_prefix(67);
    FileStat& st = record.stat;
    if (!take_number(line, st.size) || !take_number(line, st.mtime_sec) ||
        !take_number(line, st.mtime_nsec) || !take_number(line, st.ctime_sec) ||
        !take_number(line, st.ctime_nsec) || !take_number(line, st.inode) || !take_number(line, st.device) ||
        line.empty()) {
      return std::nullopt;
    }
    cache.files.insert_or_assign(std::string(line), std::move(record));
  }
  return cache;
}

}  // namespace

StatCache read_stat_cache(const fs::path& path, std::optional<FileStat>* stable) {
  std::string text;
  struct stat before {}, after {};
  if (common::read_file(path, text, {.regular_only = true, .stat_before = &before, .stat_after = &after}) != 0)
    return {};
  if (stable && file_stat_of(before) == file_stat_of(after)) *stable = file_stat_of(before);
  return parse_stat_cache(text).value_or(StatCache{});
}

namespace {

// The records the stat cache file holds as the last capture of this
// process left it, with the file's stat then: validation takes them instead
// of reading and checking the file again while the file keeps that stat.
struct HeldCache {
  fs::path path;
  FileStat stat;
  std::shared_ptr<const StatCache> cache;
};
std::mutex held_mutex;
HeldCache held_cache;

void hold_stat_cache(const fs::path& path, const std::optional<FileStat>& stat, StatCache&& cache) {
  HeldCache held;
  if (stat) held = {path, *stat, std::make_shared<const StatCache>(std::move(cache))};
  const std::lock_guard lock(held_mutex);
  std::swap(held_cache, held);
}

// The records held for `path` when its file still has their stat, else
// none; either way nothing stays held.
std::shared_ptr<const StatCache> take_held_stat_cache(const fs::path& path) {
  HeldCache held;
  {
    const std::lock_guard lock(held_mutex);
    std::swap(held_cache, held);
  }
  struct stat st {};
  if (!held.cache || held.path != path || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !(file_stat_of(st) == held.stat))
    return nullptr;
  return held.cache;
}

}  // namespace

bool same_records(const StatCache& kept, const StatCache& recorded) {
  // A damaged or missing file reads as an empty cache: it is written anew.
  return !recorded.files.empty() && kept.files == recorded.files &&
         std::all_of(kept.files.begin(), kept.files.end(), [&](const auto& entry) {
           const FileStat& st = entry.second.stat;
           return st.mtime_sec < kept.started && st.ctime_sec < kept.started;
         });
}

void write_stat_cache(const fs::path& path, const StatCache& cache) {
  std::string text(STAT_CACHE_HEADER);
  text += std::to_string(cache.started);
  text += '\n';
  for (const auto& [file_path, record] : cache.files) {
    const FileStat& st = record.stat;
    text += record.hash;
    text += ' ';
    text += record.cpp_constructs ? (*record.cpp_constructs ? '1' : '0') : '-';
    text += ' ';
    text += common::file_stat_text(st);
    text += ' ';
    text += file_path;
    text += '\0';
  }
  const std::string checksum = common::sha256_hex(text);
  text.append(STAT_CACHE_TRAILER).append(checksum).append("\n");
  common::make_parent_dirs(path);
  common::replace_file_bytes(path, text, {.mode = 0600, .durable = false});
}

namespace {

// What reading one candidate file found, worked out on a worker thread.
struct Probe {
  enum class Kind { Missing, Symlink, TooLarge, Unreadable, Read };
  Kind kind = Kind::Read;
  int error = 0;      // Missing, Unreadable: errno
  std::string bytes;  // Read, when a copy is to be written
  std::string hash;   // Read
  std::int64_t size = 0;  // Read: the bytes read (or the size the trusted stat tells)
  // For a capture, of a file whose bytes decide its language: whether they
  // hold C++ constructs, as read or as its trusted record tells.
  std::optional<bool> cpp_constructs;
  // Read: the file's stat, when it did not change while the file was read
  // (or when it was left in place, the stat its trusted record holds).
  std::optional<FileStat> stable;
  // Read: not copied, left in the work tree (neither read nor copied when
  // its record is trusted).
  bool in_place = false;
  // Read, when a copy was asked for: where it was written, or the error
  // writing it raised (for the walk to raise at the file's place).
  std::optional<fs::path> copy;
  std::exception_ptr copy_error;
};

// What the file's stat alone settles: a file gone, a symbolic link, a file
// too large, or one whose hash `trusted` vouches for as it stands (when its
// stat is still the recorded one). Validation (no bytes kept) then reads
// nothing, nor does a capture that may leave the file in place unread, as
// long as the record of a `header` (a file whose bytes decide its language)
// tells what decides it; another capture still reads the bytes. None: the
// file is to be read.
std::optional<Probe> probe_by_stat(const fs::path& location, const std::string& path, bool keep_bytes,
                                   const StatCache* trusted, bool may_go_unread, bool header) {
  Probe probe;
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) {
    probe.kind = Probe::Kind::Missing;
    probe.error = errno;
    return probe;
  }
  if (S_ISLNK(st.st_mode)) {
    probe.kind = Probe::Kind::Symlink;
    return probe;
  }
  if (st.st_size > MAX_SOURCE_BYTES) {
    probe.kind = Probe::Kind::TooLarge;
    return probe;
  }
  if (trusted && (!keep_bytes || may_go_unread) && S_ISREG(st.st_mode)) {
    const FileStat current = file_stat_of(st);
    const StatRecord* record = trusted->trusted(path, current);
    if (record && !(keep_bytes && header && !record->cpp_constructs)) {
      probe.hash = record->hash;
      probe.size = st.st_size;
      probe.stable = current;
      probe.in_place = keep_bytes;
      if (keep_bytes && header) probe.cpp_constructs = record->cpp_constructs;
      return probe;
    }
  }
  return std::nullopt;
}

// Where the capture writes a copy: "<n>.src", n being the file's place
// among the files it locates, from 1.
fs::path copy_path(const fs::path& scratch_dir, std::size_t located) {
  char name[32];
  std::snprintf(name, sizeof name, "%08zu.src", located + 1);
  return scratch_dir / name;
}

// What probe_file does with the bytes of a file it reads for a capture: the
// copy to write, and whether the caller still needs the bytes (to decide
// the file's language).
struct CopyRequest {
  fs::path path;
  bool keep_bytes = false;
};

// probe_by_stat, else the file read. A read takes the recorded hash when the
// file kept the trusted stat from before the first read to after the last.
// With `copy` (a capture) the bytes a read gives are written to the copy's
// path here, on the reading thread, and kept only when the request says so;
// a file that may stay in place and kept a stat older than `in_place_before`
// (the second the capture began) through the read is left in the work tree
// instead (its bytes still kept when the request says so), as the record
// the capture makes of it would let the next capture leave it.
Probe probe_file(const fs::path& location, const std::string& path, bool keep_bytes, const StatCache* trusted,
                 bool may_go_unread, bool may_stay_in_place, const CopyRequest* copy = nullptr,
                 std::optional<std::int64_t> in_place_before = std::nullopt) {
  if (auto settled = probe_by_stat(location, path, keep_bytes, trusted, may_go_unread,
                                   copy != nullptr && copy->keep_bytes))
    return std::move(*settled);
  Probe probe;
  // One byte past the limit is enough to tell a file that grew too large.
  const auto limit = static_cast<std::size_t>(MAX_SOURCE_BYTES);
  struct stat before {
  }, after{};
  if (int err = common::read_file(
          location, probe.bytes,
          {.regular_only = true, .limit = limit + 1, .stat_before = &before, .stat_after = &after});
      err != 0) {
    probe.kind = Probe::Kind::Unreadable;
    probe.error = err;
    return probe;
  }
  if (probe.bytes.size() > limit) {
    probe.kind = Probe::Kind::TooLarge;
    std::string().swap(probe.bytes);
    return probe;
  }
  probe.size = static_cast<std::int64_t>(probe.bytes.size());
  const FileStat stat_before = file_stat_of(before);
  if (stat_before == file_stat_of(after)) probe.stable = stat_before;
  const std::string* hash = trusted && probe.stable ? trusted->trusted_hash(path, stat_before) : nullptr;
  probe.hash = hash ? *hash : common::sha256_hex(probe.bytes);
  if (copy && may_stay_in_place && in_place_before && probe.stable &&
      probe.stable->mtime_sec < *in_place_before && probe.stable->ctime_sec < *in_place_before) {
    probe.in_place = true;
    if (!copy->keep_bytes) std::string().swap(probe.bytes);
  } else if (copy) {
    try {
      common::write_file_bytes(copy->path, probe.bytes);
      probe.copy = copy->path;
    } catch (...) {
      probe.copy_error = std::current_exception();
    }
    if (!copy->keep_bytes) std::string().swap(probe.bytes);
  }
  if (!keep_bytes) std::string().swap(probe.bytes);
  return probe;
}

// Files read and hashed ahead of the walk at most; bounds the bytes held.
constexpr std::size_t READ_AHEAD = 256;
// Entries classified, located and stat'ed on one thread at least. No file is
// read, and no parse starts, before every entry is located, and locating
// one checks the folders on its path: with two threads for Go's cmd/go
// (1,153 entries) the capture took 8 ms of the run's way to its first
// parse, with eight 6 ms.
constexpr std::size_t CLASSIFIED_PER_THREAD = 128;

}  // namespace

SourceManifest scan(const fs::path& repo_path, const std::optional<fs::path>& scratch_dir,
                    ScanOptions options) {
  const bool strict = options.strict;
  if (options.recorded) options.recorded->started = file_clock_second();
  const auto entries = options.index ? stage0_entries(*options.index) : list_tracked_stage0(repo_path);
  std::vector<CapturedFile> records;
  records.reserve(entries.size());
  common::Sha256 digest;
  bool first_fact = true;
  auto add_fact = [&](const std::string& line) {
    if (!first_fact) digest.update("\n");
    digest.update(line);
    first_fact = false;
  };

  // The walk's decisions that need no file, in order: each entry's class,
  // and the location of each file to read. Resolving stops at the first
  // entry that leaves the repository; the walk raises when it reaches it.
  // What the stats settle is known with the locations; the files left are
  // read and hashed on worker threads ahead of the walk.
  const bool keep_bytes = scratch_dir.has_value();
  // Whether a file whose record is trusted may go unread: a header whose
  // bytes decide its language goes unread only when its record tells what
  // they decide.
  const bool may_go_unread = options.trusted_in_place;
  auto header = [&](const std::string& path, const Classification& cls) {
    return keep_bytes && syntax::bytes_decide_language(path, *cls.language);
  };
  // With no record to trust, every file is read.
  const bool any_trusted = options.trusted && !options.trusted->files.empty();
  std::vector<std::optional<Classification>> classes(entries.size());
  std::vector<std::optional<fs::path>> resolved(entries.size());
  std::vector<std::exception_ptr> escapes(entries.size());
  std::vector<std::optional<Probe>> probed(entries.size());
  // Classes, locations and stats are each a matter of one entry: slices of
  // the entries are worked out on threads of their own, each with its own
  // resolver, and taken in order below.
  common::run_slices(entries.size(), common::worker_count(entries.size(), CLASSIFIED_PER_THREAD),
                     [&](std::size_t first, std::size_t last, std::size_t) {
                       SafeResolver resolver(repo_path);
                       for (std::size_t i = first; i < last; ++i) {
                         const auto& [mode, path] = entries[i];
                         if (!common::is_valid_utf8(path)) continue;
                         classes[i] = classify(mode, path);
                         if (!classes[i]->in_scope || !classes[i]->language) continue;
                         try {
                           resolved[i] = resolver.resolve(path);
                         } catch (...) {
                           escapes[i] = std::current_exception();
                           continue;
                         }
                         if (any_trusted)
                           probed[i] = probe_by_stat(*resolved[i], path, keep_bytes, options.trusted,
                                                     may_go_unread, header(path, *classes[i]));
                       }
                     });
  std::vector<std::size_t> located;  // the entries of the files to walk to, in order
  std::vector<std::size_t> to_read;  // the places in `located` of those the stats left
  located.reserve(entries.size());
  if (options.recorded) options.recorded->files.reserve(entries.size());
  std::exception_ptr resolve_error;
  // The C and C++ sources beside each ".h" header, for headers whose content
  // does not say which of the two they are written in.
  syntax::SourceLanguages beside;
  for (std::size_t i = 0; i < entries.size() && !resolve_error; ++i) {
    if (!classes[i] || !classes[i]->in_scope || !classes[i]->language) continue;
    beside.add(entries[i].path);
    if (escapes[i]) {
      resolve_error = escapes[i];
      continue;
    }
    if (!probed[i]) to_read.push_back(located.size());
    located.push_back(i);
  }
  // A capture's copies are written by the threads that read the files.
  const std::optional<std::int64_t> in_place_before =
      options.trusted_in_place && options.recorded ? std::optional(options.recorded->started) : std::nullopt;
  common::OrderedWork<Probe> reads(
      to_read.size(), common::worker_count(to_read.size(), 16), READ_AHEAD, [&](std::size_t k) {
        const std::size_t j = to_read[k];
        const std::string& path = entries[located[j]].path;
        std::optional<CopyRequest> copy;
        if (scratch_dir) copy = CopyRequest{copy_path(*scratch_dir, j), header(path, *classes[located[j]])};
        Probe probe = probe_file(*resolved[located[j]], path, keep_bytes, options.trusted, may_go_unread,
                                 options.trusted_in_place, copy ? &*copy : nullptr, in_place_before);
        // What decides the language is found here, beside the read, and the
        // bytes then let go.
        if (copy && copy->keep_bytes && probe.kind == Probe::Kind::Read && !probe.cpp_constructs) {
          probe.cpp_constructs = syntax::has_cpp_constructs(probe.bytes);
          std::string().swap(probe.bytes);
        }
        return probe;
      });
  std::size_t next_read = 0, next_unsettled = 0;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Ctrl-C ends a capture of a large tree at the file it reached, and so
    // does a caller that abandoned it.
    common::check_interrupt();
    if (options.abandoned && options.abandoned->load(std::memory_order_relaxed)) throw CaptureAbandoned();
    const auto& [mode, path] = entries[i];
    // A path that is not valid UTF-8 cannot be recorded as text: it is left
    // out of the walk, and the capture names it once.
    if (!classes[i]) {
      if (strict) {
        warn_or_hold(options.warnings, "skipping tracked path that is not valid UTF-8: " + common::repr(path));
      }
      continue;
    }
    const Classification& cls = *classes[i];
    if (!cls.in_scope) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, cls.reason});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    if (!cls.language) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"});
      add_fact(fact(path, mode, true, std::nullopt));
      continue;
    }
    if (next_read == located.size()) std::rethrow_exception(resolve_error);
    fs::path& location = *resolved[i];
    Probe probe = probed[i] ? std::move(*probed[i]) : reads.take(next_unsettled++);
    ++next_read;
    switch (probe.kind) {
      case Probe::Kind::Missing:
        if (strict) {
          throw SourceCaptureError("tracked file disappeared: " + path,
                                   std::make_exception_ptr(common::os_error(probe.error, location)));
        }
        add_fact(fact(path, mode, true, "!missing"));
        continue;
      case Probe::Kind::Symlink:
        records.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, "symlink"});
        add_fact(fact(path, mode, false, std::nullopt));
        continue;
      case Probe::Kind::TooLarge:
        records.push_back(
            {path, cls.language, std::nullopt, std::nullopt, true, "file exceeds 1 MiB syntax limit"});
        add_fact(fact(path, mode, true, std::nullopt));
        continue;
      case Probe::Kind::Unreadable:
        if (strict) {
          throw SourceCaptureError("failed to read tracked file: " + path,
                                   std::make_exception_ptr(common::os_error(probe.error, location)));
        }
        add_fact(fact(path, mode, true, "!error"));
        continue;
      case Probe::Kind::Read: break;
    }
    std::optional<fs::path> source_path;
    if (probe.in_place) {
      source_path = std::move(location);
    } else if (scratch_dir) {
      if (probe.copy_error) std::rethrow_exception(probe.copy_error);
      source_path = std::move(probe.copy);
    }
    add_fact(fact(path, mode, true, probe.hash));
    if (options.recorded && probe.stable && probe.stable->mtime_sec < options.recorded->started &&
        probe.stable->ctime_sec < options.recorded->started) {
      options.recorded->files.insert_or_assign(path, StatRecord{*probe.stable, probe.hash, probe.cpp_constructs});
    }
    // A capture decides a header's language from its bytes; validation keeps
    // no bytes and compares only the digest, which holds no language.
    std::optional<std::string> language =
        probe.cpp_constructs ? syntax::header_language(path, *probe.cpp_constructs, beside) : cls.language;
    records.push_back({path, std::move(language), std::move(probe.hash), std::move(source_path), true,
                       std::nullopt, probe.size});
  }
  return SourceManifest{std::move(records), digest.hex_digest()};
}

}  // namespace detail

std::shared_ptr<StatCacheRead> read_stat_cache_ahead(const fs::path& path) {
  auto read = std::make_shared<StatCacheRead>();
  read->path = path;
  read->cache = detail::read_stat_cache(path, &read->stable);
  return read;
}

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir,
                               const CaptureOptions& options) {
  common::make_dirs(scratch_dir);
  if (!options.stat_cache)
    return detail::scan(repo_path, scratch_dir,
                        {.strict = true,
                         .index = options.index,
                         .warnings = options.warnings,
                         .abandoned = options.abandoned});
  std::optional<detail::FileStat> previous_stat;
  detail::StatCache previous;
  const std::shared_ptr<StatCacheRead> ahead = options.stat_cache_read ? options.stat_cache_read() : nullptr;
  if (ahead && ahead->path == *options.stat_cache) {
    previous = std::move(ahead->cache);
    previous_stat = ahead->stable;
  } else {
    previous = detail::read_stat_cache(*options.stat_cache, &previous_stat);
  }
  detail::StatCache recorded;
  SourceManifest manifest = detail::scan(repo_path, scratch_dir,
                                         {.strict = true,
                                          .trusted = &previous,
                                          .trusted_in_place = options.trusted_in_place,
                                          .recorded = &recorded,
                                          .index = options.index,
                                          .warnings = options.warnings,
                                          .abandoned = options.abandoned});
  if (options.may_record && !options.may_record()) return manifest;
  // A capture that recorded what the cache holds already leaves the file as
  // it is: each of its records lies before the second its own capture began
  // as well, so it vouches for every file this one's would.
  if (detail::same_records(previous, recorded)) {
    detail::hold_stat_cache(*options.stat_cache, previous_stat, std::move(previous));
    return manifest;
  }
  try {
    detail::write_stat_cache(*options.stat_cache, recorded);
    struct stat st {};
    std::optional<detail::FileStat> written;
    if (::lstat(options.stat_cache->c_str(), &st) == 0) written = detail::file_stat_of(st);
    detail::hold_stat_cache(*options.stat_cache, written, std::move(recorded));
  } catch (const common::OSError& e) {
    detail::hold_stat_cache(*options.stat_cache, std::nullopt, {});
    detail::warn_or_hold(options.warnings, "cannot write the capture's stat cache: " + std::string(e.what()));
  }
  return manifest;
}

std::optional<std::string> index_checksum(const fs::path& repo_path) {
  if (std::getenv("GIT_INDEX_FILE") != nullptr) return std::nullopt;
  const common::Fd fd(::open((repo_path / ".git" / "index").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64) return std::nullopt;
  std::string tail(20, '\0');
  if (::pread(fd.get(), tail.data(), tail.size(), st.st_size - 20) != 20) return std::nullopt;
  if (tail.find_first_not_of('\0') == std::string::npos) return std::nullopt;
  return tail;
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest,
                      const CaptureOptions& options) {
  // The records the capture left in the file, as it held them when the
  // file is still as it left it.
  std::shared_ptr<const detail::StatCache> trusted;
  if (options.stat_cache) {
    trusted = detail::take_held_stat_cache(*options.stat_cache);
    if (!trusted) trusted = std::make_shared<const detail::StatCache>(detail::read_stat_cache(*options.stat_cache));
  }
  const bool same_index =
      options.index && options.index_checksum && index_checksum(repo_path) == options.index_checksum;
  auto current = detail::scan(repo_path, std::nullopt,
                              {.strict = false,
                               .trusted = trusted.get(),
                               .index = same_index ? options.index : nullptr});
  if (current.source_hash != manifest.source_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
  }
}

}  // namespace trevik::orvello
