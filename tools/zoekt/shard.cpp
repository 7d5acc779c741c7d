#include "zoekt/shard.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <utility>

#include "common/text.hpp"

namespace trevik::zoekt {

namespace {

constexpr std::string_view FORMAT_NAME = "trevik-zoekt-shard";
constexpr std::string_view FORMAT_VERSION = "1";

struct LanguageInfo {
  std::string_view extension;
  std::string_view name;
};

// The languages the rest of the system parses, under the names zoekt gives them.
constexpr std::array<LanguageInfo, 31> LANGUAGES{{
    {".py", "Python"},     {".js", "JavaScript"}, {".jsx", "JavaScript"}, {".mjs", "JavaScript"},
    {".cjs", "JavaScript"}, {".ts", "TypeScript"}, {".mts", "TypeScript"}, {".cts", "TypeScript"},
    {".tsx", "TSX"},       {".java", "Java"},     {".kt", "Kotlin"},      {".kts", "Kotlin"},
    {".swift", "Swift"},   {".go", "Go"},         {".rb", "Ruby"},        {".rs", "Rust"},
    {".c", "C"},           {".h", "C"},           {".cpp", "C++"},        {".cc", "C++"},
    {".cxx", "C++"},       {".hpp", "C++"},       {".hh", "C++"},         {".hxx", "C++"},
    {".cs", "C#"},         {".php", "PHP"},       {".scala", "Scala"},    {".sc", "Scala"},
    {".sh", "Shell"},      {".bash", "Shell"},    {".sql", "SQL"},
}};

// Other names "lang:" accepts for a language, lower-case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LANGUAGE_ALIASES{{
    {"cpp", "C++"},
    {"csharp", "C#"},
    {"bash", "Shell"},
    {"sh", "Shell"},
    {"golang", "Go"},
    {"kts", "Kotlin"},
}};

// FTS5 query: every distinct trigram of `lowered`, each a quoted token, ANDed.
std::string trigram_query(std::string_view lowered) {
  std::set<std::string> seen;
  std::string query;
  for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) {
    std::string gram(lowered.substr(i, 3));
    if (!seen.insert(gram).second) continue;
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char c : gram) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

}  // namespace

std::string query_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string shard_file_name(std::string_view repo_name) {
  return query_escape(repo_name) + "_v" + std::string(SHARD_VERSION) + ".00000.zoekt";
}

std::string language_for_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view extension = base.substr(dot);
  for (const auto& info : LANGUAGES) {
    if (info.extension == extension) return std::string(info.name);
  }
  return "";
}

bool language_matches(std::string_view value, std::string_view language) {
  if (language.empty()) return false;
  std::string wanted = common::lower(value);
  if (wanted == common::lower(language)) return true;
  for (const auto& [alias, name] : LANGUAGE_ALIASES) {
    if (wanted == alias && name == language) return true;
  }
  return false;
}

namespace {

// The trigram index is split into tables over contiguous runs of file ids,
// so that each can be built on a thread of its own.
std::string trigram_table(std::size_t k) { return "trigrams_" + std::to_string(k); }

std::string create_trigram_table(std::size_t k) {
  return "CREATE VIRTUAL TABLE " + trigram_table(k) +
         " USING fts5(content, tokenize='trigram', content='', detail='none', columnsize=0);";
}

// The tables in which FTS5 keeps a trigram table's index.
constexpr std::array<std::string_view, 3> TRIGRAM_SHADOW_TABLES{"_data", "_idx", "_config"};

void set_build_pragmas(common::Database& db) {
  // The files are private until the shard is renamed into place; durability
  // comes from the caller's fsync before that rename.
  db.exec(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=8192;"
      " PRAGMA cache_size=-131072;");
}

// Builds trigram table `k` over files [begin, end) (ids begin+1 ...) in a database of its own.
void build_trigram_part(const std::filesystem::path& part, std::size_t k,
                        const std::vector<ShardFile>& files, std::size_t begin, std::size_t end) {
  auto db = common::Database::open(part, common::Database::Mode::ReadWriteCreate);
  set_build_pragmas(db);
  std::string table = trigram_table(k);
  db.exec(create_trigram_table(k) +
          // Merge the index segments once, at the end, not while loading.
          "INSERT INTO " + table + "(" + table +
          ", rank) VALUES('automerge', 0);"
          "INSERT INTO " +
          table + "(" + table + ", rank) VALUES('crisismerge', 2000);");
  common::Transaction tx(db);
  auto put = db.prepare("INSERT INTO " + table + "(rowid, content) VALUES(?, ?)");
  for (std::size_t i = begin; i < end; ++i) {
    put.bind(1, static_cast<std::int64_t>(i + 1)).bind(2, std::string_view(files[i].content)).run();
    put.reset();
  }
  db.exec("INSERT INTO " + table + "(" + table + ") VALUES('optimize')");
  tx.commit();
}

// Splits [0, files) into at most `parts` contiguous runs of about equal bytes.
std::vector<std::pair<std::size_t, std::size_t>> partition(const std::vector<ShardFile>& files,
                                                           std::size_t parts) {
  std::size_t total = 0;
  for (const auto& file : files) total += file.content.size() + 1;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0, filled = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    filled += files[i].content.size() + 1;
    if (filled * parts >= total * (out.size() + 1) && out.size() + 1 < parts) {
      out.emplace_back(begin, i + 1);
      begin = i + 1;
    }
  }
  out.emplace_back(begin, files.size());
  return out;
}

}  // namespace

void write_shard(const std::filesystem::path& path, const ShardMeta& meta,
                 const std::vector<ShardFile>& files, int parallelism) {
  auto runs = partition(files, static_cast<std::size_t>(std::max(parallelism, 1)));
  std::string stem = path.string();
  if (stem.ends_with(".tmp")) stem.resize(stem.size() - 4);
  std::vector<std::filesystem::path> parts;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    parts.emplace_back(stem + ".part" + std::to_string(k) + ".tmp");
  }
  struct RemoveParts {
    std::vector<std::filesystem::path>& parts;
    ~RemoveParts() {
      std::error_code ignored;
      for (const auto& part : parts) std::filesystem::remove(part, ignored);
    }
  } remove_parts{parts};

  std::vector<std::exception_ptr> errors(runs.size());
  std::vector<std::thread> builders;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    builders.emplace_back([&, k] {
      try {
        build_trigram_part(parts[k], k, files, runs[k].first, runs[k].second);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
  }
  struct Join {
    std::vector<std::thread>& threads;
    ~Join() {
      for (auto& thread : threads) thread.join();
    }
  } join{builders};

  auto db = common::Database::open(path, common::Database::Mode::ReadWriteCreate);
  set_build_pragmas(db);
  db.exec(
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL, language TEXT NOT NULL,"
      " size INTEGER NOT NULL, content BLOB NOT NULL);");
  common::Transaction tx(db);
  auto put_meta = db.prepare("INSERT INTO meta(key, value) VALUES(?, ?)");
  std::string tables = std::to_string(runs.size());
  for (const auto& [key, value] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"format", FORMAT_NAME},
           {"format_version", FORMAT_VERSION},
           {"repo_name", meta.repo_name},
           {"commit", meta.commit},
           {"branch", meta.branch},
           {"trigram_tables", tables}}) {
    put_meta.bind_all(key, value).run();
    put_meta.reset();
  }
  auto put_file =
      db.prepare("INSERT INTO files(id, path, language, size, content) VALUES(?, ?, ?, ?, ?)");
  std::int64_t id = 0;
  for (const auto& file : files) {
    put_file.bind(1, ++id)
        .bind(2, file.path)
        .bind(3, file.language)
        .bind(4, static_cast<std::int64_t>(file.content.size()))
        .bind(5, common::Blob{file.content})
        .run();
    put_file.reset();
  }
  tx.commit();

  for (auto& thread : builders) thread.join();
  builders.clear();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  // Each part's index moves in whole: its FTS5 tables are copied row by row
  // into the same tables of a fresh, identical trigram table here.
  for (std::size_t k = 0; k < runs.size(); ++k) {
    db.exec(create_trigram_table(k));
    db.prepare("ATTACH DATABASE ? AS part").bind(1, parts[k].string()).run();
    common::Transaction copy(db);
    for (std::string_view shadow : TRIGRAM_SHADOW_TABLES) {
      std::string table = trigram_table(k) + std::string(shadow);
      db.exec("DELETE FROM main." + table + "; INSERT INTO main." + table + " SELECT * FROM part." +
              table + ";");
    }
    copy.commit();
    db.exec("DETACH DATABASE part");
  }
}

std::optional<std::string> read_shard_commit(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto db = common::Database::open_read_only(std::filesystem::absolute(path));
    auto stmt = db.prepare("SELECT value FROM meta WHERE key = 'commit'");
    if (stmt.step()) return stmt.column_text(0);
  } catch (const common::SqliteError&) {
  }
  return std::nullopt;
}

Shard::Shard(const std::filesystem::path& path) {
  try {
    // Shards are only ever replaced by renaming a finished file over them, so
    // the open file never changes underneath this connection.
    db_ = common::Database::open_read_only(std::filesystem::absolute(path), /*immutable=*/true);
    db_.exec("PRAGMA mmap_size=1073741824");
    auto meta = db_.prepare("SELECT key, value FROM meta");
    bool is_shard = false;
    std::size_t tables = 0;
    while (meta.step()) {
      std::string key = meta.column_text(0);
      std::string value = meta.column_text(1);
      if (key == "format") is_shard = value == FORMAT_NAME;
      if (key == "repo_name") meta_.repo_name = value;
      if (key == "commit") meta_.commit = value;
      if (key == "branch") meta_.branch = value;
      if (key == "trigram_tables") tables = std::stoul(value);
    }
    if (!is_shard) throw ShardError(path.string() + ": not a shard file");
    auto files = db_.prepare("SELECT id, path, language, size FROM files ORDER BY id");
    while (files.step()) {
      entries_.push_back(
          {files.column_int(0), files.column_text(1), files.column_text(2), files.column_int(3)});
      content_bytes_ += entries_.back().size;
    }
    content_stmt_ = db_.prepare("SELECT content FROM files WHERE id = ?");
    for (std::size_t k = 0; k < tables; ++k) {
      std::string table = trigram_table(k);
      trigram_stmts_.push_back(db_.prepare("SELECT rowid FROM " + table + " WHERE " + table +
                                           " MATCH ? ORDER BY rowid"));
    }
  } catch (const ShardError&) {
    throw;
  } catch (const std::exception&) {
    throw ShardError(path.string() + ": cannot read shard", std::current_exception());
  }
}

std::string Shard::content(std::int64_t id) {
  std::lock_guard lock(mutex_);
  content_stmt_.reset();
  content_stmt_.bind(1, id);
  std::string out = content_stmt_.step() ? content_stmt_.column_blob(0) : std::string();
  content_stmt_.reset();
  return out;
}

std::vector<std::int64_t> Shard::files_with_trigrams(std::string_view lowered) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  std::string query = trigram_query(lowered);
  // The tables hold ascending runs of ids, so their answers concatenate in order.
  for (auto& stmt : trigram_stmts_) {
    stmt.reset();
    stmt.bind(1, query);
    while (stmt.step()) ids.push_back(stmt.column_int(0));
    stmt.reset();
  }
  return ids;
}

}  // namespace trevik::zoekt
