#include "tamberlo/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

#include "common/digest.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/warn.hpp"

#include "interfaces/configuration.hpp"

namespace trevik::tamberlo {

namespace fs = std::filesystem;

SnapshotVersion new_snapshot_version(const std::string& commit_sha) {
  SnapshotVersion version;
  version.generation = common::uuid4_hex();
  version.versioned_name = "index-" + commit_sha + "-" + version.generation + ".db";
  version.published_at = common::format_iso8601(common::now_utc());
  return version;
}

namespace detail {
namespace {

constexpr std::string_view DB_SUFFIX = ".db";

// A bare "index-*.db" file name: no directory part, no NUL.
// Creates (or truncates) `path` with `bytes` and forces it to stable storage.
void write_synced(const fs::path& path, std::string_view bytes) {
  common::write_file_bytes(path, bytes);
  common::sync_path(path);
}

// Removes a file; a missing one is fine, anything else raises.
void unlink_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw common::os_error(errno, path);
}

bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves `from` to the new name `to` (refusing an existing one): a hard link
// and the old name removed, or, where no link can be made (another file
// system), a copy of its bytes and permission bits, `from` left as it is.
// A copy that fails part-way (a full disk) leaves nothing at `to`. The
// caller forces `to` to stable storage.
void move_to_new_file(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());  // best effort: its folder is the run's scratch
  } else {
    if (errno == EEXIST) throw common::os_error(errno, to);
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec.value() == EEXIST) throw common::os_error(ec.value(), to);
    if (ec) {
      ::unlink(to.c_str());  // what the copy wrote before it failed, if anything
      throw common::os_error(ec.value(), from);
    }
  }
}

// `path` opened to hold its file while its name goes: the file's blocks are
// then freed with the last descriptor, not by the unlink or the rename over
// it. An invalid descriptor when it cannot be opened.
common::Fd opened_to_hold(const fs::path& path) {
  return common::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

fs::path temporary_pointer(const fs::path& target_dir) {
  return target_dir / ("." + std::string(POINTER_NAME) + ".tmp-" + std::to_string(::getpid()));
}

// Writes `versioned_name` to the temporary pointer and forces it to stable
// storage; a failure removes it.
void write_temporary_pointer(const fs::path& temporary, const std::string& versioned_name) {
  try {
    write_synced(temporary, versioned_name);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Renames the synced temporary pointer over the pointer; a failed rename
// removes the temporary pointer.
void rename_pointer(const fs::path& target_dir, const fs::path& temporary) {
  const fs::path pointer = target_dir / POINTER_NAME;
  if (::rename(temporary.c_str(), pointer.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw common::os_error(error, pointer);
  }
}

}  // namespace

std::string metadata_name(std::string_view db_filename) {
  if (common::ends_with(db_filename, DB_SUFFIX)) db_filename.remove_suffix(DB_SUFFIX.size());
  return std::string(db_filename) + ".metadata.json";
}

std::string metadata_json(const std::string& slug, const std::string& commit_sha,
                          const SnapshotVersion& version, const std::string& source_hash) {
  return common::write_json(common::JsonObject{
      {"project", configuration::PROJECT},
      {"repo", slug},
      {"branch", configuration::BRANCH},
      {"commit_sha", commit_sha},
      {"published_at", version.published_at},
      {"generation", version.generation},
      {"source_hash", source_hash},
  });
}

void publish_atomically(const fs::path& target_dir, const std::string& versioned_name) {
  const fs::path temporary = temporary_pointer(target_dir);
  write_temporary_pointer(temporary, versioned_name);
  rename_pointer(target_dir, temporary);
  common::sync_path(target_dir);
}

StagedSnapshot::~StagedSnapshot() {
  if (flipped_) return;
  // Best effort: what stays is an orphan the next run removes.
  for (const auto* path : {&temporary_, &metadata_, &db_}) {
    if (*path) ::unlink((*path)->c_str());
  }
}

void StagedSnapshot::stage(const fs::path& final_db, const std::string& slug,
                           const std::optional<fs::path>& root, const std::string& commit_sha,
                           const SnapshotVersion& version, const std::string& source_hash) {
  target_dir_ = configuration::index_dir(slug, root);
  common::make_dirs(target_dir_);
  const fs::path db = target_dir_ / version.versioned_name;
  move_to_new_file(final_db, db);
  db_ = db;
  // The metadata file and the temporary pointer are written first; then
  // the database and the pointer are forced to stable storage on threads
  // of their own while the metadata file is forced here, so that the three
  // waits for the disk overlap; the temporary pointer goes on any error.
  const fs::path temporary = temporary_pointer(target_dir_);
  const fs::path metadata = target_dir_ / metadata_name(version.versioned_name);
  std::exception_ptr metadata_error, pointer_error;
  bool metadata_written = false, pointer_written = false;
  try {
    metadata_ = metadata;
    common::write_file_bytes(metadata, metadata_json(slug, commit_sha, version, source_hash));
    metadata_written = true;
  } catch (...) {
    metadata_error = std::current_exception();
  }
  // The pointer the flip replaces (see take_replaced_pointer).
  replaced_pointer_ = opened_to_hold(target_dir_ / POINTER_NAME);
  try {
    temporary_ = temporary;
    common::write_file_bytes(temporary, version.versioned_name);
    pointer_written = true;
  } catch (...) {
    pointer_error = std::current_exception();
  }
  std::future<void> db_synced = std::async(std::launch::async, [&db] { common::sync_path(db); });
  std::future<void> pointer_synced;
  if (pointer_written)
    pointer_synced = std::async(std::launch::async, [&temporary] { common::sync_path(temporary); });
  if (metadata_written) {
    try {
      common::sync_path(metadata);
    } catch (...) {
      metadata_error = std::current_exception();
    }
  }
  if (pointer_synced.valid()) {
    try {
      pointer_synced.get();
    } catch (...) {
      pointer_error = std::current_exception();
    }
  }
  db_synced.get();
  for (const std::exception_ptr& error : {metadata_error, pointer_error}) {
    if (error) std::rethrow_exception(error);
  }
  ready_ = true;
}

fs::path StagedSnapshot::flip() {
  if (!ready_) throw std::logic_error("no snapshot was staged");
  rename_pointer(target_dir_, *temporary_);
  // From here the pointer names the database: it stays whatever follows.
  flipped_ = true;
  common::sync_path(target_dir_);
  return target_dir_;
}

fs::path publish_snapshot(const fs::path& final_db, const std::string& slug,
                          const std::optional<fs::path>& root, const std::string& commit_sha,
                          const SnapshotVersion& version, const std::string& source_hash) {
  StagedSnapshot staged;
  staged.stage(final_db, slug, root, commit_sha, version, source_hash);
  return staged.flip();
}

std::vector<fs::path> retire_superseded_snapshots(const std::string& slug,
                                                  const std::optional<fs::path>& root,
                                                  const std::string& keep) {
  return SnapshotRetirement(slug, root, keep).retire();
}

SnapshotRetirement::SnapshotRetirement(const std::string& slug, const std::optional<fs::path>& root,
                                       std::string keep, std::vector<common::Fd> held)
    : dir_(configuration::index_dir(slug, root)), keep_(std::move(keep)) {
  try {
    std::error_code ec;
    if (fs::is_directory(dir_, ec)) {
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (common::is_snapshot_file_name(name) && name != keep_) candidates_.push_back(it->path());
      }
      if (ec) throw common::os_error(ec.value(), dir_);
      std::sort(candidates_.begin(), candidates_.end());
    }
  } catch (...) {
    candidates_.clear();
    listing_error_ = std::current_exception();
  }
  // Each file is held open as it is unlinked, so that its name goes at
  // once and the freeing of its blocks, which may wait for the disk, goes
  // with the last descriptor to a process of its own.
  for (const fs::path& db : candidates_) {
    for (const fs::path& path : {db, dir_ / metadata_name(db.filename().string())}) {
      if (common::Fd fd = opened_to_hold(path)) held.push_back(std::move(fd));
    }
  }
  held_ = common::HeldInBackground(std::move(held));
}

std::vector<fs::path> SnapshotRetirement::retire() {
  if (listing_error_) std::rethrow_exception(std::exchange(listing_error_, nullptr));
  std::vector<fs::path> deleted;
  for (const fs::path& db : std::exchange(candidates_, {})) {
    unlink_if_present(db);
    unlink_if_present(dir_ / metadata_name(db.filename().string()));
    deleted.push_back(db);
  }
  held_.release();
  return deleted;
}

PointedSnapshot pointed_snapshot(const std::string& slug, const std::optional<fs::path>& root) {
  const fs::path dir = configuration::index_dir(slug, root);
  const fs::path pointer = dir / POINTER_NAME;
  // Anything but a small regular file there counts as no pointer.
  std::string content;
  if (const int err = common::read_small_file(pointer, content); err != 0) {
    if (err == ENOENT) return {};
    return {.warning = "snapshot pointer cannot be read, building without reuse: " +
                       std::string(common::os_error(err, pointer).what())};
  }
  if (!common::is_valid_utf8(content)) {
    return {.warning = "snapshot pointer " + common::repr(pointer.string()) +
                       " is not UTF-8 text, building without reuse"};
  }
  const std::string name = common::strip(content);
  if (name.empty()) return {};
  if (!common::is_snapshot_file_name(name)) {
    return {.warning = "snapshot pointer " + common::repr(pointer.string()) + " names " + common::repr(name) +
                       ", which is no snapshot file, building without reuse"};
  }
  const fs::path db_path = dir / name;
  if (!names_regular_file(db_path)) return {};
  return {.file = db_path};
}

std::optional<common::Database> open_previous_snapshot(const std::string& slug,
                                                       const std::optional<fs::path>& root,
                                                       std::string* held_warning) {
  auto warn = [held_warning](const std::string& text) {
    if (held_warning) {
      *held_warning = text;
    } else {
      common::warn(text);
    }
  };
  const PointedSnapshot pointed = pointed_snapshot(slug, root);
  if (!pointed.file) {
    if (!pointed.warning.empty()) warn(pointed.warning);
    return std::nullopt;
  }
  const fs::path& db_path = *pointed.file;
  try {
    common::Database db = common::Database::open_uri(common::sqlite_uri(db_path, "mode=ro"));
    // SQLite opens lazily: read the schema once so a damaged file shows here.
    db.exec("SELECT count(*) FROM sqlite_master");
    return db;
  } catch (const common::SqliteError& e) {
    warn("previous snapshot " + common::repr(db_path.string()) + " cannot be read, building without reuse: " +
         std::string(e.what()));
    return std::nullopt;
  }
}

namespace {

constexpr std::string_view PUBLISHED_STAT_HEADER = "trevik published snapshot 1\n";

// The record's text for the file `db` with the stat `st`.
std::string published_stat_text(const fs::path& db, const struct stat& st) {
  std::string text(PUBLISHED_STAT_HEADER);
  text += db.filename().string();
  text += '\n';
  text += common::file_stat_text(common::file_stat_of(st));
  text += '\n';
  return text;
}

}  // namespace

fs::path published_stat_record(const std::string& slug, const std::optional<fs::path>& root) {
  return fs::path(configuration::capture_stat_cache(slug, root)).replace_extension(".published");
}

void record_published_stat(const std::string& slug, const std::optional<fs::path>& root, const fs::path& db) {
  const fs::path record = published_stat_record(slug, root);
  struct stat st;
  try {
    if (::lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw common::os_error(errno, db);
    common::make_parent_dirs(record);
    common::replace_file_bytes(record, published_stat_text(db, st), {.mode = 0600, .durable = false});
  } catch (const common::OSError&) {
    // A record left from an earlier snapshot names another file.
    ::unlink(record.c_str());
  }
}

bool published_stat_holds(const std::string& slug, const std::optional<fs::path>& root, const fs::path& db) {
  std::string recorded;
  struct stat st;
  return common::read_small_file(published_stat_record(slug, root), recorded) == 0 &&
         ::lstat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode) && recorded == published_stat_text(db, st);
}

}  // namespace detail
}  // namespace trevik::tamberlo
