#include "fennick/fennick.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::fennick {
namespace {

std::string coordinates(std::string_view project, std::string_view repo, std::string_view branch) {
  return std::string(project) + "/" + std::string(repo) + "@" + std::string(branch);
}

// A metadata value as text: strings as they are, other JSON values in their
// JSON form; null is none.
std::optional<std::string> text_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string read_pointer(const std::filesystem::path& root, std::string_view project, std::string_view repo,
                         std::string_view branch) {
  const std::filesystem::path pointer = common::snapshot_dir(root, project, repo, branch) / POINTER_FILENAME;
  std::string bytes;
  if (const int error = common::read_small_file(pointer, bytes); error != 0) {
    const auto cause = std::make_exception_ptr(common::os_error(error, pointer));
    if (error != ENOENT) std::rethrow_exception(cause);
    throw IndexNotFoundError("no published index for " + coordinates(project, repo, branch), cause);
  }
  std::string content = common::strip(common::decode_utf8_strict(bytes));
  if (content.empty()) {
    throw IndexNotFoundError("empty pointer file for " + coordinates(project, repo, branch));
  }
  return content;
}

std::optional<IndexMetadata> read_metadata(const std::filesystem::path& root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content) {
  // The content names a file in the snapshot directory and nowhere else.
  if (!is_bare_file_name(pointer_content)) return std::nullopt;
  std::string name(pointer_content);
  if (common::ends_with(name, ".db")) name.resize(name.size() - 3);
  name += ".metadata.json";

  std::string bytes;
  try {
    if (common::read_small_file(common::snapshot_dir(root, project, repo, branch) / name, bytes) != 0) {
      return std::nullopt;
    }
  } catch (const common::ValueError&) {
    return std::nullopt;  // coordinates that name no snapshot directory
  }
  // The JSON reading accepts neither a byte-order mark nor invalid UTF-8, nor
  // nesting deeper than a metadata file ever has.
  if (common::starts_with(bytes, common::UTF8_BOM) || !common::is_valid_utf8(bytes) ||
      !common::json_depth_within(bytes, common::JSON_RECORD_MAX_DEPTH)) {
    return std::nullopt;
  }
  const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also a parse failure (discarded)

  auto field = [&](const char* key) -> std::optional<std::optional<std::string>> {
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    return text_of(*it);
  };
  // The three coordinates are always text: an absent key or a null value
  // gives the argument of the read.
  auto with_default = [&](const char* key, std::string_view fallback) {
    auto v = field(key);
    return v && *v ? **v : std::string(fallback);
  };
  IndexMetadata metadata;
  metadata.project = with_default("project", project);
  metadata.repo = with_default("repo", repo);
  metadata.branch = with_default("branch", branch);
  metadata.commit_sha = field("commit_sha").value_or(std::nullopt);
  metadata.published_at = field("published_at").value_or(std::nullopt);
  metadata.generation = field("generation").value_or(std::nullopt);
  metadata.source_hash = field("source_hash").value_or(std::nullopt);
  return metadata;
}

IndexConnectionCache::IndexConnectionCache(std::filesystem::path root, std::size_t max_size)
    : root_(std::move(root)), connections_(max_size) {}

std::size_t IndexConnectionCache::KeyHash::operator()(const Key& key) const noexcept {
  return common::hash_values(std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key));
}

std::pair<SnapshotConnection, std::optional<IndexMetadata>> IndexConnectionCache::get_connection(
    std::string_view project, std::string_view repo, std::string_view branch) {
  const std::string content = read_pointer(root_, project, repo, branch);
  if (!common::is_snapshot_file_name(content)) {
    throw IndexNotFoundError("pointer for " + coordinates(project, repo, branch) + " names " +
                             common::repr(content) + ", which is not a snapshot file name");
  }
  const Key key{std::string(project), std::string(repo), std::string(branch), content};
  // A connection of a racing miss on the same key that is not kept stays
  // with its borrower; evicted ones close when their last borrower lets go.
  SnapshotConnection connection = connections_.get_or_build(key, [&] {
    const std::filesystem::path db_path = common::snapshot_dir(root_, project, repo, branch) / content;
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec)) {
      throw IndexNotFoundError("pointer for " + coordinates(project, repo, branch) +
                               " references missing file " + db_path.string());
    }
    auto db =
        std::make_shared<common::Database>(common::Database::open_read_only(db_path, /*immutable=*/true));
    // Read calls, not a memory map: a snapshot cut short by an outside hand
    // while it is mapped kills the process with SIGBUS at the first page
    // past its new end, where a read call fails the one query with
    // SQLite's error. The connection's own page cache, filled only with the
    // pages it reads, holds up to 16 MiB so that a warm lookup that scans
    // the declarations reads none again.
    db->exec("PRAGMA mmap_size = 0");
    try {
      db->exec("PRAGMA cache_size = -16384");
    } catch (const common::SqliteError&) {
      // The pragma reads the schema: a file that is no database fails it
      // here, and fails its first use with the same error.
    }
    return db;
  });
  return {connection, read_metadata(root_, project, repo, branch, content)};
}

void IndexConnectionCache::close_all() { connections_.clear(); }

}  // namespace trevik::fennick
