// Search quality on real code bases: each code base of the questions file is
// committed into a throw-away git repository and indexed as `trevik index`
// does (a code base whose source is missing on this machine is skipped, and
// says so; one whose staging, index run or search fails is reported as failed,
// left out of the totals, and makes the run exit 1 after the others); then
// every question is asked of
//   - the vector leg alone (hybrid search without text and symbol legs),
//   - the hybrid answer without a zoekt server (vector and symbol legs),
//   - the hybrid answer with the zoekt server running,
//   - BM25 (k1 1.2, b 0.75) over the very same chunks, with terms of its own
//     (lower-cased identifier parts, no stemming, no stop words),
//   - the same BM25 with the embedder's terms (no hashing, no declared names),
// and answer recall@1/@5/@10 and MRR are printed per code base and over all
// (a question whose answers lie only in files the semantic index never
// admits is left out of them, and counted).
// The identifier-style text queries go to the zoekt server as they are, and
// through hybrid search with and without the server; the share whose
// defining line is among the first three hits is printed. --verbose prints
// every question's ranks and the first hits of a hybrid answer that ranks
// below the vector leg; --explain TEXT prints, for each question that holds
// TEXT, what every term adds to both BM25 scores of the first hits and of the
// first answering hit.
//
//   search_quality_bench [--questions FILE] [--no-scip] [--verbose] [--explain TEXT] [--data DIR] [NAME...]
//   search_quality_bench --index-cost SOURCE [--files N]
// NAME limits the run to those code bases. --data keeps the committed code
// bases and the data directory in DIR: a code base indexed there by an
// earlier run keeps its snapshot and shards, and only its vector table is
// built again (dropped, then the semantic stage alone), so that a change of
// the embedder is measured in seconds. --index-cost compares a run with
// the semantic stage to a --no-semantic run (SCIP off in both) on the first N
// files (default 5,000, in path order) of SOURCE: every stage's time, and the
// wall and CPU time of both runs (the CPU ratio holds up better on a busy
// machine).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"
#include "chunker/admission.hpp"
#include "components/embeddings/lexical.hpp"
#include "common/json_writer.hpp"
#include "common/process.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/mcp.hpp"
#include "search/lifecycle.hpp"
#include "search/zoekt_client.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/stage.hpp"
#include "semantic/store.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/index_run.hpp"

namespace fs = std::filesystem;
using namespace trevik;
using bench::Clock;

namespace {

constexpr std::size_t TOP = 10;
constexpr std::size_t TEXT_TOP = 3;

struct Answer {
  std::string path;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct Question {
  std::string text;
  std::vector<Answer> answers;
};

struct TextQuery {
  std::string text;
  std::vector<std::pair<std::string, std::int64_t>> lines;
};

struct RepoSpec {
  std::string name;
  std::string source;
  std::vector<std::string> exclude;
  std::vector<std::string> include;  // the entries of the source's folder kept; all when empty
  std::vector<Question> questions;
  std::vector<TextQuery> text_queries;
};

struct Hit {
  std::string path;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string sources = {};  // the legs that found it, for hybrid hits
};

std::vector<RepoSpec> read_specs(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<RepoSpec> specs;
  for (const auto& repo : doc.at("repos")) {
    RepoSpec spec{repo.at("name"),
                  repo.at("source"),
                  repo.value("exclude", std::vector<std::string>{}),
                  repo.value("include", std::vector<std::string>{}),
                  {},
                  {}};
    for (const auto& q : repo.at("questions")) {
      Question question{q.at("q"), {}};
      for (const auto& a : q.at("answers")) question.answers.push_back({a.at(0), a.at(1), a.at(2)});
      spec.questions.push_back(std::move(question));
    }
    for (const auto& t : repo.value("text_queries", nlohmann::json::array())) {
      TextQuery query{t.at("q"), {}};
      for (const auto& l : t.at("lines")) query.lines.emplace_back(l.at(0), l.at(1));
      spec.text_queries.push_back(std::move(query));
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

void run_checked(const std::vector<std::string>& argv) {
  const auto run = common::run_process(argv);
  if (run.returncode != 0) throw std::runtime_error(argv.front() + " failed: " + run.stderr_data);
}

// A source's folder or archive: a relative path is below the project's root
// (the folder that holds bench/), as node_modules is.
fs::path source_path(const std::string& path) {
  const fs::path given(path);
  return given.is_absolute() ? given : fs::path(TREVIK_BENCH_SOURCE_DIR).parent_path() / given;
}

// The folder or archive a code base is copied from: "zip:<archive>!<folder>"
// and "tar:<archive>!<folder>" (any compression tar knows) name the archive.
fs::path source_origin(const RepoSpec& spec) {
  if (!common::starts_with(spec.source, "zip:") && !common::starts_with(spec.source, "tar:"))
    return source_path(spec.source);
  const std::string rest = spec.source.substr(4);
  return source_path(rest.substr(0, rest.find('!')));
}

// The code base as a folder named after it below `temp`: a folder copied
// whole, or the folder of a zip or tar archive unpacked; only the folder's
// entries named in `include` are kept (all when it is empty), and entries
// whose name is excluded are removed at any depth.
fs::path stage_source(const RepoSpec& spec, const fs::path& temp) {
  const fs::path target = temp / spec.name;
  const bool zip = common::starts_with(spec.source, "zip:");
  if (zip || common::starts_with(spec.source, "tar:")) {
    const std::string rest = spec.source.substr(4);
    const auto bang = rest.find('!');
    const std::string archive = source_origin(spec).string();
    const std::string folder = bang == std::string::npos ? "" : rest.substr(bang + 1);
    const fs::path unpacked = temp / (spec.name + ".unpacked");
    fs::create_directories(unpacked);
    std::vector<std::string> argv;
    if (zip) {
      argv = {"unzip", "-q", "-o", archive};
      if (spec.include.empty()) argv.push_back(folder + "/*");
      for (const std::string& entry : spec.include) argv.push_back(folder + "/" + entry + "/*");
      argv.insert(argv.end(), {"-d", unpacked.string()});
    } else {
      argv = {"tar", "-xf", archive, "-C", unpacked.string()};
      if (spec.include.empty()) argv.push_back(folder);
      for (const std::string& entry : spec.include) argv.push_back(folder + "/" + entry);
    }
    run_checked(argv);
    fs::rename(unpacked / folder, target);
    fs::remove_all(unpacked);
  } else {
    run_checked({"cp", "-a", source_origin(spec).string() + "/.", target.string()});
  }
  std::vector<fs::path> excluded;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    const bool left_out = it.depth() == 0 && !spec.include.empty() &&
                          std::find(spec.include.begin(), spec.include.end(), name) == spec.include.end();
    if (left_out || std::find(spec.exclude.begin(), spec.exclude.end(), name) != spec.exclude.end()) {
      excluded.push_back(it->path());
      if (it->is_directory()) it.disable_recursion_pending();
    }
  }
  for (const auto& path : excluded) fs::remove_all(path);
  return target;
}

// Rank (from 1) of the first hit that answers, 0 when none does.
std::size_t first_answer(const std::vector<Hit>& hits, const std::vector<Answer>& answers) {
  for (std::size_t i = 0; i < hits.size() && i < TOP; ++i) {
    for (const Answer& a : answers) {
      if (hits[i].path == a.path && hits[i].start <= a.end && a.start <= hits[i].end) return i + 1;
    }
  }
  return 0;
}

struct Scores {
  std::size_t questions = 0;
  std::size_t at1 = 0, at5 = 0, at10 = 0;
  double reciprocal = 0;

  void add(std::size_t rank) {
    ++questions;
    if (rank == 0) return;
    at1 += rank <= 1;
    at5 += rank <= 5;
    at10 += rank <= 10;
    reciprocal += 1.0 / static_cast<double>(rank);
  }
  void merge(const Scores& o) {
    questions += o.questions;
    at1 += o.at1;
    at5 += o.at5;
    at10 += o.at10;
    reciprocal += o.reciprocal;
  }
  void print(const char* label) const {
    const double n = std::max<double>(1.0, static_cast<double>(questions));
    std::printf("  %-22s R@1 %.2f  R@5 %.2f  R@10 %.2f  MRR %.2f   (%zu questions)\n", label, at1 / n,
                at5 / n, at10 / n, reciprocal / n, questions);
  }
};

// --- BM25 over the stored chunks ---------------------------------------------

// Lower-cased parts of identifiers and words: split at every character that
// is not a letter or digit, at "_" and at lower-to-upper case changes; parts
// of one character and digit-only parts are left out.
std::vector<std::string> bm25_terms(std::string_view text) {
  std::vector<std::string> out;
  std::string part;
  auto flush = [&] {
    const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (part.size() > 1 && !digits) out.push_back(part);
    part.clear();
  };
  char prev = 0;
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) {
      flush();
    } else {
      if (upper && prev >= 'a' && prev <= 'z') flush();
      part.push_back(upper ? static_cast<char>(c + 32) : c);
    }
    prev = c;
  }
  flush();
  return out;
}

using TermSplitter = std::vector<std::string> (*)(std::string_view);

// Exact BM25 (no hashing) with the terms of `split`.
class Bm25 {
 public:
  explicit Bm25(const semantic::RowsByPath& rows, TermSplitter split = bm25_terms) : split_(split) {
    for (const auto& [path, list] : rows) {
      for (const semantic::VectorRow& row : list) {
        Doc doc{{row.file_path, row.start_line, row.end_line}, {}, 0};
        for (const std::string& term : split_(row.content)) {
          ++doc.counts[term];
          ++doc.length;
        }
        for (const auto& entry : doc.counts) ++df_[entry.first];
        total_length_ += static_cast<double>(doc.length);
        docs_.push_back(std::move(doc));
      }
    }
  }

  std::vector<Hit> search(std::string_view query) const {
    const std::vector<std::pair<double, std::size_t>> scored = ranked(terms_of(query));
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < scored.size() && i < TOP; ++i) hits.push_back(docs_[scored[i].second].hit);
    return hits;
  }

  // Prints the query's terms, the first hits and the first answering hit,
  // each with what every term adds to its score.
  void explain(std::string_view query, const std::vector<Answer>& answers) const {
    const std::set<std::string> terms = terms_of(query);
    std::printf("      terms:");
    for (const std::string& term : terms) std::printf(" %s", term.c_str());
    std::printf("\n");
    const std::vector<std::pair<double, std::size_t>> scored = ranked(terms);
    bool answered = false;
    for (std::size_t r = 0; r < scored.size() && !(answered && r >= 5); ++r) {
      const Doc& doc = docs_[scored[r].second];
      const bool answer = first_answer({doc.hit}, answers) == 1;
      if (r < 5 || (answer && !answered)) {
        std::string why;
        score(doc, terms, &why);
        std::printf("      %s%zu. %.2f %s:%lld-%lld (%zu terms):%s\n", answer ? "*" : " ", r + 1,
                    scored[r].first, doc.hit.path.c_str(), static_cast<long long>(doc.hit.start),
                    static_cast<long long>(doc.hit.end), doc.length, why.c_str());
      }
      answered |= answer;
    }
  }

 private:
  static constexpr double K1 = 1.2;
  static constexpr double B = 0.75;
  struct Doc {
    Hit hit;
    std::unordered_map<std::string, int> counts;
    std::size_t length;
  };

  std::set<std::string> terms_of(std::string_view query) const {
    std::set<std::string> terms;
    for (std::string& t : split_(query)) terms.insert(std::move(t));
    return terms;
  }

  // The BM25 score of a document; `why` (when given) gets each matched
  // term's count, idf and share.
  double score(const Doc& doc, const std::set<std::string>& terms, std::string* why = nullptr) const {
    const double n = static_cast<double>(docs_.size());
    const double average = total_length_ / std::max(1.0, n);
    double total = 0;
    for (const std::string& term : terms) {
      const auto tf = doc.counts.find(term);
      if (tf == doc.counts.end()) continue;
      const double df = df_.at(term);
      const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
      const double f = tf->second;
      const double share =
          idf * f * (K1 + 1) / (f + K1 * (1 - B + B * static_cast<double>(doc.length) / average));
      total += share;
      if (why != nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, " %s×%d (idf %.2f) %.2f", term.c_str(), tf->second, idf, share);
        *why += text;
      }
    }
    return total;
  }

  // (score, document) of every document that matches, best first.
  std::vector<std::pair<double, std::size_t>> ranked(const std::set<std::string>& terms) const {
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < docs_.size(); ++i) {
      const double s = score(docs_[i], terms);
      if (s > 0) scored.emplace_back(s, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return scored;
  }

  TermSplitter split_;
  std::vector<Doc> docs_;
  std::unordered_map<std::string, int> df_;
  double total_length_ = 0;
};

// --- the legs ---------------------------------------------------------------

std::vector<Hit> hybrid(const std::string& slug, const std::string& query,
                        const semantic::SemanticSearchOptions& options) {
  const common::JsonObject answer = semantic::semantic_search(slug, query, static_cast<int>(TOP), options);
  const nlohmann::json parsed = nlohmann::json::parse(common::write_json(answer, common::JsonStyle::Compact));
  std::vector<Hit> hits;
  for (const auto& r : parsed.at("results")) {
    std::string sources;
    for (const auto& s : r.at("sources")) sources += (sources.empty() ? "" : "+") + s.get<std::string>();
    hits.push_back({r.at("filePath"), r.at("startLine"), r.at("endLine"), sources});
  }
  return hits;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The first hits of a leg that ranked the answer worse than the vector leg.
void print_first_hits(const char* leg, const std::vector<Hit>& hits) {
  std::printf("      %s:\n", leg);
  for (std::size_t i = 0; i < hits.size() && i < 5; ++i) {
    std::printf("      %zu. %s:%lld-%lld %s\n", i + 1, hits[i].path.c_str(),
                static_cast<long long>(hits[i].start), static_cast<long long>(hits[i].end),
                hits[i].sources.c_str());
  }
}

struct Totals {
  Scores vector, hybrid_plain, hybrid_server, bm25, bm25_ours;
  std::size_t text_queries = 0, text_top3 = 0, hybrid_top3_plain = 0, hybrid_top3_served = 0;
  std::size_t hybrid_text_queries = 0;  // those of code bases with a semantic table
};

// Indexes the code base as `trevik index` does, in a throw-away checkout; or,
// with `kept` (a folder of an earlier --data run), re-builds only its vector
// table when it was indexed there before.
void index_code_base(const RepoSpec& spec, bool scip, const std::optional<fs::path>& kept) {
  std::vector<std::pair<std::string, double>> stages;
  auto on_stage = [&](std::string_view stage, std::chrono::duration<double> seconds) {
    stages.emplace_back(std::string(stage), seconds.count());
  };
  const auto start = Clock::now();
  if (!kept) {
    test_support::TempDir temp("trevik-quality-");
    bench::Checkout checkout(stage_source(spec, temp.path()));
    std::printf("== %s (%s, %zu tracked files)\n", spec.name.c_str(), spec.source.c_str(),
                checkout.tracked_files());
    tamberlo::index_repo(checkout.root(), {.slug = spec.name, .scip = scip, .on_stage = on_stage});
  } else {
    const fs::path root = *kept / "src" / spec.name;
    semantic::SemanticStore store(configuration::lancedb_dir());
    if (fs::exists(root / ".git") && store.table_identity(spec.name)) {
      std::printf("== %s (%s, kept in %s; vector table built again)\n", spec.name.c_str(),
                  spec.source.c_str(), root.c_str());
      store.drop(spec.name);
      semantic::index_semantic(root, spec.name);
      on_stage("semantic (alone)", Clock::now() - start);
    } else {
      fs::remove_all(root);
      fs::create_directories(root.parent_path());
      stage_source(spec, root.parent_path());
      test_support::GitRepo repo(root);
      repo.add_all();
      repo.commit("bench");
      std::printf("== %s (%s, committed in %s)\n", spec.name.c_str(), spec.source.c_str(), root.c_str());
      tamberlo::index_repo(root, {.slug = spec.name, .scip = scip, .on_stage = on_stage});
    }
  }
  std::printf("  indexed in %.1f s |", bench::seconds_since(start));
  for (const auto& [stage, seconds] : stages) std::printf(" %s %.2f", stage.c_str(), seconds);
  std::printf("\n");
}

void bench_repo(const RepoSpec& spec, const fs::path& data, bool scip, bool verbose,
                const std::optional<std::string>& explain, const std::optional<fs::path>& kept,
                Totals& totals) {
  index_code_base(spec, scip, kept);
  semantic::SemanticStore store(configuration::lancedb_dir());
  const semantic::RowsByPath rows = store.rows_by_path(spec.name);
  std::size_t chunk_count = 0;
  for (const auto& entry : rows) chunk_count += entry.second.size();
  std::printf("  %zu chunks in %zu files\n", chunk_count, rows.size());
  // A code base none of whose files the semantic index admits has no table
  // to search: its questions measure nothing and stay out of the scores; its
  // text queries still go to the zoekt server.
  const bool searchable = !rows.empty();
  if (!searchable) {
    std::printf("  no semantic table: its %zu questions are left out, its text queries go to zoekt alone\n",
                spec.questions.size());
  }
  const Bm25 bm25(rows);
  const Bm25 bm25_ours(rows, [](std::string_view text) { return embeddings::lexical_terms(text); });
  const auto conn = mcp::scip_conn_or_none(spec.name);
  std::printf("  symbol leg: %s\n", conn ? "snapshot open" : "none");

  search::ZoektLifecycle zoekt(configuration::zoekt_dir(), data,
                               {.port = free_port(),
                                .binary = {std::string(TREVIK_BIN_DIR) + "/zoekt-webserver"},
                                .health_timeout_seconds = 30});
  const std::string base_url = zoekt.ensure_running();

  // A question answered only in files whose suffix the semantic index never
  // admits (".cc", ".js", ...) measures the admission table, not the search:
  // it stays out of the scores, and the count says so.
  std::vector<Question> asked;
  for (const Question& q : searchable ? spec.questions : std::vector<Question>{}) {
    if (std::ranges::any_of(q.answers, [](const Answer& a) { return chunker::language_for(a.path).has_value(); }))
      asked.push_back(q);
  }
  if (searchable && asked.size() < spec.questions.size()) {
    std::printf("  %zu questions left out: their answers lie only in files the semantic index never admits\n",
                spec.questions.size() - asked.size());
  }
  Scores vector, plain, served, baseline, ours;
  for (const Question& q : asked) {
    const auto v = hybrid(spec.name, q.text, {});
    const auto p = hybrid(spec.name, q.text, {.scip_conn = conn.get()});
    const auto s = hybrid(spec.name, q.text, {.zoekt_base_url = base_url, .scip_conn = conn.get()});
    const auto b = bm25.search(q.text);
    const std::size_t rv = first_answer(v, q.answers), rp = first_answer(p, q.answers),
                      rs = first_answer(s, q.answers), rb = first_answer(b, q.answers);
    vector.add(rv);
    plain.add(rp);
    served.add(rs);
    baseline.add(rb);
    const std::size_t ro = first_answer(bm25_ours.search(q.text), q.answers);
    ours.add(ro);
    if (explain && q.text.find(*explain) != std::string::npos) {
      std::printf("    %s\n     BM25 baseline:\n", q.text.c_str());
      bm25.explain(q.text, q.answers);
      std::printf("     BM25 of the embedder's terms:\n");
      bm25_ours.explain(q.text, q.answers);
      print_first_hits("vector leg", v);
    }
    if (verbose) {
      std::printf(
          "    ranks vector %zu, hybrid %zu, hybrid+zoekt %zu, bm25 %zu, bm25 of embedder terms %zu: %s\n",
          rv, rp, rs, rb, ro, q.text.c_str());
      auto worse = [&](std::size_t rank) { return rank == 0 ? rv != 0 : rv != 0 && rank > rv; };
      if (worse(rp)) print_first_hits("hybrid", p);
      if (worse(rs)) print_first_hits("hybrid+zoekt", s);
    }
  }
  vector.print("vector leg");
  plain.print("hybrid, no server");
  served.print("hybrid, zoekt running");
  baseline.print("BM25 baseline");
  ours.print("BM25, embedder terms");

  std::size_t top3 = 0, hybrid_plain_top3 = 0, hybrid_served_top3 = 0;
  for (const TextQuery& t : spec.text_queries) {
    // The same query through hybrid search: a hit among the first three
    // whose lines hold the defining line.
    auto defined_in_top3 = [&](const std::vector<Hit>& hits, const char* leg) {
      for (std::size_t i = 0; i < hits.size() && i < TEXT_TOP; ++i) {
        for (const auto& [path, line] : t.lines) {
          if (hits[i].path == path && hits[i].start <= line && line <= hits[i].end) return true;
        }
      }
      if (verbose) {
        std::printf("    hybrid text miss (%s): %s →", leg, t.text.c_str());
        for (std::size_t i = 0; i < hits.size() && i < TEXT_TOP; ++i) {
          std::printf(" %s:%lld-%lld %s", hits[i].path.c_str(), static_cast<long long>(hits[i].start),
                      static_cast<long long>(hits[i].end), hits[i].sources.c_str());
        }
        std::printf("\n");
      }
      return false;
    };
    if (searchable) {
      hybrid_plain_top3 += defined_in_top3(hybrid(spec.name, t.text, {.scip_conn = conn.get()}), "no server");
      hybrid_served_top3 += defined_in_top3(
          hybrid(spec.name, t.text, {.zoekt_base_url = base_url, .scip_conn = conn.get()}), "zoekt running");
    }

    search::ZoektSearchResult result;
    try {
      result = search::search_zoekt_in_repo(base_url, spec.name, t.text);
    } catch (const std::exception& error) {
      std::printf("    text query %s failed: %s\n", t.text.c_str(), error.what());
    }
    bool found = false;
    for (std::size_t i = 0; i < result.hits.size() && i < TEXT_TOP && !found; ++i) {
      for (const auto& [path, line] : t.lines) {
        if (result.hits[i].path == path && result.hits[i].line_number == line) found = true;
      }
    }
    top3 += found;
    if (verbose && !found) {
      std::printf("    text miss: %s →", t.text.c_str());
      for (std::size_t i = 0; i < result.hits.size() && i < TEXT_TOP; ++i) {
        std::printf(" %s:%lld", result.hits[i].path.c_str(),
                    static_cast<long long>(result.hits[i].line_number));
      }
      std::printf("\n");
    }
  }
  std::printf("  text queries: %zu of %zu with the definition in the top %zu\n", top3,
              spec.text_queries.size(), TEXT_TOP);
  std::printf("  the same through hybrid search: %zu with the zoekt server, %zu without\n\n",
              hybrid_served_top3, hybrid_plain_top3);
  zoekt.stop();

  totals.vector.merge(vector);
  totals.hybrid_plain.merge(plain);
  totals.hybrid_server.merge(served);
  totals.bm25.merge(baseline);
  totals.bm25_ours.merge(ours);
  totals.text_queries += spec.text_queries.size();
  totals.text_top3 += top3;
  totals.hybrid_top3_plain += hybrid_plain_top3;
  totals.hybrid_top3_served += hybrid_served_top3;
  if (searchable) totals.hybrid_text_queries += spec.text_queries.size();
}

// --- index cost ---------------------------------------------------------------

void bench_index_cost(const fs::path& source, std::size_t files, const fs::path& data) {
  test_support::TempDir temp("trevik-quality-cost-");
  const fs::path staged = temp / source.filename();
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  if (paths.size() > files) paths.resize(files);
  for (const fs::path& path : paths) {
    const fs::path target = staged / path.lexically_relative(source);
    fs::create_directories(target.parent_path());
    fs::copy_file(path, target);
  }
  bench::Checkout checkout(staged);
  std::printf("== index cost on %s: %zu tracked files\n", source.c_str(), checkout.tracked_files());
  // CPU seconds of this process and of its waited-for children so far.
  auto cpu_seconds = [] {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage usage{};
      ::getrusage(who, &usage);
      for (const timeval& t : {usage.ru_utime, usage.ru_stime})
        total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
    return total;
  };
  // One run's wall and CPU time, its semantic stages' time and every stage's
  // time.
  struct Run {
    double seconds = 0, cpu = 0, semantic_seconds = 0;
    std::vector<std::pair<std::string, double>> stages;
  };
  auto run = [&](bool semantic) {
    fs::remove_all(data);
    Run out;
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    tamberlo::index_repo(checkout.root(),
                         {.slug = "cost",
                          .scip = false,
                          .semantic = semantic,
                          .on_stage = [&](std::string_view stage, std::chrono::duration<double> s) {
                            if (stage.find("semantic") != std::string_view::npos) {
                              out.semantic_seconds += s.count();
                            }
                            out.stages.emplace_back(std::string(stage), s.count());
                          }});
    out.seconds = bench::seconds_since(start);
    out.cpu = cpu_seconds() - cpu_start;
    return out;
  };
  auto print_stages = [](const char* label, const Run& r) {
    std::printf("  %s:", label);
    for (const auto& [stage, seconds] : r.stages) std::printf(" %s %.2f", stage.c_str(), seconds);
    std::printf("\n");
  };
  const Run plain = run(false);
  const Run full = run(true);
  print_stages("--no-semantic", plain);
  print_stages("with the semantic stage", full);
  std::printf("  --no-semantic %.2f s; with the semantic stage %.2f s (its stages %.2f s)\n", plain.seconds,
              full.seconds, full.semantic_seconds);
  std::printf("  semantic stage / --no-semantic run: %.2f; whole run with / without: %.2f\n",
              full.semantic_seconds / plain.seconds, full.seconds / plain.seconds);
  std::printf("  CPU time: --no-semantic %.2f s, with the semantic stage %.2f s, with / without: %.2f\n\n",
              plain.cpu, full.cpu, full.cpu / plain.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path questions = fs::path(TREVIK_BENCH_SOURCE_DIR) / "search_quality" / "questions.json";
  bool scip = true;
  bool verbose = false;
  std::optional<std::string> explain;
  std::optional<fs::path> cost_source;
  std::optional<fs::path> kept;
  std::size_t cost_files = 5000;
  std::set<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--questions" && i + 1 < argc) {
      questions = argv[++i];
    } else if (arg == "--no-scip") {
      scip = false;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--explain" && i + 1 < argc) {
      explain = argv[++i];
    } else if (arg == "--data" && i + 1 < argc) {
      kept = fs::absolute(argv[++i]);
    } else if (arg == "--index-cost" && i + 1 < argc) {
      cost_source = argv[++i];
    } else if (arg == "--files" && i + 1 < argc) {
      cost_files = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      names.insert(arg);
    }
  }

  semantic::register_semantic_index();
  test_support::TempDir temp_home("trevik-quality-home-");
  const fs::path data = kept ? *kept / "data" : temp_home / "data";
  ::setenv("TREVIK_HOME", data.c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(TREVIK_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  if (cost_source) {
    bench_index_cost(*cost_source, cost_files, data);
    return 0;
  }

  Totals totals;
  std::vector<std::string> failed;
  for (const RepoSpec& spec : read_specs(questions)) {
    if (!names.empty() && !names.contains(spec.name)) continue;
    if (!fs::exists(source_origin(spec))) {
      std::printf("== %s skipped: its source %s is missing\n\n", spec.name.c_str(),
                  source_origin(spec).c_str());
      continue;
    }
    // A code base whose staging, index run or search throws is reported as
    // failed and left out of the totals; the others are still measured.
    try {
      bench_repo(spec, data, scip, verbose, explain, kept, totals);
    } catch (const std::exception& error) {
      std::printf("== %s failed: %s\n\n", spec.name.c_str(), error.what());
      failed.push_back(spec.name);
    }
  }
  std::printf("== all code bases\n");
  totals.vector.print("vector leg");
  totals.hybrid_plain.print("hybrid, no server");
  totals.hybrid_server.print("hybrid, zoekt running");
  totals.bm25.print("BM25 baseline");
  totals.bm25_ours.print("BM25, embedder terms");
  std::printf("  text queries: %zu of %zu (%.0f %%) with the definition in the top %zu\n", totals.text_top3,
              totals.text_queries,
              100.0 * static_cast<double>(totals.text_top3) / std::max<double>(1.0, totals.text_queries),
              TEXT_TOP);
  std::printf("  the same through hybrid search: %zu with the zoekt server, %zu without (of %zu)\n",
              totals.hybrid_top3_served, totals.hybrid_top3_plain, totals.hybrid_text_queries);
  if (!failed.empty()) {
    std::printf("  %zu code bases failed and are left out:", failed.size());
    for (const std::string& name : failed) std::printf(" %s", name.c_str());
    std::printf("\n");
    return 1;
  }
  return 0;
}
