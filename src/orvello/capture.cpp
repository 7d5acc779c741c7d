#include "orvello/capture.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "common/warn.hpp"
#include "orvello/listing.hpp"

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
  const auto limit = static_cast<std::size_t>(MAX_SOURCE_BYTES);
  std::string bytes;

  for (const auto& [mode, path] : entries) {
    // A path that is not valid UTF-8 cannot be recorded as text: it is left
    // out of the walk, and the capture names it once.
    if (!common::is_valid_utf8(path)) {
      if (strict) {
        common::warn("skipping tracked path that is not valid UTF-8: " + common::repr(path));
      }
      continue;
    }
    const auto cls = classify(mode, path);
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
    const fs::path location = resolve_safe(repo_path, path);
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) {
      int err = errno;
      if (strict) {
        throw SourceCaptureError("tracked file disappeared: " + path,
                                 std::make_exception_ptr(common::os_error(err, location)));
      }
      add_fact(fact(path, mode, true, "!missing"));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      records.push_back({path, std::nullopt, std::nullopt, std::nullopt, false, "symlink"});
      add_fact(fact(path, mode, false, std::nullopt));
      continue;
    }
    auto too_large = [&, &path = path, &mode = mode] {
      records.push_back({path, cls.language, std::nullopt, std::nullopt, true,
                         "file exceeds 1 MiB syntax limit"});
      add_fact(fact(path, mode, true, std::nullopt));
    };
    if (st.st_size > MAX_SOURCE_BYTES) {
      too_large();
      continue;
    }
    // One byte past the limit is enough to tell a file that grew too large.
    if (int err = common::read_file(location, bytes, {.regular_only = true, .limit = limit + 1}); err != 0) {
      if (strict) {
        throw SourceCaptureError("failed to read tracked file: " + path,
                                 std::make_exception_ptr(common::os_error(err, location)));
      }
      add_fact(fact(path, mode, true, "!error"));
      continue;
    }
    if (bytes.size() > limit) {
      too_large();
      continue;
    }
    std::string hash = common::sha256_hex(bytes);
    std::optional<fs::path> source_path;
    if (scratch_dir) {
      ++counter;
      source_path = *scratch_dir / copy_name(counter);
      common::write_file_bytes(*source_path, bytes);
    }
    add_fact(fact(path, mode, true, hash));
    records.push_back({path, cls.language, std::move(hash), std::move(source_path), true, std::nullopt});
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
