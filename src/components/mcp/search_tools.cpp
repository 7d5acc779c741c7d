// The zoekt lifecycle the component hands out, and the tools that search:
// searchCode (zoekt text search), semanticSearch (hybrid search) and the
// search coverage of the index status.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <map>
#include <variant>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chunker/admission.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "interfaces/configuration.hpp"
#include "components/mcp/children.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "orvello/probes.hpp"
#include "orvello/read.hpp"
#include "search/lifecycle.hpp"
#include "search/zoekt_client.hpp"
#include "semantic/hybrid_search.hpp"
#include "semantic/records.hpp"
#include "symbols/symbols.hpp"
#include "syntax/records.hpp"

namespace trevik::mcp {
namespace {

// Set once the lifecycle exists, so that shutdown() never makes one.
std::atomic<search::ZoektLifecycle*> made_lifecycle{nullptr};

// A query of blanks alone asks nothing: an answer of no hits would read as
// "nothing matches".
void check_query(const std::string& query) {
  if (common::strip(query).empty()) throw ToolArgumentError("parameter 'query' must not be empty");
}

}  // namespace

search::ZoektLifecycle& zoekt() {
  // Kept for the life of the process; its exit hook stops the server it
  // started, and so does shutdown().
  static search::ZoektLifecycle* lifecycle = [] {
    const auto data = configuration::data_dir();
    auto* made = new search::ZoektLifecycle(configuration::zoekt_dir(data), data);
    made_lifecycle.store(made);
    return made;
  }();
  return *lifecycle;
}

std::optional<std::string> zoekt_base_url_or_none() {
  try {
    return zoekt().base_url_if_running();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void shutdown() {
  if (auto* lifecycle = made_lifecycle.load()) lifecycle->stop();
}

namespace detail {

namespace {

// The registry row of `repo`, or none when there is none or the registry
// cannot be read: a note is left out rather than the answer failing.
std::optional<registry::RegisteredRepo> registry_row_or_none(const std::string& repo) {
  try {
    return registry_row(repo);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What an answer from `repo`'s semantic index must say when a later index
// run did not build it again (indexRepo, --no-semantic, or a semantic stage
// that failed): its chunks are of an older commit; else none.
std::optional<std::string> semantic_index_note(const std::string& repo) {
  const auto row = registry_row_or_none(repo);
  if (!row || !row->semantic_indexed_at || row->last_indexed <= *row->semantic_indexed_at) return std::nullopt;
  return "the semantic index is from the index run of " + common::format_iso8601(*row->semantic_indexed_at) +
         ", older than the last run (" + common::format_iso8601(row->last_indexed) +
         "), which did not build it again: chunks of files changed since keep their old text and lines; "
         "`trevik reindex " + repo + "` builds it again";
}

// What a refusal for want of `repo`'s semantic index must add when no index
// run can build one: its last run ran the semantic stage, and its main
// language is none that the semantic index reads, so that stage found no
// file to chunk; else none.
std::optional<std::string> no_semantic_index_note(const std::string& repo) {
  const auto row = registry_row_or_none(repo);
  if (!row || !row->semantic_indexed_at || !row->main_language) return std::nullopt;
  std::vector<std::string_view> read;
  for (const auto& [suffix, language] : chunker::LANGUAGES) {
    if (language == *row->main_language) return std::nullopt;
    if (std::find(read.begin(), read.end(), language) == read.end()) read.push_back(language);
  }
  std::string listed;
  for (const std::string_view language : read) listed += (listed.empty() ? "" : ", ") + std::string(language);
  return "the semantic index reads no " + *row->main_language + " files (it reads " + listed +
         "), so the index runs of " + repo +
         " found nothing to build it from and reindexing builds none; searchCode finds text, and "
         "goToDefinition and documentSymbols answer from syntax declarations";
}

// Where zoekt-webserver should be when starting it failed for want of the
// program: the OS error's text names the program but not where it belongs.
// The program TREVIK_ZOEKT_BIN names is started in place of the one on PATH.
std::string zoekt_not_found() {
  const char* named = std::getenv("TREVIK_ZOEKT_BIN");
  if (named != nullptr) {
    return std::string("TREVIK_ZOEKT_BIN names ") + common::repr(named) +
           " as the zoekt web server, which answers text searches, and no such program exists: point it at "
           "zoekt-webserver, or unset it to start the zoekt-webserver on trevik-mcp's PATH";
  }
  return "zoekt-webserver, which answers text searches, is not on trevik-mcp's PATH: run setup.sh, or start "
         "trevik-mcp with the folder of trevik's programs (build/bin) on its PATH, as the agent's server "
         "configuration sets it";
}

bool program_missing(const std::exception& e) {
  const auto* start = dynamic_cast<const common::ProcessStartError*>(&e);
  return start && start->errno_value() == ENOENT;
}

// The base URL of the zoekt web server, started when none runs; a missing
// program is noted.
std::string running_zoekt() {
  try {
    return zoekt().ensure_running();
  } catch (const common::ProcessStartError& e) {
    if (!program_missing(e)) throw;
    throw ToolError(std::string(e.what()) + "\n\nnote: " + zoekt_not_found(), std::current_exception());
  }
}

// Words that declare the name after them in some language.
constexpr std::string_view DECLARING_WORDS[] = {
    "class", "struct",   "union",  "enum",     "interface", "trait",  "def",      "func",   "fn",
    "fun",   "function", "type",   "module",   "namespace", "record", "object",   "protocol", "typedef",
    "impl",  "macro",    "sub",    "proc"};

// Whether `query` names a declaration by its keyword and name, words
// alone (class TestInfo, def url_for, func Execute): zoekt's order then
// puts the line that declares the name first, which need not hold the
// words side by side (class GTEST_API_ TestInfo {, func (t *T) Execute()),
// while a C++ forward declaration (class TestInfo;) does.
bool names_a_declaration(const std::string& query) {
  const auto words = common::split(common::strip(query), " ");
  if (words.size() != 2) return false;
  for (const auto& word : words) {
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
        })) {
      return false;
    }
  }
  return std::find(std::begin(DECLARING_WORDS), std::end(DECLARING_WORDS), words.front()) !=
         std::end(DECLARING_WORDS);
}

// The query that asks for `query` as written, one quoted phrase, where
// zoekt reads it otherwise: a bare word is a regular expression, in which
// . [ ] ( ) * + ? { } | ^ $ and \ are operators (IRB.conf[:PROMPT] asks
// for "IRB", any character, "conf" and one character of ":PROMPT"). None for a
// query that holds none of them, or quotes of its own, or is too long to
// repeat.
std::optional<std::string> as_written(const std::string& query) {
  constexpr std::size_t LONGEST = 200;
  if (query.size() > LONGEST || query.find('"') != std::string::npos ||
      query.find_first_of(".[]()*+?{}|^$\\") == std::string::npos) {
    return std::nullopt;
  }
  std::string phrase = "\"";
  for (const char c : query) {
    if (c == '\\') phrase += '\\';
    phrase += c;
  }
  return phrase + "\"";
}

// The name of the declaration that a window of lines `first`..`last`
// (one-based, inclusive) of `path` shows best: of the declarations it
// holds whole and no other one it holds whole holds (the class rather than
// its methods), the first, which the window's text begins with once past
// the tail of a declaration that starts before the window;
// else, of the declarations that overlap it and hold no other such one (a
// method rather than its class), the one with the most lines in it; the
// first of equals. A namespace or module is named only where nothing else
// overlaps. None when no declaration does.
std::optional<std::string> window_declaration(const std::vector<syntax::SyntaxSymbol>& declarations,
                                              std::int64_t first, std::int64_t last) {
  const auto overlap = [&](const syntax::SyntaxSymbol* d) {
    return std::min(last, d->declaration.end_line + 1) - std::max(first, d->declaration.start_line + 1) + 1;
  };
  const auto whole = [&](const syntax::SyntaxSymbol* d) {
    return first <= d->declaration.start_line + 1 && d->declaration.end_line + 1 <= last;
  };
  const auto holds = [](const syntax::SyntaxSymbol* outer, const syntax::SyntaxSymbol* inner) {
    return outer != inner && outer->declaration.start_byte <= inner->declaration.start_byte &&
           inner->declaration.end_byte <= outer->declaration.end_byte;
  };
  // The one of `among` with the most lines in the window that `skip` lets by.
  const auto most_shown = [&](const std::vector<const syntax::SyntaxSymbol*>& among, auto skip) {
    const syntax::SyntaxSymbol* best = nullptr;
    for (const auto* d : among) {
      if (!skip(d) && (!best || overlap(d) > overlap(best))) best = d;
    }
    return best;
  };
  for (const bool namespaces : {false, true}) {
    std::vector<const syntax::SyntaxSymbol*> overlapping;
    std::vector<const syntax::SyntaxSymbol*> held;
    for (const auto& d : declarations) {
      if ((d.kind == symbols::DescriptorKind::NAMESPACE) != namespaces || overlap(&d) <= 0) continue;
      overlapping.push_back(&d);
      if (whole(&d)) held.push_back(&d);
    }
    const syntax::SyntaxSymbol* best = nullptr;
    for (const auto* d : held) {
      if (std::any_of(held.begin(), held.end(), [&](const auto* o) { return holds(o, d); })) continue;
      if (!best || d->declaration.start_byte < best->declaration.start_byte) best = d;
    }
    if (!best) {
      best = most_shown(overlapping, [&](const auto* d) {
        return std::any_of(overlapping.begin(), overlapping.end(), [&](const auto* o) { return holds(d, o); });
      });
    }
    if (best) return best->name;
  }
  return std::nullopt;
}

// The results of a semantic answer, a window of a file that the chunker
// cuts into windows only (Go, Rust, PHP, C...) or a window between
// definitions named by the declaration it shows the most of, read from
// the snapshot's syntax declarations; the rest as they were. Only while
// the semantic index is of the snapshot's run: the lines of an older one
// need not match.
common::JsonValue with_window_names(const common::JsonValue& results, common::Database& conn) {
  const auto* list = std::get_if<common::JsonArray>(&results.variant());
  if (!list) return results;
  std::map<std::string, std::vector<syntax::SyntaxSymbol>> by_file;
  common::JsonArray named;
  named.reserve(list->size());
  for (const auto& result : *list) {
    const auto* fields = std::get_if<common::JsonObject>(&result.variant());
    if (!fields) {
      named.push_back(result);
      continue;
    }
    const auto field = [&](std::string_view key) -> const common::JsonValue* {
      for (const auto& [name, value] : *fields) {
        if (name == key) return &value;
      }
      return nullptr;
    };
    const auto* name = field("symbolName");
    const auto* path = field("filePath");
    const auto* first = field("startLine");
    const auto* last = field("endLine");
    if (!name || !std::holds_alternative<std::nullptr_t>(name->variant()) || !path || !first || !last ||
        !std::holds_alternative<std::string>(path->variant()) ||
        !std::holds_alternative<std::int64_t>(first->variant()) ||
        !std::holds_alternative<std::int64_t>(last->variant())) {
      named.push_back(result);
      continue;
    }
    const std::string& file = std::get<std::string>(path->variant());
    auto declarations = by_file.find(file);
    if (declarations == by_file.end()) declarations = by_file.emplace(file, orvello::file_symbols(conn, file)).first;
    const auto found = window_declaration(declarations->second, std::get<std::int64_t>(first->variant()),
                                          std::get<std::int64_t>(last->variant()));
    common::JsonObject copy = *fields;
    for (auto& [key, value] : copy) {
      if (key == "symbolName") value = found;
    }
    named.emplace_back(std::move(copy));
  }
  return named;
}

}  // namespace

common::JsonValue search_code(const std::string& query, const std::optional<std::string>& repo,
                              std::int64_t offset, std::int64_t limit) {
  check_page(offset, limit);
  check_query(query);
  // The scope goes into zoekt's query text, so only a slug may stand there.
  if (repo) require_known_repo(*repo);
  const std::string base_url = running_zoekt();
  const auto search = [&](const std::string& text) {
    return repo ? search::search_zoekt_in_repo(base_url, *repo, text) : search::search_zoekt(base_url, text);
  };
  auto result = search(query);
  // The lines that hold the query as written come first, in zoekt's order,
  // the others after them in theirs: words of a query match apart, each
  // in any line of a file that has them all, so that a file's lines with
  // one of the words can stand before the line that has the text
  // (tab[i] = null behind every "== null" of its file).
  // A query that names a declaration by its keyword keeps zoekt's order.
  if (!names_a_declaration(query)) {
    std::stable_partition(result.hits.begin(), result.hits.end(), [&](const search::ZoektHit& hit) {
      return hit.line_text.find(query) != std::string::npos;
    });
  }
  // No hits for code pasted as a query that zoekt read as regular
  // expressions: the note gives the query that finds the text as written,
  // where that text occurs.
  std::optional<std::string> note;
  if (result.hits.empty()) {
    if (const auto phrase = as_written(query)) {
      if (const auto literal = search(*phrase); literal.total_matches > 0) {
        note = "no hits: bare words are regular expressions, in which . [ ] ( ) * + ? { } | ^ $ and \\ are "
               "operators; the text as written has " +
               std::to_string(literal.total_matches) + (literal.total_matches == 1 ? " match" : " matches") +
               ": search for " + *phrase;
      }
    }
  }
  // zoekt's display limit allows hundreds of lines of up to 2000 characters
  // each: they come in pages of the hits it answered.
  const Page page = page_of(result.hits.size(), offset, limit);
  common::JsonArray hits = page.items([&](std::size_t i) {
    const auto& hit = result.hits[i];
    return common::JsonObject{{"repo", hit.repo},
                              {"path", hit.path},
                              {"lineNumber", hit.line_number},
                              {"lineText", hit.line_text}};
  });
  common::JsonObject answer{
      {"query", query},
      {"repo", repo},
      {"hits", std::move(hits)},
      // zoekt's count of matches (a line may hold several), also those beyond
      // its display limit.
      {"total", result.total_matches},
      // More lines to page through, or matches on lines zoekt left out: a
      // line holding two matches leaves nothing out.
      {"truncated", page.last < page.total || result.total_matches > result.shown_matches},
      {"offset", page.first},
      {"nextOffset", page.last < page.total ? common::JsonValue(page.last) : common::JsonValue()},
  };
  if (note) answer.emplace_back("note", std::move(*note));
  return answer;
}

common::JsonValue semantic_search_tool(const std::string& repo, const std::string& query,
                                       std::int64_t limit) {
  if (limit < 1) throw ToolArgumentError("parameter 'limit' must be at least 1");
  check_query(query);
  require_known_repo(repo);
  const auto conn = scip_conn_or_none(repo);
  // The text leg needs a running zoekt web server: one is started as for
  // searchCode, so that the answer does not depend on whether an earlier call
  // of the session started it. Without one the other legs still answer.
  std::optional<std::string> base_url;
  std::vector<std::string> notes;
  try {
    base_url = zoekt().ensure_running();
  } catch (const std::exception& e) {
    // The answer then holds no text hits, which must not read as a text
    // search that found nothing.
    notes.push_back("no text hits: the zoekt web server could not be started (" + std::string(e.what()) + ")" +
                    (program_missing(e) ? "; " + zoekt_not_found() : ""));
  }
  common::JsonObject answer;
  try {
    answer = semantic::semantic_search(repo, query, static_cast<int>(std::min<std::int64_t>(limit, INT_MAX)),
                                       {.zoekt_base_url = base_url, .scip_conn = conn.get()});
  } catch (const semantic::NoSemanticIndexError& e) {
    // The refusal's text stays; the note says when its advice cannot help.
    auto note = no_semantic_index_note(repo);
    if (!note) throw;
    throw semantic::NoSemanticIndexError(e.what() + std::string("\n\nnote: ") + *note);
  }
  if (auto note = semantic_index_note(repo)) {
    notes.push_back(std::move(*note));
  } else if (conn && orvello::has_syntax_tables(*conn)) {
    for (auto& [key, value] : answer) {
      if (key == "results") value = with_window_names(value, *conn);
    }
  }
  if (!notes.empty()) answer.emplace_back("note", common::join(notes, "; "));
  return answer;
}

common::JsonValue search_coverage(const std::string& slug, std::optional<std::int64_t> tracked_files) {
  const auto base_url = zoekt_base_url_or_none();
  std::optional<std::int64_t> documents;
  if (base_url) {
    try {
      documents = search::zoekt_repo_documents(*base_url, slug);
    } catch (const std::exception&) {
      // A server that went away or answered oddly: no count.
    }
  }
  common::JsonValue complete;
  if (tracked_files && documents) complete = *documents >= *tracked_files;
  return common::JsonObject{{"trackedFiles", tracked_files},
                            {"documents", documents},
                            {"complete", std::move(complete)},
                            {"zoektRunning", base_url.has_value()}};
}

}  // namespace detail
}  // namespace trevik::mcp
