// Declarations next to universal-ctags on real code bases committed into git
// repositories. Per language: the share of ctags' function, method, class and
// type declarations (matched by file, line and name) the syntax data misses,
// the share of ours (methods and types) ctags does not list at all, and the
// extraction speed in MB/s on one core (median of the runs). Run on demand:
//   build/bench/syntax_ctags_bench [--runs N] [--show N] [--by-extension] [SOURCE...]
// Each source folder is copied and committed (bench_util's Checkout); the
// tracked files are read, their language decided as a capture decides it,
// and every file is extracted with one parser pool. ctags reads the same
// files (-L) and picks their language by its own extension map. --show N
// prints N missed and N extra declarations per language, to see their shapes.
// --by-extension takes every ".h" header as C, as the extension table says,
// to compare with the language a capture decides.
//
// The defaults hold C, C++, PHP, Go, JavaScript, Python, Ruby, Java, Rust,
// Bash and SQL found on this machine; Kotlin, Swift, C# and Scala sources
// are named on the command line where there are some (ctags 5.9 has no
// Swift or Scala parser: the table says so).
//
// Left out of the comparison, because they are not declarations in the
// source: ctags' placeholder names of anonymous functions, lambdas and
// classes, the JavaScript "classes" ctags infers from a constructor's
// prototype or from an object literal (their line spells no `class`), and
// the lambda parameters and locals ctags lists as Kotlin methods (their line
// spells no `fun `).
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.hpp"
#include "syntax/syntax.hpp"

namespace fs = std::filesystem;
using trevik::bench::Clock;

namespace {

// ctags kinds (long names) counted as function, method, class or type
// declarations (SQL's tables, views and procedures, Kotlin's type aliases
// among them); and Python's "member" (a method).
const std::set<std::string> DECLARATION_KINDS = {
    "function",        "func",       "method", "class",  "struct",     "union",  "enum",
    "typedef",         "interface",  "trait",  "type",   "generator",  "getter", "setter",
    "singletonMethod", "methodSpec", "object", "record", "annotation", "table",  "view",
    "procedure",       "typealias",
};

struct Tag {
  std::string file;
  long line = 0;
  std::string name;
  std::string kind;
  std::string text;  // the line's source text, for --show
  bool operator<(const Tag& o) const { return std::tie(file, line, name) < std::tie(o.file, o.line, o.name); }
};

// Names compared without spaces: "operator ==" and "operator==" are one name.
std::string normal_name(std::string name) {
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return name;
}

struct LanguageTotals {
  std::size_t files = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  std::size_t ctags = 0;   // ctags declarations
  std::size_t missed = 0;  // of those, not among ours
  std::size_t ours = 0;    // our methods and types
  std::size_t extra = 0;   // of those, not listed by ctags
  std::vector<Tag> missed_samples;
  std::vector<Tag> extra_samples;
};

std::string line_of(const std::string& content, long line) {
  std::size_t start = 0;
  for (long i = 1; i < line && start != std::string::npos; ++i) {
    start = content.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return {};
  return content.substr(start, content.find('\n', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t show = 0;
  bool by_extension = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--show" && i + 1 < argc) {
      show = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--by-extension") {
      by_extension = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::string node_modules = std::string(TREVIK_DEFAULT_SOURCE_DIR) + "/node_modules/";
  // The JDK's java.util.concurrent sources, unpacked from its src.zip.
  trevik::test_support::TempDir jdk("trevik-bench-jdk-");
  trevik::common::run_process({"unzip", "-q", "-o", "/usr/lib/jvm/openjdk-17/lib/src.zip",
                               "java.base/java/util/concurrent/*", "-d", jdk.path().string()});
  const auto args = trevik::bench::parse_runs_and_sources(static_cast<int>(rest.size()), rest.data(),
                                                          {"/usr/share/php/phpseclib",
                                                           "/usr/share/go-1.19/src/runtime/cgo",
                                                           "/usr/include/openssl",
                                                           "/usr/include/X11",
                                                           "/usr/share/doc/libzstd-dev/examples",
                                                           "/usr/share/doc/nettle-dev/examples",
                                                           "/usr/include/nlohmann",
                                                           "/usr/include/c++/12/bits",
                                                           "/usr/include/boost/asio",
                                                           "/usr/src/googletest",
                                                           node_modules + "node-addon-api",
                                                           node_modules + "express",
                                                           node_modules + "body-parser",
                                                           node_modules + "debug",
                                                           node_modules + "diff",
                                                           node_modules + "commander",
                                                           node_modules + "cross-spawn",
                                                           "/usr/lib/python3.11/asyncio",
                                                           "/usr/share/go-1.19/src/net/http",
                                                           "/usr/lib/ruby/3.1.0/net",
                                                           jdk.path() / "java.base/java/util/concurrent",
                                                           "/usr/lib/rustlib/src/rust/library/alloc/src",
                                                           "/usr/lib/perf-core/tests/shell",
                                                           "/usr/src/rustc-1.63.0/src/ci",
                                                           "/usr/share/postgresql/15/extension"});
  std::map<std::string, LanguageTotals> totals;
  trevik::syntax::ParserPool pool;

  for (const fs::path& source : args.sources) {
    trevik::bench::Checkout checkout(source);
    const fs::path root = checkout.root();
    const auto listed = checkout.repo().run_git({"ls-files", "-z"}).stdout_data;
    std::vector<std::string> paths;
    for (const auto& p : trevik::common::split(listed, std::string_view("\0", 1))) {
      if (!p.empty()) paths.push_back(p);
    }
    trevik::syntax::SourceLanguages beside(paths);

    struct File {
      std::string path;
      std::string language;
      std::string content;
    };
    std::vector<File> files;
    for (const auto& path : paths) {
      auto language = trevik::syntax::language_for_path(path);
      if (!language) continue;
      std::string content = trevik::test_support::read_file(root / path);
      if (content.empty() || content.size() > (1u << 20)) continue;
      if (!by_extension) *language = trevik::syntax::source_language(path, *language, content, beside);
      files.push_back({path, *language, std::move(content)});
    }

    // Ours, and the extraction time per language.
    std::set<Tag> ours_all;
    std::map<std::string, std::vector<Tag>> ours_by_language;
    std::map<std::string, const File*> by_path;
    for (const File& file : files) by_path[file.path] = &file;
    std::map<std::string, double> seconds;
    for (int run = 0; run < args.runs; ++run) {
      std::map<std::string, double> this_run;
      for (const File& file : files) {
        const auto start = Clock::now();
        auto parsed = trevik::syntax::extract_file(file.path, file.content, file.language, pool);
        this_run[file.language] += trevik::bench::seconds_since(start);
        if (run != 0) continue;
        for (const auto& symbol : parsed.symbols) {
          Tag tag{file.path, symbol.selection.start_line + 1, normal_name(symbol.name),
                  std::string(trevik::symbols::to_string(symbol.kind))};
          ours_all.insert(tag);
          if (symbol.kind == trevik::syntax::DescriptorKind::METHOD ||
              symbol.kind == trevik::syntax::DescriptorKind::TYPE) {
            ours_by_language[file.language].push_back(tag);
          }
        }
      }
      for (const auto& [language, s] : this_run) {
        if (run == 0 || s < seconds[language]) seconds[language] = s;  // the best run
      }
    }
    for (const File& file : files) {
      totals[file.language].files += 1;
      totals[file.language].bytes += file.content.size();
    }
    for (const auto& [language, s] : seconds) totals[language].seconds += s;

    // ctags on the same files.
    const fs::path list = root / ".trevik-ctags-list";
    {
      std::string text;
      for (const File& file : files) text += file.path + "\n";
      trevik::test_support::write_file(list, text);
    }
    trevik::common::RunOptions in_root;
    in_root.cwd = root;
    const auto ctags = trevik::common::run_process({"ctags", "-f", "-", "--excmd=number", "--fields=+nKz",
                                                    "--kinds-C=+p", "--kinds-C++=+p", "-L", list.string()},
                                                   in_root);
    fs::remove(list);
    if (ctags.returncode != 0) {
      std::fprintf(stderr, "ctags failed on %s: %s\n", source.c_str(), ctags.stderr_data.c_str());
      return 1;
    }
    std::set<Tag> ctags_all;
    std::vector<Tag> ctags_declarations;
    for (const auto& line : trevik::common::splitlines(ctags.stdout_data)) {
      if (line.empty() || line[0] == '!') continue;
      const auto fields = trevik::common::split(line, "\t");
      if (fields.size() < 4) continue;
      Tag tag{fields[1], 0, normal_name(fields[0]), {}};
      for (std::size_t i = 3; i < fields.size(); ++i) {
        if (fields[i].rfind("kind:", 0) == 0) tag.kind = fields[i].substr(5);
        if (fields[i].rfind("line:", 0) == 0) tag.line = std::atol(fields[i].c_str() + 5);
      }
      const auto file = by_path.find(tag.file);
      if (file == by_path.end()) continue;
      ctags_all.insert(tag);
      // Prototypes are listed (so that ours are not counted as extra) but,
      // as ctags does by default, not counted as declarations to find.
      if (!DECLARATION_KINDS.contains(tag.kind) &&
          !(tag.kind == "member" && file->second->language == "python")) {
        continue;
      }
      if (tag.name.rfind("AnonymousFunction", 0) == 0 || tag.name.rfind("__anon", 0) == 0 ||
          tag.name == "<lambda>") {
        continue;
      }
      // ctags' Kotlin parser lists lambda parameters and some locals as
      // methods: a Kotlin method's line spells `fun ` or `fun<`.
      if (tag.kind == "method" && file->second->language == "kotlin") {
        const std::string text = line_of(file->second->content, tag.line);
        if (text.find("fun ") == std::string::npos && text.find("fun<") == std::string::npos) continue;
      }
      if (tag.kind == "class" && file->second->language == "javascript" &&
          line_of(file->second->content, tag.line).find("class") == std::string::npos) {
        continue;
      }
      ctags_declarations.push_back(tag);
    }

    for (const Tag& tag : ctags_declarations) {
      auto& t = totals[by_path[tag.file]->language];
      t.ctags += 1;
      if (!ours_all.contains(tag)) {
        t.missed += 1;
        if (t.missed_samples.size() < show) {
          t.missed_samples.push_back(tag);
          t.missed_samples.back().text = line_of(by_path[tag.file]->content, tag.line);
        }
      }
    }
    for (const auto& [language, tags] : ours_by_language) {
      auto& t = totals[language];
      for (const Tag& tag : tags) {
        t.ours += 1;
        if (!ctags_all.contains(tag)) {
          t.extra += 1;
          if (t.extra_samples.size() < show) {
            t.extra_samples.push_back(tag);
            t.extra_samples.back().text = line_of(by_path[tag.file]->content, tag.line);
          }
        }
      }
    }
    std::printf("%s: %zu files (%s)\n", source.c_str(), files.size(), checkout.kind().c_str());
  }

  std::printf("\n%-11s %6s %8s %7s %7s %7s %7s %7s %7s %8s\n", "language", "files", "MB", "ctags", "missed",
              "miss%", "ours", "extra", "extra%", "MB/s");
  for (const auto& [language, t] : totals) {
    auto pct = [](std::size_t a, std::size_t b) { return b == 0 ? 0.0 : 100.0 * double(a) / double(b); };
    std::printf("%-11s %6zu %8.2f %7zu %7zu %6.2f%% %7zu %7zu %6.2f%% %8.2f\n", language.c_str(), t.files,
                double(t.bytes) / 1e6, t.ctags, t.missed, pct(t.missed, t.ctags), t.ours, t.extra,
                pct(t.extra, t.ours), t.seconds > 0 ? double(t.bytes) / 1e6 / t.seconds : 0.0);
  }
  for (const auto& [language, t] : totals) {
    if (t.ctags == 0 && t.ours > 0) std::printf("ctags lists no declarations in %s\n", language.c_str());
  }
  for (const auto& [language, t] : totals) {
    for (const Tag& tag : t.missed_samples) {
      std::printf("missed %s %s:%ld %s (%s)  | %s\n", language.c_str(), tag.file.c_str(), tag.line,
                  tag.name.c_str(), tag.kind.c_str(), tag.text.c_str());
    }
    for (const Tag& tag : t.extra_samples) {
      std::printf("extra  %s %s:%ld %s (%s)  | %s\n", language.c_str(), tag.file.c_str(), tag.line,
                  tag.name.c_str(), tag.kind.c_str(), tag.text.c_str());
    }
  }
  return 0;
}
