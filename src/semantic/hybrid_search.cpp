#include "semantic/hybrid_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <future>
#include <set>

#include "chunker/chunk.hpp"
#include "common/test_path.hpp"
#include "common/text.hpp"
#include "components/embeddings/lexical.hpp"
#include "interfaces/configuration.hpp"
#include "quessa/quessa.hpp"
#include "search/zoekt_client.hpp"
#include "semantic/fusion.hpp"
#include "semantic/store.hpp"

namespace trevik::semantic {
namespace detail {

namespace {

// Zoekt's field names before a colon, at the start or after white space (the
// white space of Unicode, as the query's words are split), or a double quote
// or parenthesis anywhere. Case-sensitive.
const re2::RE2& zoekt_syntax_re() {
  static const re2::RE2 re(
      "(?:^|[\\t\\n\\x{0b}\\f\\r\\x{1c}-\\x{1f} \\x{85}\\p{Z}])"
      "(?:r|repo|f|file|sym|lang|l|case|content|c|branch|type|archived|fork|public|regex|meta):"
      "|[\"()]");
  return re;
}

// Query words that ask about tests, as the lexical embedder stems them.
constexpr std::string_view TEST_QUERY_WORDS[] = {"test",     "tests",    "testing", "tested",  "spec",
                                                 "specs",    "fixture",  "fixtures", "mock",   "mocks",
                                                 "mocking",  "unittest", "unittests"};

// Whether the text holds at least two words separated by white space.
bool has_two_words(std::string_view text) {
  int words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const common::CodePoint cp = common::code_point_at(text, pos);
    const bool space = cp.valid && common::is_space(cp.cp);
    if (!space && !in_word && ++words == 2) return true;
    in_word = !space;
    pos += cp.length;
  }
  return false;
}

}  // namespace

bool asks_about_tests(std::string_view query) {
  static const std::set<std::string> stems = [] {
    std::set<std::string> out;
    for (std::string_view word : TEST_QUERY_WORDS) out.insert(embeddings::lexical_stem(word));
    return out;
  }();
  const std::vector<std::string> terms = embeddings::lexical_terms(query);
  return std::any_of(terms.begin(), terms.end(), [](const std::string& term) { return stems.contains(term); });
}

bool only_declares(std::string_view file_path, std::string_view content) {
  if (!file_path.ends_with(".h")) return false;
  std::string_view code = content;
  if (code.starts_with("# file: ")) {
    const std::size_t blank = code.find("\n\n");
    code.remove_prefix(blank == std::string_view::npos ? code.size() : blank + 2);
  }
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (code.substr(at, 2) == "/*") {
      const std::size_t end = code.find("*/", at + 2);
      if (end == std::string_view::npos) break;
      at = end + 1;
    } else if (code.substr(at, 2) == "//") {
      const std::size_t end = code.find('\n', at);
      if (end == std::string_view::npos) break;
      at = end;
    } else if (code[at] == '{') {
      return false;
    }
  }
  return true;
}

bool uses_zoekt_syntax(std::string_view query) {
  return re2::RE2::PartialMatch(re2::StringPiece(query.data(), query.size()), zoekt_syntax_re());
}

std::string zoekt_lexical_query(const std::string& query) {
  if (query.empty() || uses_zoekt_syntax(query)) return query;
  if (!has_two_words(query)) return query;
  std::vector<std::string> tokens = quessa::extract_tokens(query);
  if (tokens.size() < 2) return query;
  // A token keeps ".", "$", "+" and "-": zoekt reads a bare term as a regular
  // expression and a leading "-" as a negation, so "c++" would fail the
  // whole query and "--verbose" would match every file without it. Escaped,
  // each token matches its own text.
  for (std::string& token : tokens) token = re2::RE2::QuoteMeta(token);
  return "(" + common::join(tokens, " or ") + ")";
}

}  // namespace detail

namespace {

std::string describe(const TableIdentity& identity) {
  return identity.model_name + "@" + identity.model_revision + " (prefixes " +
         common::repr(identity.query_prefix) + "/" + common::repr(identity.doc_prefix) + ", content format " +
         std::to_string(identity.content_format) + ")";
}

common::JsonValue to_json(const FusedHit& hit) {
  common::JsonArray sources(hit.sources.begin(), hit.sources.end());
  return common::JsonObject{
      {"repo", hit.repo},
      {"filePath", hit.file_path},
      {"startLine", hit.start_line},
      {"endLine", hit.end_line},
      {"symbolName", hit.symbol_name && !hit.symbol_name->empty() ? common::JsonValue(*hit.symbol_name)
                                                                  : common::JsonValue(nullptr)},
      {"content", hit.content},
      {"score", hit.score},
      {"sources", std::move(sources)},
  };
}

// Whether `row` shows code that a better row of its file already shows: its
// lines nest with the better row's (a decorated definition and the
// definition it wraps, a method and a function defined in it), or it is
// another window of the long definition that the better row is a window of
// (the windows of one definition carry its name and touch or overlap). Such
// rows would only push other answers down.
bool repeats_row(const VectorRow& better, const VectorRow& row) {
  if ((better.start_line <= row.start_line && row.end_line <= better.end_line) ||
      (row.start_line <= better.start_line && better.end_line <= row.end_line)) {
    return true;
  }
  const bool touching = better.start_line <= row.end_line + 1 && row.start_line <= better.end_line + 1;
  return touching && !row.symbol_name.empty() && row.symbol_name == better.symbol_name;
}

// The vector leg: the VECTOR_TOP_K best of the RESCORED_POOL nearest rows,
// by the model's exact score when it scores texts (without the rows that
// share nothing with the query), else by cosine similarity; a test path's
// score is multiplied by TEST_PATH_FACTOR (divided, when negative) unless the
// query asks about tests, and a header row that only declares by
// HEADER_DECLARATIONS_FACTOR likewise. Ties keep cosine order. A row that repeats a better
// row of the same file (repeats_row) is left out.
std::vector<VectorRow> vector_leg(SemanticStore& store, const std::string& slug,
                                  const embeddings::EmbeddingModel& model, const std::string& query,
                                  const Vector& query_vector) {
  std::vector<VectorRow> rows = store.search(slug, query_vector, RESCORED_POOL);
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const VectorRow& row : rows) texts.push_back(row.content);
  std::optional<std::vector<double>> exact = model.score_texts(query, texts);
  std::vector<double> scores;
  if (exact) {
    scores = std::move(*exact);
  } else {
    for (const VectorRow& row : rows) scores.push_back(1.0 - row.distance.value_or(1.0));
  }
  const bool demote = !detail::asks_about_tests(query);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (exact && scores[i] <= 0) continue;
    auto lower = [&](double factor) { scores[i] = scores[i] >= 0 ? scores[i] * factor : scores[i] / factor; };
    if (demote && common::is_test_path(rows[i].file_path)) lower(TEST_PATH_FACTOR);
    if (detail::only_declares(rows[i].file_path, rows[i].content)) lower(HEADER_DECLARATIONS_FACTOR);
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<VectorRow> kept;
  for (std::size_t i : order) {
    if (kept.size() == VECTOR_TOP_K) break;
    const VectorRow& row = rows[i];
    const bool repeats = std::any_of(kept.begin(), kept.end(), [&](const VectorRow& better) {
      return better.file_path == row.file_path && repeats_row(better, row);
    });
    if (!repeats) kept.push_back(std::move(rows[i]));
  }
  return kept;
}

}  // namespace

common::JsonObject semantic_search(const std::string& slug, const std::string& query, int limit,
                                   const SemanticSearchOptions& options) {
  SemanticStore store(configuration::lancedb_dir(options.root));
  const std::optional<TableIdentity> index_identity = store.table_identity(slug);
  if (!index_identity) {
    throw NoSemanticIndexError("no semantic index for " + slug + " \u2014 run trevik reindex " + slug);
  }

  embeddings::ModelPtr model = options.model ? options.model : embeddings::default_model();
  const auto [model_name, model_revision] = model->identity();
  const auto [query_prefix, doc_prefix] = model->prefixes();
  const TableIdentity configured{model_name, model_revision, query_prefix, doc_prefix,
                                 chunker::CONTENT_FORMAT};
  std::string warning;
  if (configured != *index_identity) {
    warning = "configured embedding model " + describe(configured) + " differs from the index's " +
              describe(*index_identity) + "; queried with the index's \u2014 run trevik reindex " + slug +
              " to migrate";
    // Embed the query exactly as the table's chunks were embedded.
    model = embeddings::make_model({index_identity->model_name, index_identity->model_revision,
                                    index_identity->query_prefix, index_identity->doc_prefix});
  }

  // The text leg waits on the zoekt web server while the vector leg
  // computes: the two are independent, and the answer is the same. Its
  // result, or an error other than an unavailable server, is taken after
  // the vector leg, so an error of the vector leg still wins.
  std::future<std::vector<search::ZoektHit>> text_leg;
  if (options.zoekt_base_url) {
    text_leg = std::async(std::launch::async, [&base_url = *options.zoekt_base_url, &slug, &query] {
      std::vector<search::ZoektHit> hits;
      try {
        search::ZoektSearchResult result =
            search::search_zoekt_in_repo(base_url, slug, detail::zoekt_lexical_query(query));
        if (result.hits.size() > ZOEKT_TOP_K) {
          result.hits.erase(result.hits.begin() + static_cast<std::ptrdiff_t>(ZOEKT_TOP_K), result.hits.end());
        }
        hits = std::move(result.hits);
      } catch (const search::ZoektUnavailableError&) {
        hits.clear();
      }
      return hits;
    });
  }

  model = with_stored_state(store, slug, model);
  const Vector query_vector = model->embed_query(query);
  const std::vector<VectorRow> rows = vector_leg(store, slug, *model, query, query_vector);

  std::vector<search::ZoektHit> text_hits;
  if (text_leg.valid()) text_hits = text_leg.get();

  std::vector<quessa::SymbolHit> symbol_hits;
  if (options.scip_conn != nullptr) {
    try {
      symbol_hits = quessa::search_symbols(*options.scip_conn, query);
    } catch (const std::exception&) {
      // Symbol search is best effort: it never breaks a search that works
      // without it.
      symbol_hits.clear();
    }
  }

  std::vector<FusedHit> hits = reciprocal_rank_fusion(
      slug, rows, text_hits, symbol_hits, RRF_K,
      [&](std::string_view file_path, std::int64_t line) { return store.chunk_at(slug, file_path, line); },
      quessa::extract_tokens(query));
  hits.resize(std::min(hits.size(), static_cast<std::size_t>(std::max(limit, 0))));

  common::JsonArray results;
  results.reserve(hits.size());
  for (const FusedHit& hit : hits) results.push_back(to_json(hit));
  common::JsonObject answer{
      {"query", query},
      {"results", std::move(results)},
      {"total", static_cast<std::int64_t>(hits.size())},
  };
  if (const std::optional<std::string> note = model->prefix_warning(); note && !note->empty()) {
    warning = warning.empty() ? *note : warning + "; " + *note;
  }
  if (!warning.empty()) answer.emplace_back("warning", warning);
  return answer;
}

}  // namespace trevik::semantic
