#include "orvello/build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/text.hpp"
#include "orvello/probes.hpp"

namespace trevik::orvello {

namespace fs = std::filesystem;

namespace {

const char* const kInsertFile =
    "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason, "
    "scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)";

const std::string& insert_symbols_sql() {
  static const std::string sql =
      "INSERT INTO syntax_symbols (" + detail::SYNTAX_SYMBOL_COLUMNS +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

std::string read_copy(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int err) {
    throw common::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                          common::repr(path.string()));
  };
  if (fd < 0) fail(errno);
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void bump(CoverageCounts& counts, std::string_view state) {
  if (state == "parsed") ++counts.parsed;
  else if (state == "partial") ++counts.partial;
  else if (state == "failed") ++counts.failed;
  else if (state == "skipped") ++counts.skipped;
  else if (state == "unsupported") ++counts.unsupported;
}

}  // namespace

namespace detail {

void insert_manifest_only(common::Database& scratch, const CapturedFile& file, std::string_view state) {
  auto stmt = scratch.prepare(kInsertFile);
  stmt.bind_all(file.file_path, file.language, file.file_hash, nullptr, std::int64_t{file.in_scope ? 1 : 0},
                state, file.reason);
  stmt.run();
}

void insert_parsed(common::Database& scratch, const syntax::ParsedSyntax& parsed) {
  {
    auto stmt = scratch.prepare(kInsertFile);
    stmt.bind_all(parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity, std::int64_t{1},
                  parsed.state, parsed.reason);
    stmt.run();
  }
  auto stmt = scratch.prepare(insert_symbols_sql());
  for (const auto& s : parsed.symbols) {
    stmt.reset();
    stmt.bind_all(s.symbol, parsed.file_path, s.name, s.qualified_name, std::string(symbols::to_string(s.kind)),
                  s.parent_symbol, s.declaration.start_byte, s.declaration.end_byte, s.declaration.start_line,
                  s.declaration.start_character, s.declaration.end_line, s.declaration.end_character,
                  s.selection.start_byte, s.selection.end_byte, s.selection.start_line,
                  s.selection.start_character, s.selection.end_line, s.selection.end_character);
    stmt.run();
  }
}

std::optional<PreviousFileRow> previous_syntax_file_row(common::Database& conn, std::string_view file_path) {
  auto stmt = conn.prepare(
      "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason FROM syntax_files "
      "WHERE file_path = ?");
  stmt.bind(1, file_path);
  if (!stmt.step()) return std::nullopt;
  return PreviousFileRow{stmt.column_text(0),         stmt.column_optional_text(1),
                         stmt.column_optional_text(2), stmt.column_optional_text(3),
                         stmt.column_int(4),           stmt.column_text(5),
                         stmt.column_optional_text(6)};
}

void copy_previous_rows(common::Database& previous, common::Database& scratch, const PreviousFileRow& row) {
  {
    auto stmt = scratch.prepare(kInsertFile);
    stmt.bind_all(row.file_path, row.language, row.file_hash, row.parser_identity, row.in_scope, row.state,
                  row.reason);
    stmt.run();
  }
  auto select = previous.prepare("SELECT " + SYNTAX_SYMBOL_COLUMNS + " FROM syntax_symbols WHERE file_path = ?");
  select.bind(1, row.file_path);
  auto insert = scratch.prepare(insert_symbols_sql());
  std::vector<common::SqlValue> values(18);
  while (select.step()) {
    insert.reset();
    for (int i = 0; i < 18; ++i) {
      values[i] = select.column_value(i);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
              insert.bind(i + 1, common::Blob{std::string_view(reinterpret_cast<const char*>(v.data()), v.size())});
            } else {
              insert.bind(i + 1, v);
            }
          },
          values[i]);
    }
    insert.run();
  }
}

}  // namespace detail

SyntaxBuildReport build_orvello(const fs::path& db_path, const SourceManifest& manifest,
                                const BuildOptions& options) {
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  fs::remove(db_path);
  auto scratch = common::Database::open(db_path);
  scratch.exec("PRAGMA busy_timeout = 5000");
  scratch.exec(detail::SYNTAX_SCHEMA);
  const bool has_previous = options.previous != nullptr && detail::has_table(*options.previous, "syntax_files");
  const bool hook = static_cast<bool>(options.on_parsed) && !options.parse_for.empty();

  SyntaxBuildReport report;
  common::Transaction transaction(scratch);
  for (const auto& file : manifest.files) {
    if (!file.in_scope) {
      detail::insert_manifest_only(scratch, file, "skipped");
      continue;
    }
    if (!file.language) {
      detail::insert_manifest_only(scratch, file, "unsupported");
      ++report.counts.unsupported;
      continue;
    }
    if (!file.source_path) {
      detail::insert_manifest_only(scratch, file, "skipped");
      ++report.counts.skipped;
      continue;
    }
    const std::string identity = syntax::grammar_identity(*file.language, options.pool.provider());
    std::optional<detail::PreviousFileRow> previous_row;
    if (has_previous) previous_row = detail::previous_syntax_file_row(*options.previous, file.file_path);
    const bool wants_tree = hook && options.parse_for.contains(file.file_path);
    if (previous_row && previous_row->file_hash == file.file_hash && previous_row->parser_identity == identity) {
      detail::copy_previous_rows(*options.previous, scratch, *previous_row);
      ++report.reused_files;
      bump(report.counts, previous_row->state);
      if (wants_tree) {
        const std::string bytes = read_copy(*file.source_path);
        auto tree = options.pool.parse(*file.language, bytes);
        options.on_parsed(file, bytes, tree);
      }
      continue;
    }
    const std::string bytes = read_copy(*file.source_path);
    auto parsed = syntax::extract_file(file.file_path, bytes, *file.language, options.pool);
    detail::insert_parsed(scratch, parsed);
    bump(report.counts, parsed.state);
    if (wants_tree) {
      if (parsed.tree) {
        options.on_parsed(file, bytes, *parsed.tree);
      } else {
        auto tree = options.pool.parse(*file.language, bytes);
        options.on_parsed(file, bytes, tree);
      }
    }
  }
  transaction.commit();
  scratch.close();
  return report;
}

}  // namespace trevik::orvello
