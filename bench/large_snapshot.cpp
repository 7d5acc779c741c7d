/*
 * Builds two synthetic snapshots in memory, with no source files or parser behind them. Names,
 * paths and positions are computed from loop indexes through shared helpers. The exported name
 * functions go through the same helpers, so a benchmark can ask for file 500, class 42 and get the
 * exact string stored in the snapshot. The first snapshot pairs a SCIP index with matching syntax
 * declarations, while the second holds syntax declarations alone.
 */
#include "large_snapshot.hpp"

#include <cstdio>

namespace trevik::bench {

using query::fixture::Declaration;
using query::fixture::FileRow;
using query::fixture::scip_symbol;
using query::fixture::SnapshotContents;

namespace {

constexpr int FILES = 1000;
// 100 is the most that two digits can number: `cls(99)` is "Cls99", five characters, which is what
// the fixed columns 6 to 11 and 8 to 13 below rely on. A class numbered 100 would have a
// six-character name.
constexpr int CLASSES = 100;
constexpr int PLAIN_FILES = 100;
constexpr int PLAIN_DECLARATIONS = 20;

// Pads with zeros to at least `width` digits but never cuts: `number(7, 3)` is "007", while
// `number(123, 2)` stays "123".
std::string number(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

std::string module(int file) { return "mod" + number(file, 4); }
std::string path(int file) { return "pkg/" + module(file) + ".py"; }
std::string cls(int c) { return "Cls" + number(c, 2); }
// In SCIP descriptors "/" ends a namespace and "#" ends a type, so file 500 and class 42 give
// "`mod0500`/Cls42#".
std::string symbol(int file, int c) { return scip_symbol("`" + module(file) + "`/" + cls(c) + "#"); }

}  // namespace

// The index is not checked: only 0 to 999 name a file of the snapshot.
std::string large_path(int file) { return path(file); }
std::string large_symbol(int file, int c) { return symbol(file, c); }

SnapshotContents large_snapshot() {
  SnapshotContents spec;
  test_support::ConverterIndex index;
  for (int f = 0; f < FILES; ++f) {
    test_support::ConverterDocument doc{.relative_path = path(f)};
    spec.files.push_back(FileRow{.file_path = path(f)});
    for (int c = 0; c < CLASSES; ++c) {
      const int line = c * 3;
      // Role 1 is SCIP's definition bit. A range of three numbers stays on one line: line, start
      // column, end column.
      doc.occurrences.push_back({.range = {line, 6, 11},
                                 .symbol = symbol(f, c),
                                 .symbol_roles = 1,
                                 .enclosing_range = {line, 0, line + 2, 0}});
      // Role 8 is read access. The modulo closes the ring, so file 999 refers to the classes of
      // file 0 and no symbol lacks a reference.
      doc.occurrences.push_back(
          {.range = {line + 1, 8, 13}, .symbol = symbol((f + 1) % FILES, c), .symbol_roles = 8});
      spec.declarations.push_back(Declaration{.symbol = "syntax:" + module(f) + "." + cls(c),
                                              .file_path = path(f),
                                              .name = cls(c),
                                              .qualified_name = module(f) + "." + cls(c),
                                              .kind = "TYPE",
                                              .declaration = {line, 0, line + 2, 0},
                                              .selection = {line, 6, line, 11}});
    }
    index.documents.push_back(std::move(doc));
  }
  // These files get declarations but no SCIP document, so the snapshot also covers files known
  // from syntax alone.
  for (int f = 0; f < PLAIN_FILES; ++f) {
    const std::string file = "plain/f" + number(f, 3) + ".py";
    spec.files.push_back(FileRow{.file_path = file});
    for (int d = 0; d < PLAIN_DECLARATIONS; ++d) {
      const std::string name = "plain" + number(f, 3) + "_" + number(d, 2);
      spec.declarations.push_back(Declaration{.symbol = "syntax:" + name,
                                              .file_path = file,
                                              .name = name,
                                              .qualified_name = "f" + number(f, 3) + "." + name,
                                              .kind = "METHOD",
                                              .declaration = {d * 2, 0, d * 2 + 1, 0},
                                              .selection = {d * 2, 4, d * 2, 4 + 9}});
    }
  }
  spec.scip = std::move(index);
  return spec;
}

std::string syntax_only_method(int file, int m) { return "m" + number(file, 4) + "_" + number(m, 2); }

SnapshotContents syntax_only_snapshot() {
  constexpr int SYNTAX_FILES = 2000;
  constexpr int TYPES = 19;
  constexpr int METHODS = 60;
  SnapshotContents spec;
  for (int f = 0; f < SYNTAX_FILES; ++f) {
    const std::string file = "src/f" + number(f, 4) + ".java";
    // The 2,000 files share 50 packages, 40 files to each, so a qualified type name such as
    // "org.example.p23.Type07" occurs in 40 files.
    const std::string package = "org.example.p" + number(f % 50, 2);
    spec.files.push_back(FileRow{.file_path = file});
    auto declare = [&](const std::string& name, const std::string& qualified, const char* kind, int line) {
      // The file path in the symbol keeps it unique where the name and the qualified name repeat.
      spec.declarations.push_back(Declaration{.symbol = "syntax:" + file + "#" + name,
                                              .file_path = file,
                                              .name = name,
                                              .qualified_name = qualified,
                                              .kind = kind,
                                              .declaration = {line, 0, line, 40},
                                              .selection = {line, 4, line, 12}});
    };
    declare(package, package, "NAMESPACE", 0);
    for (int t = 0; t < TYPES; ++t)
      declare("Type" + number(t, 2), package + ".Type" + number(t, 2), "TYPE", 1 + t);
    for (int m = 0; m < METHODS; ++m) {
      const std::string name = syntax_only_method(f, m);
      declare(name, package + ".Type" + number(m % TYPES, 2) + "." + name, "METHOD", 30 + m);
    }
  }
  // `spec.scip` is never assigned here, which is what makes this the snapshot without SCIP data.
  return spec;
}

}  // namespace trevik::bench
