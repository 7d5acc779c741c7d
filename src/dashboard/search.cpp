// The search page: text, semantic and symbol legs, each guarded on its own.
#include <chrono>
#include <cmath>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "dashboard/repos_internal.hpp"
#include "interfaces/mcp.hpp"
#include "orvello/facts.hpp"
#include "quessa/quessa.hpp"
#include "search/search.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/records.hpp"

namespace trevik::dashboard {
namespace {

double round_ms(std::chrono::steady_clock::duration d) {
  // Scaling by 10 before rounding keeps one decimal: 12.34 ms becomes 123.4, then 123, then 12.3.
  return std::round(std::chrono::duration<double, std::milli>(d).count() * 10.0) / 10.0;
}

// A parameter given several times counts with its first value. An empty value is still returned as
// present; only a missing one gives none.
std::optional<std::string> first_of(const QueryMap& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The symbols leg: one object per hit, in the back-end's order.
common::JsonValue symbol_hits(common::Database& conn, const std::string& text) {
  common::JsonArray list;
  for (const auto& hit : quessa::search_symbols(conn, text)) {
    list.push_back(common::JsonObject{{"path", hit.file_path},
                                      {"startLine", hit.start_line},
                                      {"endLine", hit.end_line},
                                      {"name", hit.dotted_path},
                                      {"kind", std::string(symbols::to_string(hit.kind))}});
  }
  return list;
}

// Why a snapshot has no SCIP symbols, with what would bring them, by the
// state its run's SCIP stage recorded: a reindex with --scip helps only where
// SCIP was turned off.
std::string why_no_scip(const std::string& repo, const orvello::SnapshotFacts& facts) {
  // Each return value is the end of a sentence that the caller begins with the repository's name,
  // so it must start with a verb.
  if (facts.scip_state == "unsupported") return "is in a language no SCIP indexer covers";
  if (facts.scip_state == "failed" || facts.scip_state == "unavailable") {
    return "has none: its SCIP indexer did not produce any (trevik status " + repo + " says why)";
  }
  // Every state not named above ends here, including an empty one.
  return "was indexed without it (trevik reindex " + repo + " --scip)";
}

}  // namespace

namespace handlers {

ApiAnswer search(const QueryMap& query, const nlohmann::json&) {
  // Blanks are stripped first, so a query of spaces only is refused with 400 before any back-end
  // is asked.
  const std::string text = common::strip(first_of(query, "q").value_or(""));
  if (text.empty()) throw DashboardError(400, "query parameter 'q' is required");
  const std::optional<std::string> repo = first_of(query, "repo");

  // A leg that does not run or fails leaves its value null. The failure's text goes to errors
  // under a key of its own, and the answer is still 200.
  common::JsonValue lexical;
  common::JsonValue semantic;
  common::JsonValue symbols;
  common::JsonObject errors;
  const auto start = std::chrono::steady_clock::now();

  try {
    // The base URL is fetched inside the try, so failing to get one becomes lexicalError and the
    // other legs still run.
    const std::string base = mcp::zoekt().ensure_running();
    // An absent or empty repo searches across all repositories.
    const auto result = repo && !repo->empty() ? search::search_zoekt_in_repo(base, *repo, text)
                                               : search::search_zoekt(base, text);
    common::JsonArray hits;
    for (const auto& hit : result.hits) {
      hits.push_back(common::JsonObject{{"repo", hit.repo},
                                        {"path", hit.path},
                                        {"lineNumber", hit.line_number},
                                        {"lineText", hit.line_text}});
    }
    // Counted before hits is moved into the answer, as the moved-from array can no longer be
    // relied on for its size. With 50 matches and 20 hits listed truncated is true; with 20 and 20
    // it is false.
    const auto hit_count = static_cast<std::int64_t>(hits.size());
    lexical = common::JsonObject{{"hits", std::move(hits)},
                                 {"total", result.total_matches},
                                 {"truncated", result.total_matches > hit_count}};
  } catch (const std::exception& e) {
    errors.emplace_back("lexicalError", std::string(e.what()));
  }

  // The semantic and symbol legs work on one repository's data, so without a repo parameter both
  // stay null and report no error.
  if (repo) {
    try {
      const std::string slug = *repo;
      // The lambda must hold copies of slug and text: guarded_semantic runs it on the worker
      // thread and may throw on timeout while it is still running, when this function's locals are
      // gone.
      semantic = guarded_semantic([slug, text]() -> common::JsonValue {
        const auto base = mcp::zoekt_base_url_or_none();
        // The connection is opened inside the job and owned by it, so the raw pointer passed below
        // stays valid until semantic_search returns.
        const auto conn = mcp::scip_conn_or_none(slug);
        return semantic::semantic_search(slug, text, 10, {.zoekt_base_url = base, .scip_conn = conn.get()});
      });
    } catch (const semantic::NoSemanticIndexError& e) {
      // Its advice to reindex fits a registered repository only; for a slug
      // that names none, say so instead.
      std::string message = e.what();
      try {
        // Called only for its 404; the row itself is dropped. If the slug is registered, the
        // original message stands.
        repo_entry_or_404(*repo);
      } catch (const DashboardError& missing) {
        message = missing.what();
      }
      errors.emplace_back("semanticError", std::move(message));
    } catch (const std::exception& e) {
      errors.emplace_back("semanticError", std::string(e.what()));
    }
    try {
      // Without a connection symbols stays null and no symbolsError is added.
      if (const auto conn = mcp::scip_conn_or_none(*repo)) {
        symbols = symbol_hits(*conn, text);
        // A missing table does not discard the hits already found: the answer then carries both
        // symbols and the explanation. For a repository demo with SCIP turned off it ends "and
        // demo was indexed without it (trevik reindex demo --scip)".
        if (!common::table_exists(*conn, "global_symbols")) {
          errors.emplace_back("symbolsError", "symbol search needs SCIP data, and " + *repo + " " +
                                                  why_no_scip(*repo, orvello::read_snapshot_facts(*conn)));
        }
      }
    } catch (const common::SqliteError& e) {
      // The database error's own text is used only when there is no message for an unreadable
      // snapshot.
      errors.emplace_back("symbolsError", mcp::unreadable_snapshot_message(*repo).value_or(e.what()));
    } catch (const std::exception& e) {
      errors.emplace_back("symbolsError", std::string(e.what()));
    }
  }

  common::JsonObject answer{{"query", text},      {"repo", repo},         {"scoped", repo.has_value()},
                            {"lexical", lexical}, {"semantic", semantic}, {"symbols", symbols}};
  // Error keys come after the fixed ones and appear only for legs that reported something, so a
  // reader must expect them to be absent.
  for (auto& error : errors) answer.push_back(std::move(error));
  // Covers all the legs together, including any wait for the semantic worker.
  answer.emplace_back("elapsedMs", round_ms(std::chrono::steady_clock::now() - start));
  return {200, std::move(answer)};
}

}  // namespace handlers
}  // namespace trevik::dashboard
