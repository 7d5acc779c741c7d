#include "orvello/capture.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "orvello/listing_internal.hpp"
#include "orvello/capture_internal.hpp"
#include "orvello/listing_internal.hpp"

namespace trevik::orvello {

namespace fs = std::filesystem;

namespace {

std::string copy_name(int counter) {
  char name[32];
  std::snprintf(name, sizeof name, "%08d.src", counter);
  return name;
}

}  // namespace

namespace detail {

std::string fact(std::string_view path, std::string_view mode, bool in_scope,
                 const std::optional<std::string>& file_hash) {
  std::string line;
  line.reserve(path.size() + mode.size() + 72);
  line.append(path).append("\t").append(mode).append("\t").append(in_scope ? "1" : "0").append("\t");
  if (file_hash && !file_hash->empty()) line.append(*file_hash);
  return line;
}

namespace {

// What reading one candidate file found, worked out on a worker thread.
struct Probe {
  enum class Kind { Missing, Symlink, TooLarge, Unreadable, Read };
  Kind kind = Kind::Read;
  int error = 0;       // Missing, Unreadable: errno
  std::string bytes;   // Read, when a copy is to be written
  std::string hash;    // Read
};

Probe probe_file(const fs::path& location, bool keep_bytes) {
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
  // One byte past the limit is enough to tell a file that grew too large.
  const auto limit = static_cast<std::size_t>(MAX_SOURCE_BYTES);
  if (int err = common::read_file(location, probe.bytes, {.regular_only = true, .limit = limit + 1}); err != 0) {
    probe.kind = Probe::Kind::Unreadable;
    probe.error = err;
    return probe;
  }
  if (probe.bytes.size() > limit) {
    probe.kind = Probe::Kind::TooLarge;
    std::string().swap(probe.bytes);
    return probe;
  }
  probe.hash = common::sha256_hex(probe.bytes);
  if (!keep_bytes) std::string().swap(probe.bytes);
  return probe;
}

// Files read and hashed ahead of the walk at most; bounds the bytes held.
constexpr std::size_t READ_AHEAD = 256;

}  // namespace

SourceManifest scan(const fs::path& repo_path, const std::optional<fs::path>& scratch_dir,
                    ScanOptions options) {
  const bool strict = options.strict;
  const auto entries = list_tracked_stage0(repo_path);
  std::vector<CapturedFile> records;
  records.reserve(entries.size());
  common::Sha256 digest;
  bool first_fact = true;
  auto add_fact = [&](const std::string& line) {
    if (!first_fact) digest.update("\n");
    digest.update(line);
    first_fact = false;
  };
  int counter = 0;

  // The walk's decisions that need no file, in order: each entry's class,
  // and the location of each file to read. Resolving stops at the first
  // entry that leaves the repository; the walk raises when it reaches it.
  std::vector<std::optional<Classification>> classes(entries.size());
  std::vector<fs::path> locations;
  std::exception_ptr resolve_error;
  SafeResolver resolver(repo_path);
  for (std::size_t i = 0; i < entries.size() && !resolve_error; ++i) {
    const auto& [mode, path] = entries[i];
    if (!common::is_valid_utf8(path)) continue;
    classes[i] = classify(mode, path);
    if (!classes[i]->in_scope || !classes[i]->language) continue;
    try {
      locations.push_back(resolver.resolve(path));
    } catch (...) {
      resolve_error = std::current_exception();
    }
  }
  // The files are read and hashed on worker threads ahead of the walk.
  common::OrderedWork<Probe> reads(locations.size(), common::worker_count(locations.size(), 16), READ_AHEAD,
                                   [&](std::size_t j) { return probe_file(locations[j], scratch_dir.has_value()); });
  std::size_t next_read = 0;

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [mode, path] = entries[i];
    // A path that is not valid UTF-8 cannot be recorded as text: it is left
    // out of the walk, and the capture names it once.
    if (!common::is_valid_utf8(path)) {
      if (strict) {
        common::warn("skipping tracked path that is not valid UTF-8: " + common::repr(path));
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
    if (next_read == locations.size()) std::rethrow_exception(resolve_error);
    const fs::path& location = locations[next_read];
    Probe probe = reads.take(next_read++);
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
        records.push_back({path, cls.language, std::nullopt, std::nullopt, true, "file exceeds 1 MiB syntax limit"});
        add_fact(fact(path, mode, true, std::nullopt));
        continue;
      case Probe::Kind::Unreadable:
        if (strict) {
          throw SourceCaptureError("failed to read tracked file: " + path,
                                   std::make_exception_ptr(common::os_error(probe.error, location)));
        }
        add_fact(fact(path, mode, true, "!error"));
        continue;
      case Probe::Kind::Read:
        break;
    }
    std::optional<fs::path> source_path;
    if (scratch_dir) {
      ++counter;
      source_path = *scratch_dir / copy_name(counter);
      common::write_file_bytes(*source_path, probe.bytes);
    }
    add_fact(fact(path, mode, true, probe.hash));
    records.push_back({path, cls.language, std::move(probe.hash), std::move(source_path), true, std::nullopt});
  }
  return SourceManifest{std::move(records), digest.hex_digest()};
}

}  // namespace detail

SourceManifest capture_sources(const fs::path& repo_path, const fs::path& scratch_dir) {
  common::make_dirs(scratch_dir);
  return detail::scan(repo_path, scratch_dir, {.strict = true});
}

void validate_sources(const fs::path& repo_path, const SourceManifest& manifest) {
  auto current = detail::scan(repo_path, std::nullopt, {.strict = false});
  if (current.source_hash != manifest.source_hash) {
    throw SourceChangedError("tracked sources changed since capture in " + repo_path.string());
  }
}

}  // namespace trevik::orvello
