// The declaration rules over real source trees that Debian packages install:
// the Rust, Go and Ruby standard libraries, a PHP library and the JDK's
// sources. A fixed selection of each tree (the largest files and files spread
// evenly over the sorted paths) must extract without raising, keep every
// invariant, be partial exactly when its tree has errors, yield known
// declarations and enough declarations of each expected kind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "declaration_table.hpp"
#include "rules_real_sources.hpp"
#include "support/temp_repo.hpp"

namespace trevik::syntax::testing {
namespace {

namespace fs = std::filesystem;

// A declaration that a named file of the corpus must yield.
struct Landmark {
  std::string file;  // relative to the corpus root
  DeclRow row;
};

struct Corpus {
  std::string language;
  std::string package;    // the Debian package that installs the tree
  fs::path root;          // a directory, or a zip archive when `zipped`
  std::string extension;  // files taken: those ending in it
  bool zipped = false;
  std::size_t largest = 0;                     // the largest files, all taken
  std::size_t spread = 0;                      // files taken at even steps over the sorted paths
  std::map<std::string, std::size_t> minimum;  // least rows of each kind
  std::vector<Landmark> landmarks;             // their files are always taken
};

std::ostream& operator<<(std::ostream& out, const Corpus& c) { return out << c.language; }

struct SourceFile {
  std::string path;  // relative to the corpus root
  std::uintmax_t size = 0;
};

bool has_extension(const std::string& path, const std::string& extension) {
  return path.size() > extension.size() &&
         path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
}

std::vector<SourceFile> list_tree(const Corpus& corpus) {
  std::vector<SourceFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(corpus.root)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string path = entry.path().lexically_relative(corpus.root).generic_string();
    if (has_extension(path, corpus.extension)) files.push_back({path, entry.file_size()});
  }
  return files;
}

// Lines of `unzip -l`: length, date, time and name (the JDK's names hold no
// spaces), between two dashed rules.
std::vector<SourceFile> list_zip(const Corpus& corpus) {
  const common::RunResult listing = common::run_process({"unzip", "-l", corpus.root.string()});
  EXPECT_EQ(listing.returncode, 0) << listing.stderr_data;
  std::vector<SourceFile> files;
  std::istringstream lines(listing.stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uintmax_t size = 0;
    std::string date, time, name;
    if (!(fields >> size >> date >> time >> name)) continue;
    if (has_extension(name, corpus.extension)) files.push_back({name, size});
  }
  return files;
}

// The largest files, the files at even steps over the sorted paths and the
// landmarks' files, in path order.
std::vector<std::string> select_files(std::vector<SourceFile> files, const Corpus& corpus) {
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < corpus.spread && !files.empty(); ++i) {
    chosen.push_back(files[i * files.size() / corpus.spread].path);
  }
  std::vector<SourceFile> by_size = files;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [](const SourceFile& a, const SourceFile& b) { return a.size > b.size; });
  for (std::size_t i = 0; i < corpus.largest && i < by_size.size(); ++i) {
    chosen.push_back(by_size[i].path);
  }
  for (const Landmark& landmark : corpus.landmarks) chosen.push_back(landmark.file);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

struct Tally {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t failed = 0;  // not UTF-8
  std::vector<std::string> partial;
  std::map<std::string, std::size_t> kinds;
};

// A declaration lies inside its parent's, or after it when the parent is a
// header (a package or namespace line), and its qualified name continues the
// parent's.
void expect_nesting(const ParsedSyntax& parsed) {
  std::map<std::string, const SyntaxSymbol*> by_id;
  for (const SyntaxSymbol& s : parsed.symbols) {
    by_id.emplace(s.symbol, &s);
    if (!s.parent_symbol) continue;
    const auto found = by_id.find(*s.parent_symbol);
    if (found == by_id.end()) continue;  // reported by expect_invariants
    const SyntaxSymbol& parent = *found->second;
    const Span& outer = parent.declaration;
    const Span& inner = s.declaration;
    const bool inside = outer.start_byte <= inner.start_byte && inner.end_byte <= outer.end_byte;
    EXPECT_TRUE(inside || outer.end_byte <= inner.start_byte)
        << s.qualified_name << " at byte " << inner.start_byte << " is neither inside nor after "
        << parent.qualified_name;
    EXPECT_EQ(s.qualified_name.rfind(parent.qualified_name + ".", 0), 0u)
        << s.qualified_name << " does not continue " << parent.qualified_name;
  }
}

// Extracts one real file and checks everything that must hold of any file.
ParsedSyntax check_file(std::string_view language, const std::string& path, const std::string& source,
                        ParserPool& pool, Tally& tally) {
  SCOPED_TRACE(path);
  ++tally.files;
  tally.bytes += source.size();
  ParsedSyntax parsed;
  try {
    parsed = extract_file(path, source, language, pool);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "extraction raised: " << error.what();
    return parsed;
  }
  if (!common::is_valid_utf8(source)) {
    ++tally.failed;
    EXPECT_EQ(parsed.state, STATE_FAILED);
    EXPECT_TRUE(parsed.symbols.empty());
    return parsed;
  }
  if (!parsed.tree) {
    ADD_FAILURE() << "no tree for a UTF-8 file";
    return parsed;
  }
  const bool has_error = parsed.tree->root_node().has_error();
  if (has_error) tally.partial.push_back(path);
  EXPECT_EQ(parsed.state, has_error ? STATE_PARTIAL : STATE_PARSED);
  EXPECT_EQ(parsed.reason,
            has_error ? std::optional<std::string>(std::string(PARTIAL_REASON)) : std::nullopt);
  expect_invariants(parsed, source);
  expect_nesting(parsed);
  for (const SyntaxSymbol& s : parsed.symbols) ++tally.kinds[std::string(symbols::to_string(s.kind))];
  return parsed;
}

class RealCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(RealCorpus, SelectionExtractsAndKeepsInvariants) {
  const Corpus& corpus = GetParam();
  ASSERT_TRUE(fs::exists(corpus.root))
      << corpus.root << " is missing: install the Debian package " << corpus.package << " (setup.sh does)";

  std::vector<std::string> selection =
      select_files(corpus.zipped ? list_zip(corpus) : list_tree(corpus), corpus);
  ASSERT_GE(selection.size(), corpus.spread) << "too few " << corpus.extension << " files";

  // Archived sources are unpacked, the selection alone, by a real unzip.
  std::optional<test_support::TempDir> unpacked;
  fs::path root = corpus.root;
  if (corpus.zipped) {
    unpacked.emplace("trevik-corpus-");
    std::vector<std::string> argv = {"unzip", "-q", "-o", corpus.root.string()};
    argv.insert(argv.end(), selection.begin(), selection.end());
    argv.insert(argv.end(), {"-d", unpacked->path().string()});
    const common::RunResult result = common::run_process(argv);
    ASSERT_EQ(result.returncode, 0) << result.stderr_data;
    root = unpacked->path();
  }

  ParserPool pool;
  Tally tally;
  std::map<std::string, ParsedSyntax> landmark_files;
  for (const std::string& path : selection) {
    const std::string source = read_source_file((root / path).string());
    ParsedSyntax parsed = check_file(corpus.language, path, source, pool, tally);
    const bool is_landmark_file = std::any_of(corpus.landmarks.begin(), corpus.landmarks.end(),
                                              [&](const Landmark& l) { return l.file == path; });
    if (is_landmark_file) landmark_files.emplace(path, std::move(parsed));
  }

  for (const Landmark& landmark : corpus.landmarks) {
    const std::vector<DeclRow> rows = rows_of(landmark_files[landmark.file]);
    std::ostringstream same_name;
    for (const DeclRow& row : rows) {
      if (row.qualified_name == landmark.row.qualified_name) same_name << " " << row;
    }
    EXPECT_NE(std::find(rows.begin(), rows.end(), landmark.row), rows.end())
        << landmark.file << " lacks " << landmark.row << "; rows of that name:" << same_name.str();
  }
  for (const auto& [kind, least] : corpus.minimum) {
    EXPECT_GE(tally.kinds[kind], least) << kind << " rows across the selection";
  }

  std::ostringstream summary;
  summary << corpus.language << ": " << tally.files << " files, " << tally.bytes << " bytes, "
          << tally.partial.size() << " partial, " << tally.failed << " not UTF-8;";
  for (const auto& [kind, count] : tally.kinds) summary << " " << kind << " " << count;
  for (const std::string& path : tally.partial) summary << "\n  partial: " << path;
  std::cout << summary.str() << "\n";
  RecordProperty("summary", summary.str());
}

INSTANTIATE_TEST_SUITE_P(
    Debian, RealCorpus,
    ::testing::Values(
        Corpus{"rust",
               "rust-src",
               "/usr/src/rustc-1.63.0/library",
               ".rs",
               false,
               6,
               400,
               {{"TYPE", 1000}, {"METHOD", 18000}, {"NAMESPACE", 400}},
               {{"alloc/src/vec/mod.rs", {"METHOD", "Vec<T, A>.push", "", 1759, 11}},
                {"core/src/iter/traits/iterator.rs", {"TYPE", "Iterator.Item", "Iterator", 68, 9}},
                {"core/src/iter/traits/iterator.rs", {"METHOD", "Iterator.next", "Iterator", 102, 7}}}},
        Corpus{"go",
               "golang-1.19-src",
               "/usr/share/go-1.19/src",
               ".go",
               false,
               6,
               600,
               {{"NAMESPACE", 600}, {"TYPE", 1200}, {"METHOD", 7000}},
               {{"net/http/server.go", {"METHOD", "http.Server.ListenAndServe", "http", 2986, 19}},
                {"net/http/server.go", {"METHOD", "http.Handler.ServeHTTP", "http.Handler", 86, 1}}}},
        Corpus{"ruby",
               "libruby3.1",
               "/usr/lib/ruby/3.1.0",
               ".rb",
               false,
               6,
               500,
               {{"TYPE", 1000}, {"METHOD", 5500}},
               {{"set.rb", {"METHOD", "Set.add", "Set", 520, 6}},
                {"net/http/exceptions.rb", {"TYPE", "Net.HTTPError", "", 12, 11}},
                {"json/common.rb", {"TYPE", "Class", "", 694, 8}}}},
        Corpus{"php",
               "php-phpseclib",
               "/usr/share/php/phpseclib",
               ".php",
               false,
               6,
               26,
               {{"NAMESPACE", 20}, {"TYPE", 20}, {"METHOD", 500}},
               {{"Net/SSH2.php", {"TYPE", "phpseclib.SSH2", "phpseclib", 70, 6}},
                {"Net/SSH2.php", {"METHOD", "phpseclib.SSH2.login", "phpseclib.SSH2", 2267, 13}}}},
        Corpus{"java",
               "openjdk-17-source",
               "/usr/lib/jvm/openjdk-17/lib/src.zip",
               ".java",
               true,
               6,
               500,
               {{"NAMESPACE", 500}, {"TYPE", 600}, {"METHOD", 5500}},
               {{"java.base/java/util/HashMap.java",
                 {"METHOD", "java.util.HashMap.put", "java.util.HashMap", 608, 13}},
                {"java.base/java/util/HashMap.java",
                 {"TYPE", "java.util.HashMap.TreeNode", "java.util.HashMap", 1957, 23}},
                {"java.base/java/util/Map.java", {"METHOD", "java.util.Map.get", "java.util.Map", 244, 6}}}}),
    [](const auto& info) { return info.param.language; });

// Package and namespace prefixes of the samples, spliced into their rows.
#define KT "org.example.accounting.ledger"
#define SC "org.example.streams"
#define CS "Acme.Scheduling"

// Hand-written files for the languages no Debian package brings sources of:
// each must parse cleanly, keep the same invariants, hold the landmark rows
// and yield exactly the counted declarations of each kind.
struct LargeSample {
  std::string language;
  std::string file;  // under rule_samples
  std::vector<DeclRow> landmarks;
  std::map<std::string, std::size_t> counts;
};

std::ostream& operator<<(std::ostream& out, const LargeSample& s) { return out << s.file; }

class LargeSamples : public ::testing::TestWithParam<LargeSample> {};

TEST_P(LargeSamples, ExtractAndKeepInvariants) {
  const LargeSample& sample = GetParam();
  const std::string source = read_rule_sample(sample.file);
  ParserPool pool;
  Tally tally;
  const ParsedSyntax parsed = check_file(sample.language, sample.file, source, pool, tally);
  EXPECT_EQ(parsed.state, STATE_PARSED);
  const std::vector<DeclRow> rows = rows_of(parsed);
  for (const DeclRow& landmark : sample.landmarks) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), landmark), rows.end()) << "missing " << landmark;
  }
  EXPECT_EQ(tally.kinds, sample.counts);
  if (::testing::Test::HasFailure()) {
    for (const DeclRow& row : rows) std::cout << "  " << row << "\n";
  }
}

TEST_P(LargeSamples, TruncatedPrefixesArePartialAndKeepInvariants) {
  const LargeSample& sample = GetParam();
  EXPECT_GT(extract_truncations(sample.language, read_rule_sample(sample.file), 20), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Written, LargeSamples,
    ::testing::Values(
        LargeSample{"kotlin",
                    "Ledger.kt",
                    {{"NAMESPACE", KT, "", 3, 8},
                     {"TYPE", KT ".Listener", KT, 15, 10},
                     // The unnamed companion adds nothing to the names.
                     {"METHOD", KT ".Cents.isNegative", KT ".Cents", 49, 12},
                     // An enum entry's body belongs to the enum.
                     {"METHOD", KT ".Currency.format", KT ".Currency", 57, 21},
                     {"METHOD", KT ".Currency.Codes.of", KT ".Currency.Codes", 65, 12},
                     {"TYPE", KT ".LedgerEvent.Checkpoint", KT ".LedgerEvent", 123, 11},
                     {"METHOD", KT ".BalanceProjection.post.credit", KT ".BalanceProjection.post", 243, 12},
                     {"METHOD", KT ".RateTable.Converting.into", KT ".RateTable.Converting", 384, 18},
                     {"TYPE", KT ".EntryFilter", KT, 391, 14},
                     // A method of an object expression belongs to the enclosing function.
                     {"METHOD", KT ".AuditLog.comparator.compare", KT ".AuditLog.comparator", 418, 21},
                     // An extension function is named without its receiver.
                     {"METHOD", KT ".percent", KT, 422, 10},
                     {"METHOD", KT ".main.summarize", KT ".main", 482, 8}},
                    {{"NAMESPACE", 1}, {"TYPE", 38}, {"METHOD", 76}}},
        LargeSample{
            "scala",
            "Pipeline.scala",
            {{"NAMESPACE", "org.example", "", 0, 8},
             {"NAMESPACE", SC, "org.example", 1, 8},
             {"TYPE", SC ".Record.Key", SC ".Record", 18, 7},
             {"METHOD", SC ".Record.byKey", SC ".Record", 24, 6},
             {"TYPE", SC ".Signal.Pause", SC ".Signal", 32, 19},
             // Methods of an anonymous class belong to the enclosing method,
             // or to the class when it is made in a field's value.
             {"METHOD", SC ".Stage.andThen.process", SC ".Stage.andThen", 80, 8},
             {"METHOD", SC ".Scheduler.run", SC ".Scheduler", 336, 10},
             {"NAMESPACE", SC ".codecs", SC, 253, 8},
             {"METHOD", SC ".codecs.syntax.DecodeOps.decodeAs", SC ".codecs.syntax.DecodeOps", 297, 10},
             // After the braced package the file's own prefix holds again.
             {"TYPE", SC ".util", SC, 302, 15},
             {"METHOD", SC ".util.now", SC ".util", 305, 6},
             {"METHOD", SC ".Retry.apply.loop", SC ".Retry.apply", 319, 8},
             {"METHOD", SC ".Main.printTop.show", SC ".Main.printTop", 484, 8}},
            {{"NAMESPACE", 3}, {"TYPE", 55}, {"METHOD", 94}}},
        LargeSample{"swift",
                    "Playlist.swift",
                    {{"TYPE", "Completion", "", 5, 10},
                     {"METHOD", "Duration.<", "Duration", 34, 16},
                     {"TYPE", "Track.Tag", "Track", 71, 11},
                     {"TYPE", "Playable.Item", "Playable", 94, 19},
                     {"METHOD", "Playable.next", "Playable", 96, 18},
                     // Members of extensions are qualified by the extended type
                     // (its first identifier) and have no parent at file level.
                     {"METHOD", "PlayerDelegate.player", "", 114, 9},
                     {"TYPE", "Playlist.Order", "", 236, 9},
                     {"METHOD", "Cache.total", "", 414, 9},
                     {"METHOD", "Track.scaled", "", 432, 9},
                     {"METHOD", "Playlist.byTitle", "Playlist", 222, 8},
                     // A function nested in an initializer belongs to the type.
                     {"METHOD", "Player.warmUp", "Player", 293, 13},
                     {"TYPE", "DownloadManager", "", 354, 6},
                     {"METHOD", "runDemo.describeState", "runDemo", 509, 8}},
                    {{"TYPE", 23}, {"METHOD", 52}}},
        LargeSample{
            "csharp",
            "Scheduling.cs",
            {{"TERM", "JobMap", "", 9, 6},
             {"NAMESPACE", CS ".Core", "", 11, 10},
             {"TERM", CS ".Core.Clock", CS ".Core", 13, 10},
             {"TYPE", CS ".Core.Step", CS ".Core", 17, 28},
             {"TYPE", CS ".Core.JobId", CS ".Core", 37, 34},
             {"TYPE", CS ".Core.JobResult.Failure", CS ".Core.JobResult", 96, 29},
             {"NAMESPACE", CS ".Core.Storage", CS ".Core", 219, 14},
             // The destructor, named after its class like the constructor.
             {"METHOD", CS ".Core.Storage.JournalStore.JournalStore", CS ".Core.Storage.JournalStore", 254,
              13},
             {"NAMESPACE", CS ".Runtime", "", 281, 10},
             {"TERM", CS ".Runtime.Filter", CS ".Runtime", 285, 10},
             {"METHOD", CS ".Runtime.Scheduler.trace", CS ".Runtime.Scheduler", 295, 40},
             // The second declarator of one field declaration.
             {"METHOD", CS ".Runtime.Scheduler.thrice", CS ".Runtime.Scheduler", 297, 62},
             {"METHOD", CS ".Runtime.Scheduler.TickAsync.RunOne", CS ".Runtime.Scheduler.TickAsync", 325, 23},
             {"METHOD", CS ".Runtime.Report.Summary.Of.Count", CS ".Runtime.Report.Summary.Of", 441, 20},
             {"METHOD", CS ".Runtime.Program.Main.log", CS ".Runtime.Program.Main", 509, 36}},
            // No row for the cast lambda, properties, events, operators or indexers.
            {{"NAMESPACE", 3}, {"TERM", 3}, {"TYPE", 26}, {"METHOD", 60}}}),
    [](const auto& info) { return info.param.language; });

}  // namespace
}  // namespace trevik::syntax::testing
