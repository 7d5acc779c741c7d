#include "query/candidates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/lru.hpp"
#include "common/sqlite.hpp"
#include "common/thread_annotations.hpp"
#include "common/text.hpp"
#include "orvello/orvello.hpp"
#include "plinwick/plinwick.hpp"
#include "query/hierarchy.hpp"
#include "query/indexed_source.hpp"
#include "query/occurrences.hpp"
#include "query/syntax_records.hpp"
#include "syntax/grammars.hpp"

namespace trevik::query {

std::optional<models::Location> first_definition(common::Database& conn, const std::string& symbol) {
  std::vector<models::Location> locations = detail::definition_locations(conn, symbol);
  if (locations.empty()) return std::nullopt;
  return *std::min_element(locations.begin(), locations.end(),
                           [](const models::Location& a, const models::Location& b) {
                             return std::tie(a.path, a.range.start.line, a.range.start.character) <
                                    std::tie(b.path, b.range.start.line, b.range.start.character);
                           });
}

std::vector<symbols::Candidate> genuine_scip_candidates(common::Database& conn, const std::string& query) {
  auto map = symbols::name_map(conn);
  auto matches = symbols::dotted_suffix_matches(*map, query, {.case_sensitive = true});
  std::vector<symbols::Candidate> result;
  for (const auto& match : matches) {
    auto location = first_definition(conn, match.symbol);
    if (!location) continue;
    result.push_back(symbols::Candidate{.symbol = match.symbol,
                                        .dotted_path = match.dotted_path,
                                        .kind = match.kind,
                                        .source = "scip",
                                        .location = std::move(location)});
  }
  return result;
}

namespace {

// How C++ and Ruby begin a name spelled from the global scope.
constexpr std::string_view GLOBAL_SCOPE = "::";
// How PHP separates the parts of a namespaced name (App\Models\User).
constexpr char PHP_NAMESPACE_SEPARATOR = '\\';
// The member of a JavaScript constructor function that its instances share.
constexpr std::string_view JS_PROTOTYPE = "prototype";

symbols::Candidate syntax_candidate(syntax::SyntaxSymbol&& sym) {
  models::Location location = detail::syntax_location(sym);
  return symbols::Candidate{.symbol = std::move(sym.symbol),
                            .dotted_path = std::move(sym.qualified_name),
                            .kind = sym.kind,
                            .source = std::string(detail::SYNTAX_SOURCE),
                            .location = std::move(location)};
}

}  // namespace

std::vector<symbols::Candidate> syntax_candidates(common::Database& conn, const std::string& query) {
  std::vector<symbols::Candidate> result;
  for (auto& sym : orvello::find_syntax_symbols(conn, query, {.uncovered_only = true})) {
    result.push_back(syntax_candidate(std::move(sym)));
  }
  return result;
}

namespace {


// What earlier lookups learnt of the snapshot that `conn` reads, one `T`
// per snapshot file (a published snapshot never changes), made empty on
// first use; a new one for a connection to no file.
template <class T>
std::shared_ptr<T> learnt_of_snapshot(common::Database& conn) {
  static common::LockedLru<std::string, std::shared_ptr<T>> cache(common::CACHE_LIMIT);
  const std::string key = common::main_database_path(conn);
  if (key.empty()) return std::make_shared<T>();
  return cache.get_or_build(key, [] { return std::make_shared<T>(); });
}

// The stat of the working copy's `file_path` (not following a link), or
// none.
std::optional<common::FileStat> current_stamp(const std::filesystem::path& working_copy,
                                              const std::string& file_path) {
  struct stat st {};
  if (::lstat((working_copy / file_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return common::file_stat_of(st);
}

// Whether the text of a C++ function declaration after its name ends as a
// defaulted or deleted function's definition does: "= default" or
// "= delete", before its ";".
bool defaulted_or_deleted(std::string_view after_name) {
  const auto trimmed = [](std::string_view text, std::string_view trailing) {
    const std::size_t end = text.find_last_not_of(trailing);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  };
  const std::string_view text = trimmed(after_name, " \t\r\n;");
  for (const std::string_view word : {"default", "delete"}) {
    if (!text.ends_with(word)) continue;
    const std::string_view before = trimmed(text.substr(0, text.size() - word.size()), " \t\r\n");
    if (before.ends_with('=') && !before.ends_with("==")) return true;
  }
  return false;
}

// Whether the body of a function begins after `end`, the end of its
// declaration as a parse that a macro confused gives it: a macro after the
// parameters (bool Mock::Verify(void* mock) GTEST_LOCK_EXCLUDED_(mu) {)
// leaves the declaration ending at ")" and its body apart. Past white
// space, macro calls (a name with its parenthesised arguments), names in
// capitals and the qualifiers that may follow parameters, "{" must come
// next; a ";" or any other text (the next declaration's type) ends a
// prototype.
bool body_after_macros(std::string_view text, std::size_t end) {
  constexpr std::size_t MAX_SCAN = 512;
  static constexpr std::string_view QUALIFIERS[] = {"const", "volatile", "noexcept", "override", "final"};
  const std::size_t stop = std::min(text.size(), end + MAX_SCAN);
  std::size_t at = end;
  while (at < stop) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++at;
      continue;
    }
    if (c == '{') return true;
    if (!is_name_character(c) || std::isdigit(static_cast<unsigned char>(c)) != 0) return false;
    std::size_t name_end = at;
    while (name_end < stop && is_name_character(text[name_end])) ++name_end;
    const std::string_view name = text.substr(at, name_end - at);
    std::size_t next = name_end;
    while (next < stop && std::isspace(static_cast<unsigned char>(text[next])) != 0) ++next;
    if (next < stop && text[next] == '(') {
      int depth = 0;
      for (; next < stop; ++next) {
        if (text[next] == '(') ++depth;
        if (text[next] == ')' && --depth == 0) break;
      }
      if (next >= stop) return false;
      at = next + 1;
      continue;
    }
    const bool capitals = std::none_of(name.begin(), name.end(), [](char ch) {
      return std::islower(static_cast<unsigned char>(ch)) != 0;
    });
    if (!capitals && std::find(std::begin(QUALIFIERS), std::end(QUALIFIERS), name) == std::end(QUALIFIERS)) {
      return false;
    }
    at = name_end;
  }
  return false;
}

// How a C or C++ declaration stands to the thing it names, most defining
// first: it defines it with a body (or as a type), as a defaulted or
// deleted C++ function (which has no code of its own to show), or it only
// names it.
enum class DefinitionForm { BODY, DEFAULTED_OR_DELETED, NAME_ONLY };

// How the C or C++ declaration `sym` stands to what it names. It names
// without defining when it is a type
// whose declaration ends with its name (a struct, union, enum or class
// specifier without a body) or with the one ";" after it that closes a
// template's forward declaration (template <typename> class Matcher;), where
// a body would take two bytes at least, or a function declaration without a body (a
// prototype): no "{" follows its name outside parentheses (those of a
// default argument's braces are inside), nor its end past the macros a
// parse leaves out of it (body_after_macros), and it is no C++ function
// defined as defaulted or deleted (= default, = delete). Its last character says
// less: a parse that macros confuse ends a prototype before its ";" (an
// attribute macro, __nonnull ((1, 4))) and a definition before its "}". A
// function whose text cannot be read counts as defining with a body.
DefinitionForm definition_form(const syntax::SyntaxSymbol& sym, detail::IndexedFile& file,
                               const std::optional<std::filesystem::path>& working_copy) {
  if (sym.kind == syntax::DescriptorKind::TYPE) {
    return sym.declaration.end_byte - sym.selection.end_byte <= 1 ? DefinitionForm::NAME_ONLY
                                                                  : DefinitionForm::BODY;
  }
  if (sym.kind != syntax::DescriptorKind::METHOD || !working_copy) return DefinitionForm::BODY;
  const auto& bytes = detail::indexed_bytes(*working_copy, sym.file_path, file);
  if (!bytes || sym.selection.end_byte > sym.declaration.end_byte ||
      sym.declaration.end_byte > static_cast<std::int64_t>(bytes->size())) {
    return DefinitionForm::BODY;
  }
  const std::string_view after_name = std::string_view(*bytes).substr(
      static_cast<std::size_t>(sym.selection.end_byte),
      static_cast<std::size_t>(sym.declaration.end_byte - sym.selection.end_byte));
  int depth = 0;
  for (const char c : after_name) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = std::max(depth - 1, 0);
    } else if (c == '{' && depth == 0) {
      return DefinitionForm::BODY;
    }
  }
  if (defaulted_or_deleted(after_name)) return DefinitionForm::DEFAULTED_OR_DELETED;
  return body_after_macros(*bytes, static_cast<std::size_t>(sym.declaration.end_byte)) ? DefinitionForm::BODY
                                                                                       : DefinitionForm::NAME_ONLY;
}

}  // namespace

namespace {


// The working copy's text of declaration `sym` from its start to its name
// (func (s *Stack[T]) for a Go method, export interface for a TypeScript
// one); none where the indexed bytes cannot be read or the offsets do not
// fit them.
std::optional<std::string> text_before_name(common::Database& conn, const std::filesystem::path& working_copy,
                                            const syntax::SyntaxSymbol& sym) {
  detail::IndexedFile file = detail::indexed_file(conn, sym.file_path);
  const auto& bytes = detail::indexed_bytes(working_copy, sym.file_path, file);
  if (!bytes || sym.declaration.start_byte < 0 || sym.declaration.start_byte > sym.selection.start_byte ||
      sym.selection.start_byte > static_cast<std::int64_t>(bytes->size())) {
    return std::nullopt;
  }
  return bytes->substr(static_cast<std::size_t>(sym.declaration.start_byte),
                       static_cast<std::size_t>(sym.selection.start_byte - sym.declaration.start_byte));
}

}  // namespace

namespace {

constexpr std::string_view TYPEDEF_KEYWORD = "typedef";

// The text of the C or C++ type declaration `sym` when it is a typedef
// (typedef struct _object PyObject;), read from the working copy's indexed
// bytes; none for any other declaration, or where the bytes cannot be read.
std::optional<std::string_view> typedef_text(const syntax::SyntaxSymbol& sym, detail::IndexedFile& file,
                                             const std::optional<std::filesystem::path>& working_copy) {
  if (sym.kind != syntax::DescriptorKind::TYPE || !working_copy) return std::nullopt;
  const auto& bytes = detail::indexed_bytes(*working_copy, sym.file_path, file);
  if (!bytes || sym.declaration.start_byte < 0 || sym.declaration.start_byte > sym.declaration.end_byte ||
      sym.declaration.end_byte > static_cast<std::int64_t>(bytes->size())) {
    return std::nullopt;
  }
  const std::string_view text = std::string_view(*bytes).substr(
      static_cast<std::size_t>(sym.declaration.start_byte),
      static_cast<std::size_t>(sym.declaration.end_byte - sym.declaration.start_byte));
  if (!text.starts_with(TYPEDEF_KEYWORD) || text.size() == TYPEDEF_KEYWORD.size() ||
      is_name_character(text[TYPEDEF_KEYWORD.size()])) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

bool declares_without_defining(common::Database& conn, const std::string& symbol,
                               const std::optional<std::filesystem::path>& working_copy) {
  const auto sym = orvello::get_syntax_symbol(conn, symbol);
  if (!sym || !orvello::c_family_files(conn)->contains(sym->file_path)) return false;
  detail::IndexedFile file = detail::indexed_file(conn, sym->file_path);
  // A typedef defines its name, though the name ends it as it ends a
  // forward declaration (typedef long Size;).
  if (typedef_text(*sym, file, working_copy)) return false;
  return definition_form(*sym, file, working_copy) == DefinitionForm::NAME_ONLY;
}

std::optional<std::string> typedef_tag(common::Database& conn, const std::string& symbol,
                                       const std::optional<std::filesystem::path>& working_copy) {
  const auto sym = orvello::get_syntax_symbol(conn, symbol);
  if (!sym || !orvello::c_family_files(conn)->contains(sym->file_path)) return std::nullopt;
  detail::IndexedFile file = detail::indexed_file(conn, sym->file_path);
  const auto text = typedef_text(*sym, file, working_copy);
  if (!text || text->find('{') != std::string_view::npos) return std::nullopt;
  // typedef [const] struct TAG ... : the words after the keyword, up to
  // the tag's name.
  std::string_view rest = text->substr(TYPEDEF_KEYWORD.size());
  const auto next_word = [&rest]() {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::string_view();
    std::size_t end = start;
    while (end < rest.size() && is_name_character(rest[end])) ++end;
    const std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
  };
  std::string_view keyword = next_word();
  while (keyword == "const" || keyword == "volatile") keyword = next_word();
  if (keyword != "struct" && keyword != "union" && keyword != "enum" && keyword != "class") return std::nullopt;
  const std::string_view tag = next_word();
  if (tag.empty()) return std::nullopt;
  return std::string(keyword) + " " + std::string(tag);
}

bool is_name_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

namespace {

// The items of a comma-separated list (arguments, parameters), stripped;
// commas inside brackets of any kind separate nothing.
std::vector<std::string> list_items(std::string_view list) {
  std::vector<std::string> items;
  std::string item;
  int depth = 0;
  for (const char c : list) {
    if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(common::strip(item));
      item.clear();
      continue;
    }
    item += c;
  }
  items.push_back(common::strip(item));
  if (items.back().empty()) items.pop_back();  // "()", or a trailing comma
  return items;
}

// The text between the parentheses of the parameter list that follows the
// name of the function or method `sym` in `bytes`, past any type parameters
// (<T>, [K any]); none when the name is not followed by such a list.
std::optional<std::string_view> parameter_list(const syntax::SyntaxSymbol& sym, std::string_view bytes) {
  if (sym.selection.end_byte < 0 || sym.selection.end_byte > sym.declaration.end_byte ||
      sym.declaration.end_byte > static_cast<std::int64_t>(bytes.size())) {
    return std::nullopt;
  }
  const std::string_view rest = bytes.substr(
      static_cast<std::size_t>(sym.selection.end_byte),
      static_cast<std::size_t>(sym.declaration.end_byte - sym.selection.end_byte));
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size() && open == std::string_view::npos; ++i) {
    const char c = rest[i];
    if (c == '<' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      open = i;
    } else if (depth == 0 && std::isspace(static_cast<unsigned char>(c)) == 0) {
      return std::nullopt;  // no list right after the name (a type, def name a, b)
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  depth = 0;
  for (std::size_t i = open; i < rest.size(); ++i) {
    if (rest[i] == '(') {
      ++depth;
    } else if (rest[i] == ')' && --depth == 0) {
      return rest.substr(open + 1, i - open - 1);
    }
  }
  return std::nullopt;
}

// `type` without spaces, type arguments and the package or namespace that
// qualifies a name (java.util.Map<K, V> reads Map, *sql.DB reads *DB,
// \App\User reads User), a variable-arity marker read as an array (int...
// reads int[]).
std::string plain_type(std::string_view type) {
  std::string out;
  int generic_depth = 0;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (c == '<') {
      ++generic_depth;
    } else if (c == '>' && generic_depth > 0) {
      --generic_depth;
    } else if (generic_depth == 0 && std::isspace(static_cast<unsigned char>(c)) == 0) {
      out += c;
    }
  }
  std::string unqualified;
  std::size_t word = 0;  // where the name being copied began in `unqualified`
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool separator = c == '.' || c == '\\' || (c == ':' && i + 1 < out.size() && out[i + 1] == ':');
    if (separator && out.compare(i, 3, "...") == 0) {
      unqualified += "[]";
      i += 2;
      word = unqualified.size();
    } else if (separator) {
      unqualified.resize(word);  // the qualifier goes
      if (c == ':') ++i;
    } else {
      if (!is_name_character(c)) word = unqualified.size() + 1;
      unqualified += c;
    }
  }
  return unqualified;
}

// Words that languages write before a parameter's type without being part
// of it.
bool is_parameter_modifier(std::string_view word) {
  return word == "final" || word == "const" || word == "readonly" || word == "volatile";
}

// A parameter as written, read as its type in the plain spelling
// (plain_type) and its name: what follows a ":" is the type (x: int,
// _ x: Int); else the last word is the name and the words before it the
// type (int year, Month month, Type $x), or, where the language writes the
// name first (`name_first`: year int, args ...any), the first word is the
// name. A single word may be either. Annotations, modifiers and a default
// value are left out.
struct ParameterSpelling {
  std::string type;
  std::string name;
};
ParameterSpelling parameter_spelling(std::string_view parameter, bool name_first) {
  std::string text;
  int depth = 0;
  for (const char c : parameter) {
    if (c == '(' || c == '[' || c == '<') ++depth;
    if ((c == ')' || c == ']' || c == '>') && depth > 0) --depth;
    if (c == '=' && depth == 0) break;  // a default value
    text += c;
  }
  std::string after_colon;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':' || (i + 1 < text.size() && text[i + 1] == ':') || (i > 0 && text[i - 1] == ':')) continue;
    after_colon = text.substr(i + 1);
    text.resize(i);
    break;
  }
  // The words outside brackets (Map<String, List<T>> all has two).
  std::vector<std::string> words;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty() && !word.starts_with('@') && !is_parameter_modifier(word)) words.push_back(word);
    word.clear();
  };
  depth = 0;
  for (const char c : text) {
    if (c == '(' || c == '[' || c == '<') ++depth;
    if ((c == ')' || c == ']' || c == '>') && depth > 0) --depth;
    if (depth == 0 && std::isspace(static_cast<unsigned char>(c)) != 0) {
      end_word();
    } else {
      word += c;
    }
  }
  end_word();
  if (!after_colon.empty()) return {plain_type(after_colon), words.empty() ? "" : words.back()};
  if (words.empty()) return {};
  if (words.size() == 1) return {plain_type(words.front()), words.front()};
  std::string type;
  if (name_first) {
    for (std::size_t i = 1; i < words.size(); ++i) type += words[i];
    return {plain_type(type), words.front()};
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i) type += words[i];
  return {plain_type(type), words.back()};
}

// Whether the parameter `declared` is of the type that `given` names: a
// type, or a parameter written as the declaration's language writes it; a
// single word may also be the parameter's name.
bool parameter_matches(std::string_view given, std::string_view declared, bool name_first) {
  const ParameterSpelling want = parameter_spelling(given, name_first);
  const ParameterSpelling have = parameter_spelling(declared, name_first);
  if (want.type.empty()) return false;
  if (want.type == have.type) return true;
  return want.name == want.type && want.name == have.name;
}

// Whether a list of `given` arguments fits `declared` parameters in number:
// as many, or, where the last parameter takes any number (int... values,
// args ...any, *args), at least all the others.
bool arity_matches(std::size_t given, const std::vector<std::string>& declared) {
  if (given == declared.size()) return true;
  if (declared.empty()) return false;
  const std::string& last = declared.back();
  const bool variadic = last.find("...") != std::string::npos || last.starts_with('*');
  return variadic && given + 1 >= declared.size();
}

}  // namespace

std::vector<symbols::Candidate> overloads_taking(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                 std::string_view arguments,
                                                 const std::optional<std::filesystem::path>& working_copy) {
  if (candidates.size() < 2 || !working_copy) return candidates;
  const std::vector<std::string> given = list_items(arguments);
  std::unordered_map<std::string, detail::IndexedFile> files;
  std::vector<std::vector<std::string>> declared;
  std::vector<bool> name_first;
  for (const auto& candidate : candidates) {
    const auto sym = orvello::get_syntax_symbol(conn, candidate.symbol);
    if (!sym) return candidates;  // a SCIP candidate: its parameters are not read
    auto [file, added] = files.try_emplace(sym->file_path);
    if (added) file->second = detail::indexed_file(conn, sym->file_path);
    const auto& bytes = detail::indexed_bytes(*working_copy, sym->file_path, file->second);
    if (!bytes) return candidates;
    const auto list = parameter_list(*sym, *bytes);
    if (!list) return candidates;
    declared.push_back(list_items(*list));
    name_first.push_back(syntax::language_for_path(sym->file_path) == std::optional<std::string>("go"));
  }
  const auto keep = [&](auto fits) {
    std::vector<symbols::Candidate> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (fits(i)) kept.push_back(candidates[i]);
    }
    return kept;
  };
  auto typed = keep([&](std::size_t i) {
    if (given.size() != declared[i].size()) return false;
    for (std::size_t k = 0; k < given.size(); ++k) {
      if (!parameter_matches(given[k], declared[i][k], name_first[i])) return false;
    }
    return true;
  });
  if (!typed.empty()) return typed;
  auto counted = keep([&](std::size_t i) { return arity_matches(given.size(), declared[i]); });
  if (!counted.empty()) return counted;
  return candidates;
}

namespace {

// What earlier calls read of a snapshot's parameter lists (a published
// snapshot never changes), by declaration: that a declaration is no method
// holds for good; a list read from bytes that hashed as indexed holds only
// while the file keeps the stat it was read under. An ambiguous name that
// an agent asks for again thus costs a stat of each candidate's file, not a
// read and a hash of it.
struct KnownList {
  std::optional<std::string> list;
  std::string file_path;
  std::optional<common::FileStat> while_stamp;  // none: holds for good
};
struct WrittenLists {
  common::Mutex mutex;
  std::unordered_map<std::string, KnownList> by_symbol GUARDED_BY(mutex);
};

}  // namespace

std::vector<std::optional<std::string>> written_parameter_lists(
    common::Database& conn, const std::vector<symbols::Candidate>& candidates,
    const std::optional<std::filesystem::path>& working_copy) {
  std::vector<std::optional<std::string>> lists(candidates.size());
  if (!working_copy) return lists;
  const auto known = learnt_of_snapshot<WrittenLists>(conn);
  std::vector<std::size_t> unknown;  // the candidates no earlier call answers
  {
    std::unordered_map<std::string, std::optional<common::FileStat>> stamps;
    common::MutexLock guard(known->mutex);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto at = known->by_symbol.find(candidates[i].symbol);
      if (at != known->by_symbol.end()) {
        const KnownList& answer = at->second;
        if (!answer.while_stamp) {
          lists[i] = answer.list;
          continue;
        }
        auto [stamp, added] = stamps.try_emplace(answer.file_path);
        if (added) stamp->second = current_stamp(*working_copy, answer.file_path);
        if (stamp->second == answer.while_stamp) {
          lists[i] = answer.list;
          continue;
        }
      }
      unknown.push_back(i);
    }
  }
  if (unknown.empty()) return lists;
  std::unordered_map<std::string, detail::IndexedFile> files;
  std::vector<std::pair<std::string, KnownList>> learnt;
  for (const std::size_t i : unknown) {
    const auto sym = orvello::get_syntax_symbol(conn, candidates[i].symbol);
    if (!sym) continue;
    if (sym->kind != syntax::DescriptorKind::METHOD) {
      learnt.emplace_back(candidates[i].symbol, KnownList{});
      continue;
    }
    auto [file, added] = files.try_emplace(sym->file_path);
    if (added) file->second = detail::indexed_file(conn, sym->file_path);
    const auto& bytes = detail::indexed_bytes(*working_copy, sym->file_path, file->second);
    if (!bytes) continue;
    const auto list = parameter_list(*sym, *bytes);
    if (list) {
      std::string text;
      for (const char c : *list) {
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
          text += c;
        } else if (!text.empty() && text.back() != ' ') {
          text += ' ';
        }
      }
      if (!text.empty() && text.back() == ' ') text.pop_back();
      lists[i] = std::move(text);
    }
    if (file->second.stamp) {
      learnt.emplace_back(candidates[i].symbol,
                          KnownList{.list = lists[i], .file_path = sym->file_path, .while_stamp = file->second.stamp});
    }
  }
  common::MutexLock guard(known->mutex);
  for (auto& [symbol, answer] : learnt) known->by_symbol.insert_or_assign(symbol, std::move(answer));
  return lists;
}

namespace {

// The operating systems and architectures that a Go file's name may end
// with to build only for them (file_linux.go, file_amd64.go,
// file_linux_arm64.go).
constexpr std::string_view GO_SYSTEMS[] = {"aix",     "android", "darwin",  "dragonfly", "freebsd", "hurd",
                                           "illumos", "ios",     "js",      "linux",     "nacl",    "netbsd",
                                           "openbsd", "plan9",   "solaris", "wasip1",    "windows", "zos"};
constexpr std::string_view GO_ARCHITECTURES[] = {
    "386",    "amd64",  "amd64p32", "arm",     "arm64",   "arm64be", "armbe", "loong64", "mips",  "mipsle",
    "mips64", "mips64le", "mips64p32", "mips64p32le", "ppc", "ppc64", "ppc64le", "riscv", "riscv64", "s390",
    "s390x",  "sparc",  "sparc64",  "wasm"};

bool is_go_word_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The system and architecture that the name of the Go file `file_path`
// ends with (GOOS and GOARCH joined with "/"), or empty.
std::string go_file_name_condition(const std::string& file_path) {
  std::string stem = std::filesystem::path(file_path).stem().string();
  if (stem.ends_with("_test")) stem.resize(stem.size() - 5);
  const std::vector<std::string> parts = common::split(stem, "_");
  if (parts.size() < 2) return {};
  const std::string& last = parts.back();
  if (parts.size() >= 3 && is_go_word_of(parts[parts.size() - 2], GO_SYSTEMS) && is_go_word_of(last, GO_ARCHITECTURES)) {
    return parts[parts.size() - 2] + "/" + last;
  }
  if (is_go_word_of(last, GO_SYSTEMS) || is_go_word_of(last, GO_ARCHITECTURES)) return last;
  return {};
}

// The expression of the //go:build line of Go source `bytes`: such a line
// stands before the package clause, among comments and blank lines.
std::string go_build_line(std::string_view bytes) {
  constexpr std::string_view DIRECTIVE = "//go:build ";
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string line = common::strip(bytes.substr(at, end - at));
    if (line.starts_with(DIRECTIVE)) return common::strip(std::string_view(line).substr(DIRECTIVE.size()));
    if (!line.empty() && !line.starts_with("//")) break;  // the package clause, or a block comment
    at = end + 1;
  }
  return {};
}

}  // namespace

std::optional<std::string> go_receiver_type(common::Database& conn, const std::string& symbol,
                                            const std::optional<std::filesystem::path>& working_copy) {
  if (!working_copy) return std::nullopt;
  const auto sym = orvello::get_syntax_symbol(conn, symbol);
  if (!sym || sym->kind != syntax::DescriptorKind::METHOD ||
      syntax::language_for_path(sym->file_path) != std::optional<std::string>("go")) {
    return std::nullopt;
  }
  const auto text = text_before_name(conn, *working_copy, *sym);
  if (!text) return std::nullopt;
  // func (s *Stack[K, V]) Name: the receiver's list stands before the name.
  const std::string_view head = *text;
  const std::size_t open = head.find('(');
  const std::size_t close = head.rfind(')');
  if (!head.starts_with("func") || open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return std::nullopt;
  }
  std::string receiver;
  int depth = 0;
  for (const char c : head.substr(open + 1, close - open - 1)) {
    if (c == '[') ++depth;
    if (depth == 0 && c != '*') receiver += c;
    if (c == ']' && depth > 0) --depth;
  }
  const auto words = common::split(common::strip(receiver), " ");
  if (words.empty() || words.back().empty()) return std::nullopt;
  std::string type = words.back();
  if (const std::size_t dot = type.rfind('.'); dot != std::string::npos) type.erase(0, dot + 1);
  if (type.empty() || !std::all_of(type.begin(), type.end(), is_name_character)) return std::nullopt;
  return type;
}

std::vector<std::optional<std::string>> go_build_conditions(
    common::Database& conn, const std::vector<symbols::Candidate>& candidates,
    const std::optional<std::filesystem::path>& working_copy) {
  std::vector<std::optional<std::string>> conditions(candidates.size());
  if (!working_copy) return conditions;
  std::unordered_map<std::string, detail::IndexedFile> files;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& location = candidates[i].location;
    if (!location || syntax::language_for_path(location->path) != std::optional<std::string>("go")) continue;
    auto [file, added] = files.try_emplace(location->path);
    if (added) file->second = detail::indexed_file(conn, location->path);
    const auto& bytes = detail::indexed_bytes(*working_copy, location->path, file->second);
    if (!bytes) continue;
    std::string condition = go_build_line(*bytes);
    if (condition.empty()) condition = go_file_name_condition(location->path);
    if (!condition.empty()) conditions[i] = std::move(condition);
  }
  return conditions;
}

std::optional<SourcePlace> stack_frame_place(std::string_view arguments) {
  const std::string text = common::strip(arguments);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  const std::string_view file = std::string_view(text).substr(0, colon);
  const std::string_view digits = std::string_view(text).substr(colon + 1);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file.size() ||
      !std::all_of(file.begin(), file.end(),
                   [](char c) { return is_name_character(c) || c == '.' || c == '-'; }) ||
      digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t line = 0;
  for (const char c : digits) line = line * 10 + (c - '0');
  if (line == 0) return std::nullopt;
  return SourcePlace{.file_name = std::string(file), .line = line};
}

std::vector<symbols::Candidate> declarations_holding(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                     const SourcePlace& place) {
  std::vector<symbols::Candidate> kept;
  for (const auto& candidate : candidates) {
    const auto sym = orvello::get_syntax_symbol(conn, candidate.symbol);
    if (!sym) return candidates;
    const std::int64_t line = place.line - 1;  // spans count lines from zero
    if (std::filesystem::path(sym->file_path).filename() == place.file_name && sym->declaration.start_line <= line &&
        line <= sym->declaration.end_line) {
      kept.push_back(candidate);
    }
  }
  return kept.empty() ? candidates : kept;
}

std::vector<symbols::Candidate> pointer_receiver_methods(common::Database& conn,
                                                         std::vector<symbols::Candidate> candidates,
                                                         std::string_view name) {
  if (candidates.size() < 2 || name.find("(*") == std::string_view::npos) return candidates;
  std::vector<symbols::Candidate> kept;
  for (auto& candidate : candidates) {
    const auto sym = orvello::get_syntax_symbol(conn, candidate.symbol);
    if (!sym || syntax::language_for_path(sym->file_path) != std::optional<std::string>("go")) return candidates;
    // An interface's methods are qualified by, and parented to, its type;
    // a method declared with a receiver is parented to its package.
    const auto parent = sym->parent_symbol ? orvello::get_syntax_symbol(conn, *sym->parent_symbol) : std::nullopt;
    if (!parent || parent->kind != syntax::DescriptorKind::TYPE) kept.push_back(candidate);
  }
  return kept.empty() ? candidates : kept;
}

std::vector<symbols::Candidate> ruby_methods_named(common::Database& conn, std::vector<symbols::Candidate> candidates,
                                                   std::string_view name,
                                                   const std::optional<std::filesystem::path>& working_copy) {
  if (candidates.size() < 2 || !working_copy) return candidates;
  const std::size_t hash = name.rfind('#');
  const std::size_t dot = name.find_last_of(".:");
  if (hash == std::string_view::npos && dot == std::string_view::npos) return candidates;
  const bool want_singleton = hash == std::string_view::npos || (dot != std::string_view::npos && dot > hash);
  std::unordered_map<std::string, detail::IndexedFile> files;
  std::vector<symbols::Candidate> kept;
  for (auto& candidate : candidates) {
    const auto sym = orvello::get_syntax_symbol(conn, candidate.symbol);
    if (!sym || sym->kind != syntax::DescriptorKind::METHOD ||
        syntax::language_for_path(sym->file_path) != std::optional<std::string>("ruby")) {
      return candidates;
    }
    auto [file, added] = files.try_emplace(sym->file_path);
    if (added) file->second = detail::indexed_file(conn, sym->file_path);
    const auto& bytes = detail::indexed_bytes(*working_copy, sym->file_path, file->second);
    const auto at = static_cast<std::size_t>(sym->selection.start_byte);
    if (!bytes || at == 0 || at > bytes->size()) return candidates;
    // def self.get and def HTTP.get write a receiver before the name.
    const bool singleton = (*bytes)[at - 1] == '.';
    if (singleton == want_singleton) kept.push_back(candidate);
  }
  return kept.empty() ? candidates : kept;
}

namespace {

// How a language writes the supertypes of a class in its header.
enum class SupertypeClause {
  KEYWORDS,  // class A extends B implements C, D { (Java, PHP, TypeScript, JavaScript)
  COLON,     // class A : B, C { (Kotlin, C#, Swift, C++)
  LESS_THAN, // class A < B (Ruby)
  BASES,     // class A(B, C): (Python)
};

std::optional<SupertypeClause> supertype_clause(const std::string& language) {
  if (language == "java" || language == "php" || language == "typescript" || language == "tsx" ||
      language == "javascript") {
    return SupertypeClause::KEYWORDS;
  }
  if (language == "kotlin" || language == "csharp" || language == "swift" || language == "cpp") {
    return SupertypeClause::COLON;
  }
  if (language == "ruby") return SupertypeClause::LESS_THAN;
  if (language == "python") return SupertypeClause::BASES;
  return std::nullopt;
}

// The type that one item of a supertype list names, as written: its
// leading name with any qualifier (java.util.AbstractMap, \Foo\Bar,
// Net::HTTP, pkg.Base), without type arguments, a constructor call or the
// words C++ writes before a base; empty when the item starts with no name.
std::string supertype_item_name(std::string_view item) {
  std::string text = common::strip(item);
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view word : {"public ", "protected ", "private ", "virtual "}) {
      if (!text.starts_with(word)) continue;
      text = common::strip(std::string_view(text).substr(word.size()));
      more = true;
    }
  }
  std::size_t end = 0;
  while (end < text.size() &&
         (is_name_character(text[end]) || text[end] == '.' || text[end] == '\\' || text.compare(end, 2, "::") == 0)) {
    end += text[end] == ':' ? 2 : 1;
  }
  return text.substr(0, end);
}

// The index of the first `stop` character of `text` outside brackets of
// any kind, or its size when there is none.
std::size_t top_level_find(std::string_view text, std::string_view stops) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth == 0 && stops.find(c) != std::string_view::npos) return i;
    if (c == '(' || c == '[' || c == '<') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '>') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// The supertypes that `header`, the text of a class declaration after its
// name, names in the form `clause`, as written and in their order.
std::vector<std::string> header_supertypes(std::string_view header, SupertypeClause clause) {
  std::vector<std::string> items;
  const auto add_items = [&items](std::string_view list) {
    for (const auto& item : list_items(list)) {
      // A keyword argument of a Python class statement (metaclass=M) or an
      // unpacked list names no base.
      if (item.find('=') != std::string::npos || item.starts_with('*')) continue;
      if (auto name = supertype_item_name(item); !name.empty()) items.push_back(std::move(name));
    }
  };
  switch (clause) {
    case SupertypeClause::LESS_THAN: {
      header = header.substr(0, header.find_first_of("\n;"));
      const std::size_t start = header.find_first_not_of(" \t");
      if (start == std::string_view::npos || header[start] != '<' || header.substr(start).starts_with("<<")) break;
      add_items(header.substr(start + 1));
      break;
    }
    case SupertypeClause::BASES: {
      const std::size_t start = header.find_first_not_of(" \t");
      if (start == std::string_view::npos || header[start] != '(') break;
      header.remove_prefix(start);
      const std::size_t close = top_level_find(header.substr(1), ")") + 1;
      if (close >= header.size()) break;
      add_items(header.substr(1, close - 1));
      break;
    }
    case SupertypeClause::COLON: {
      header = header.substr(0, top_level_find(header, "{;"));
      // The colon that begins the list, past type parameters and a primary
      // constructor, and never one of a "::".
      std::size_t colon = 0;
      for (;; colon += 2) {
        colon += top_level_find(header.substr(colon), ":");
        if (colon >= header.size() || !header.substr(colon).starts_with("::")) break;
      }
      if (colon >= header.size()) break;
      std::string_view list = header.substr(colon + 1);
      // C# and Kotlin constrain type parameters after the list.
      for (std::size_t at = list.find("where"); at != std::string_view::npos; at = list.find("where", at + 1)) {
        if ((at == 0 || !is_name_character(list[at - 1])) &&
            (at + 5 == list.size() || !is_name_character(list[at + 5]))) {
          list = list.substr(0, at);
          break;
        }
      }
      add_items(list);
      break;
    }
    case SupertypeClause::KEYWORDS: {
      header = header.substr(0, top_level_find(header, "{;"));
      // The keywords outside brackets (type parameters may say extends);
      // each list runs from extends or implements to the next keyword.
      std::vector<std::pair<std::size_t, std::size_t>> keywords;  // start, end
      int depth = 0;
      for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        if (c == '(' || c == '[' || c == '<') {
          ++depth;
        } else if ((c == ')' || c == ']' || c == '>') && depth > 0) {
          --depth;
        } else if (depth == 0 && is_name_character(c) && (i == 0 || !is_name_character(header[i - 1]))) {
          std::size_t end = i;
          while (end < header.size() && is_name_character(header[end])) ++end;
          const std::string_view word = header.substr(i, end - i);
          if (word == "extends" || word == "implements" || word == "permits") keywords.emplace_back(i, end);
          i = end - 1;
        }
      }
      for (std::size_t k = 0; k < keywords.size(); ++k) {
        const auto [start, end] = keywords[k];
        if (header.substr(start, end - start) == "permits") continue;
        const std::size_t stop = k + 1 < keywords.size() ? keywords[k + 1].first : header.size();
        add_items(header.substr(end, stop - end));
      }
      break;
    }
  }
  return items;
}

// The words that begin a statement mixing a module or a trait into a class.
constexpr std::string_view RUBY_MIXIN_WORDS[] = {"include ", "prepend ", "extend "};
constexpr std::string_view PHP_MIXIN_WORDS[] = {"use "};

// The modules and traits that the body of a class mixes in, in
// `declaration`, the text of the class after its name: the names after
// Ruby's include, prepend and extend, and PHP's use, on lines indented as
// the body's first line is (a nested class's lines lie further in), in
// the order the body gives them.
std::vector<std::string> body_mixins(std::string_view declaration, const std::string& language) {
  std::vector<std::string> mixins;
  const bool ruby = language == "ruby";
  if (!ruby && language != "php") return mixins;
  std::optional<std::string_view> indent;
  std::size_t start = declaration.find('\n');
  while (start != std::string_view::npos && start < declaration.size()) {
    const std::size_t end = std::min(declaration.find('\n', start + 1), declaration.size());
    const std::string_view line = declaration.substr(start + 1, end - start - 1);
    start = end;
    const std::size_t text_at = line.find_first_not_of(" \t\r");
    if (text_at == std::string_view::npos || line.substr(text_at).starts_with("{")) continue;
    if (!indent) indent = line.substr(0, text_at);
    if (line.substr(0, text_at) != *indent) continue;
    std::string_view text = line.substr(text_at);
    std::string_view list;
    for (const std::string_view keyword : ruby ? std::span<const std::string_view>(RUBY_MIXIN_WORDS)
                                                : std::span<const std::string_view>(PHP_MIXIN_WORDS)) {
      if (text.starts_with(keyword)) list = text.substr(keyword.size());
    }
    if (list.empty()) continue;
    // A Ruby comment, or the end of PHP's statement or its block of rules.
    list = list.substr(0, list.find_first_of(ruby ? "#;" : ";{"));
    for (const auto& item : list_items(list)) {
      if (auto name = supertype_item_name(item); !name.empty()) mixins.push_back(std::move(name));
    }
  }
  return mixins;
}

}  // namespace

std::vector<std::string> declared_supertypes(common::Database& conn, const std::string& type,
                                             const std::optional<std::filesystem::path>& working_copy) {
  if (!working_copy) return {};
  const auto sym = orvello::get_syntax_symbol(conn, type);
  if (!sym || sym->kind != syntax::DescriptorKind::TYPE) return {};
  const auto language = orvello::file_language(conn, sym->file_path);
  const auto clause = language ? supertype_clause(*language) : std::nullopt;
  if (!clause) return {};
  detail::IndexedFile file = detail::indexed_file(conn, sym->file_path);
  const auto& bytes = detail::indexed_bytes(*working_copy, sym->file_path, file);
  if (!bytes || sym->selection.end_byte < 0 || sym->selection.end_byte > sym->declaration.end_byte ||
      sym->declaration.end_byte > static_cast<std::int64_t>(bytes->size())) {
    return {};
  }
  const std::string_view header = std::string_view(*bytes).substr(
      static_cast<std::size_t>(sym->selection.end_byte),
      static_cast<std::size_t>(sym->declaration.end_byte - sym->selection.end_byte));
  // A method is looked up in what the body mixes in before the superclass,
  // and in the module included last first.
  std::vector<std::string> supertypes = body_mixins(header, *language);
  if (*language == "ruby") std::reverse(supertypes.begin(), supertypes.end());
  for (auto& name : header_supertypes(header, *clause)) {
    // Every Python class derives from object, which `class A(object)` only
    // spells out: no supertype to look into.
    if (*language == "python" && name == "object") continue;
    supertypes.push_back(std::move(name));
  }
  return supertypes;
}

namespace {

// Whether JavaScript or TypeScript `text` binds `name` to a module of the
// repository, as compiled CommonJS writes an import (name = require("./api"))
// or as an import of a module's whole namespace does (import * as name from
// "./api").
bool binds_relative_module(std::string_view text, std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_character)) return false;
  for (const std::string& head : {std::string(name) + " = require(", "* as " + std::string(name) + " from "}) {
    for (std::size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
      const std::size_t quote = at + head.size();
      if ((at == 0 || !is_name_character(text[at - 1])) && quote + 1 < text.size() &&
          (text[quote] == '"' || text[quote] == '\'') && text[quote + 1] == '.') {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

// Whether `file_path` is the file of the module that SCIP descriptors
// `parents` name before a symbol's own name: the module's dotted name
// (`pyparsing.core` for pyparsing/core.py, `pkg` for pkg/__init__.py) or its
// path (lib/compile/`index.ts`) ends with the file's path, or with its path
// below a folder named src, where a package in the src layout lies
// (src/pkg/mod.py is imported as pkg.mod).
bool module_file(const std::string& file_path, const std::vector<std::string>& parents) {
  // The last folder named src: the path below it is the shortest tail, which
  // ends the module's name whenever a longer one does. A folder whose name
  // only ends in "src" (mysrc/) is none.
  std::size_t src = file_path.size();
  while (src > 0 && (src = file_path.rfind("src/", src - 1)) != std::string::npos) {
    if (src == 0 || file_path[src - 1] == '/') {
      if (module_file(file_path.substr(src + 4), parents)) return true;
      break;
    }
  }
  std::string module;
  for (const auto& parent : parents) module += (module.empty() ? "" : ".") + parent;
  std::string dotted = file_path;
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  const auto ends_with_part = [&](const std::string& tail) {
    return !tail.empty() && (module == tail || module.ends_with("." + tail));
  };
  if (ends_with_part(dotted)) return true;
  std::filesystem::path path(file_path);
  if (path.filename() == "__init__.py") path = path.parent_path();
  std::string stem = (path.parent_path() / path.stem()).string();
  std::replace(stem.begin(), stem.end(), '/', '.');
  return ends_with_part(stem);
}

// The SCIP type `type`'s first definition, with the syntax declaration of
// its name at that definition's line; none where either is missing. A type
// that the SCIP data gives no definition (scip-python leaves out pyparsing's
// class Literal, in a module that also names typing's Literal) is found by
// the one type declaration of its name in the file of its module.
std::optional<std::pair<models::Location, syntax::SyntaxSymbol>> scip_type_declaration(common::Database& conn,
                                                                                      const std::string& type) {
  const auto parsed = symbols::parse_symbol(type);
  if (!parsed || parsed->kind != symbols::DescriptorKind::TYPE) return std::nullopt;
  auto defined = first_definition(conn, type);
  if (!defined) {
    std::optional<syntax::SyntaxSymbol> found;
    for (auto& sym : orvello::find_syntax_symbols(conn, parsed->name, {.uncovered_only = false})) {
      if (sym.kind != syntax::DescriptorKind::TYPE || sym.name != parsed->name ||
          !module_file(sym.file_path, parsed->parents)) {
        continue;
      }
      if (found) return std::nullopt;
      found = std::move(sym);
    }
    if (!found) return std::nullopt;
    models::Location location = detail::syntax_location(*found);
    return std::pair{std::move(location), std::move(*found)};
  }
  for (auto& sym : orvello::file_symbols(conn, defined->path)) {
    if (sym.kind == syntax::DescriptorKind::TYPE && sym.name == parsed->name &&
        sym.selection.start_line == defined->range.start.line) {
      return std::pair{std::move(*defined), std::move(sym)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool declared_as_interface(common::Database& conn, const std::string& type,
                           const std::optional<std::filesystem::path>& working_copy) {
  const auto found = working_copy ? scip_type_declaration(conn, type) : std::nullopt;
  if (!found) return false;
  const auto text = text_before_name(conn, *working_copy, found->second);
  if (!text) return false;
  // export interface SchemaCxt: the words before the name.
  for (const auto& word : common::split(*text, " ")) {
    if (common::strip(word) == "interface") return true;
  }
  return false;
}

std::vector<WrittenScipSupertype> written_scip_supertypes(common::Database& conn, const std::string& type,
                                                          const std::optional<std::filesystem::path>& working_copy) {
  const auto found = working_copy ? scip_type_declaration(conn, type) : std::nullopt;
  if (!found) return {};
  const models::Location* defined = &found->first;
  const std::optional<std::string> declaration = found->second.symbol;
  const std::string folder = std::filesystem::path(defined->path).parent_path().string();
  // The one type of that name nearest the header; none where the nearest
  // place holds several.
  const auto nearest_type = [&](const std::string& name) -> std::optional<symbols::Candidate> {
    auto found = genuine_scip_candidates(conn, name);
    std::erase_if(found, [](const symbols::Candidate& c) { return !c.symbol.ends_with('#') || !c.location; });
    for (const int tier : {0, 1, 2}) {
      std::vector<symbols::Candidate> kept;
      for (const auto& c : found) {
        const std::string& path = c.location->path;
        if (tier == 2 || (tier == 0 && path == defined->path) ||
            (tier == 1 && std::filesystem::path(path).parent_path().string() == folder)) {
          kept.push_back(c);
        }
      }
      if (kept.size() == 1) return kept.front();
      if (!kept.empty()) return std::nullopt;
    }
    return std::nullopt;
  };
  detail::IndexedFile file = detail::indexed_file(conn, defined->path);
  std::vector<WrittenScipSupertype> out;
  for (auto& written : declared_supertypes(conn, *declaration, working_copy)) {
    const std::string plain = orvello::plain_qualified_name(written);
    auto found = nearest_type(plain);
    // A qualifier that names a module of another package (threading.Thread)
    // is no alias of one of the repository's own.
    if (const auto dot = plain.rfind('.'); !found && dot != std::string::npos) {
      const auto& bytes = detail::indexed_bytes(*working_copy, defined->path, file);
      if (bytes && binds_relative_module(*bytes, std::string_view(plain).substr(0, dot))) {
        found = nearest_type(plain.substr(dot + 1));
      }
    }
    out.push_back({.written = std::move(written), .type = std::move(found)});
  }
  return out;
}

std::vector<std::string> scip_types_naming_supertype(common::Database& conn, const std::string& type,
                                                     const std::optional<std::filesystem::path>& working_copy) {
  if (!working_copy) return {};
  std::vector<std::string> out;
  std::unordered_set<std::string> tried;
  for (const auto& item : detail::occurrences_for_symbol_with_doc(conn, type)) {
    if (item.occurrence.is_definition()) continue;
    const auto positions = plinwick::scip_range_to_positions(item.occurrence.range);
    // A header's supertypes lie on the first lines of the type's range.
    const auto owner = detail::innermost_enclosing_definition(conn, item.document_id, positions[0]);
    if (!owner || owner->symbol == type || !tried.insert(owner->symbol).second) continue;
    const auto parsed = symbols::parse_symbol(owner->symbol);
    if (!parsed || parsed->kind != symbols::DescriptorKind::TYPE) continue;
    const auto written = written_scip_supertypes(conn, owner->symbol, working_copy);
    if (std::any_of(written.begin(), written.end(),
                    [&](const WrittenScipSupertype& w) { return w.type && w.type->symbol == type; })) {
      out.push_back(owner->symbol);
    }
  }
  return out;
}

namespace {

// What earlier lookups learnt of a snapshot's C and C++ candidates (a
// published snapshot never changes), by declaration row. An answer from the
// spans holds for good, and so does "defines" read from bytes that hashed as
// indexed: bytes that no longer do would count as defining too. "Names
// without defining" read from bytes holds only while the file keeps the stat
// it was read under. A name with a thousand candidates thus reads and hashes
// their files once, and later looks at the stats of its prototypes' files.
struct KnownAnswer {
  DefinitionForm form = DefinitionForm::BODY;
  std::optional<common::FileStat> while_stamp;
};
struct BareVerdicts {
  common::Mutex mutex;
  std::unordered_map<std::int64_t, KnownAnswer> by_row GUARDED_BY(mutex);
};

// Leaves out of `syntax` the C and C++ declarations that name without
// defining, when another candidate (of `scip_count` SCIP ones, or of
// `syntax`) defines the name, and the defaulted and deleted C++ functions,
// when another defines it with a body: a class's copy constructor
// (widget(const widget&) = delete) does not make its constructor ambiguous.
void drop_bare_declarations(common::Database& conn, std::vector<orvello::SyntaxMatch>& syntax,
                            std::size_t scip_count,
                            const std::optional<std::filesystem::path>& working_copy) {
  // Only C and C++ files count: a name's candidates may lie in thousands of
  // files of other languages.
  const auto c_family = orvello::c_family_files(conn);
  if (c_family->empty()) return;
  const auto verdicts = learnt_of_snapshot<BareVerdicts>(conn);
  std::vector<DefinitionForm> forms(syntax.size(), DefinitionForm::BODY);
  std::vector<std::int64_t> rows;  // the candidates no earlier lookup answers
  std::vector<std::size_t> at;
  {
    std::unordered_map<std::string, std::optional<common::FileStat>> stamps;
    common::MutexLock guard(verdicts->mutex);
    for (std::size_t i = 0; i < syntax.size(); ++i) {
      const std::string& path = syntax[i].file_path;
      if (!c_family->contains(path)) continue;
      if (auto known = verdicts->by_row.find(syntax[i].rowid); known != verdicts->by_row.end()) {
        const KnownAnswer& answer = known->second;
        if (!answer.while_stamp) {
          forms[i] = answer.form;
          continue;
        }
        if (working_copy) {
          auto [stamp, added] = stamps.try_emplace(path);
          if (added) stamp->second = current_stamp(*working_copy, path);
          if (stamp->second == answer.while_stamp) {
            forms[i] = answer.form;
            continue;
          }
        }
      }
      rows.push_back(syntax[i].rowid);
      at.push_back(i);
    }
  }
  if (!rows.empty()) {
    std::unordered_map<std::string, detail::IndexedFile> files;
    auto file_row = conn.prepare("SELECT file_hash FROM syntax_files WHERE file_path = ?");
    std::vector<std::pair<std::int64_t, KnownAnswer>> learnt;
    const auto declarations = orvello::syntax_symbols_at(conn, rows);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto& sym = declarations[k];
      if (!sym) continue;
      auto [file, added] = files.try_emplace(sym->file_path);
      if (added) {
        file_row.reset();
        file_row.bind(1, sym->file_path);
        if (file_row.step()) file->second.file_hash = file_row.column_text(0);
      }
      const DefinitionForm form = definition_form(*sym, file->second, working_copy);
      forms[at[k]] = form;
      if (sym->kind != syntax::DescriptorKind::METHOD) {
        learnt.emplace_back(rows[k], KnownAnswer{.form = form});
      } else if (file->second.bytes && form != DefinitionForm::NAME_ONLY) {
        learnt.emplace_back(rows[k], KnownAnswer{.form = form});
      } else if (file->second.bytes && file->second.stamp) {
        learnt.emplace_back(rows[k], KnownAnswer{.form = form, .while_stamp = file->second.stamp});
      }
    }
    common::MutexLock guard(verdicts->mutex);
    for (auto& [row, answer] : learnt) verdicts->by_row.insert_or_assign(row, std::move(answer));
  }
  // The most defining form among the candidates (a SCIP candidate defines
  // with a body) answers.
  const DefinitionForm best = scip_count != 0 || forms.empty() ? DefinitionForm::BODY
                                                                : *std::min_element(forms.begin(), forms.end());
  std::vector<orvello::SyntaxMatch> kept;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    if (forms[i] == best) kept.push_back(std::move(syntax[i]));
  }
  syntax = std::move(kept);
}

// Whether `module` names the file at `file_path` or one of its folders:
// the name of a folder on its path, or the file's name without its
// extension (env for env.rs, util for util.ts).
bool names_file_or_folder(const std::string& file_path, std::string_view module) {
  const std::filesystem::path path(file_path);
  if (path.stem() == module) return true;
  for (const auto& part : path.parent_path()) {
    if (part == module) return true;
  }
  return false;
}

// Whether `symbol`, defined in `file_path`, is named in the __init__.py of
// the Python package `package`, a folder of that path (from .api import
// encode): what the package's name stands for where several of its modules
// define the name.
bool package_init_imports(common::Database& conn, const std::string& file_path, std::string_view package,
                          const std::string& symbol) {
  if (!file_path.ends_with(".py")) return false;
  std::filesystem::path init;
  std::optional<std::filesystem::path> found;
  const std::filesystem::path folder = std::filesystem::path(file_path).parent_path();
  for (const auto& part : folder) {
    init /= part;
    if (part == package) found = init / "__init__.py";
  }
  if (!found) return false;
  auto stmt = conn.prepare(
      "SELECT 1 FROM mentions m JOIN chunks c ON c.id = m.chunk_id JOIN documents d ON d.id = c.document_id "
      "WHERE m.symbol_id = (SELECT id FROM global_symbols WHERE symbol = ?) AND d.relative_path = ? LIMIT 1");
  stmt.bind_all(symbol, found->string());
  return stmt.step();
}

// Module levels of a file's path that no module path spells: the folder
// that holds a package's sources and the file that stands for its folder.
constexpr std::string_view SOURCE_FOLDER = "src";
constexpr std::string_view FOLDER_MODULE_FILES[] = {"mod", "lib", "__init__", "index"};

// How nearly `qualifiers` spell the module path of `file_path` (its
// folders and its file's name without the extension), taken in order: how
// many qualifiers name none of its levels (l4re of l4re::net for net/tcp.rs,
// or std:: of a crate at the root), then how many levels no qualifier names
// (those a re-export skips, tcp of net/tcp.rs, or those of another module,
// sys/unix of sys/unix/fs.rs for std::fs). Less is nearer.
std::pair<std::size_t, std::size_t> module_path_distance(const std::string& file_path,
                                                          const std::vector<std::string>& qualifiers) {
  const std::filesystem::path path(file_path);
  std::vector<std::string> levels;
  for (const auto& part : path.parent_path()) {
    if (part != SOURCE_FOLDER) levels.push_back(part.string());
  }
  const std::string stem = path.stem().string();
  if (std::find(std::begin(FOLDER_MODULE_FILES), std::end(FOLDER_MODULE_FILES), stem) ==
      std::end(FOLDER_MODULE_FILES)) {
    levels.push_back(stem);
  }
  std::size_t named = 0;
  auto from = levels.begin();
  for (const auto& qualifier : qualifiers) {
    const auto at = std::find(from, levels.end(), qualifier);
    if (at == levels.end()) continue;
    ++named;
    from = at + 1;
  }
  return {qualifiers.size() - named, levels.size() - named};
}

// Whether `file_path` is written in JavaScript or TypeScript.
bool javascript_family(const std::string& file_path) {
  const auto language = syntax::language_for_path(file_path);
  return language && (*language == "javascript" || *language == "typescript" || *language == "tsx");
}

// Whether `qualified` names `name` as a CommonJS module exports it
// (exports.name, module.exports.name).
bool exports_member(std::string_view qualified, std::string_view name) {
  for (const std::string_view exports : {"exports.", "module.exports."}) {
    if (qualified.size() == exports.size() + name.size() && qualified.starts_with(exports) &&
        qualified.ends_with(name)) {
      return true;
    }
  }
  return false;
}

// Declarations that a name qualified by a module names, as a language
// qualifies a declaration by the module that holds it rather than by a
// declaration (env::var, thread::spawn, io::BufReader::fill_buf,
// util.aborted): the name after some qualifier is the whole qualified name
// of a declaration, in the plain spelling, and that qualifier names the
// declaring file or one of its folders (a module may re-export what a file
// further in declares: io::BufReader of io/buffered/bufreader.rs). Of the
// declarations so named, by a longer or a shorter part of the name, those
// whose files' paths the qualifiers before their qualified names spell most
// nearly (module_path_distance) are the answer, then those of the longest
// qualified name. So std::fs::File is the File of fs.rs, not that of
// sys/unix/fs.rs, and std::net::TcpStream::connect that of net/tcp.rs, not
// that of a module net declared in sys/unix/l4re.rs. A CommonJS module
// declares what it exports on its exports object (exports.compileETag =
// function ...), which the module's name qualifies where code calls it
// (utils.compileETag of utils.js).
// A name longer than this is measured against the snapshot's longest
// qualified name before it is looked up.
constexpr std::size_t LONG_NAME = 256;

std::vector<orvello::SyntaxMatch> module_qualified_matches(common::Database& conn, const std::string& query,
                                                           bool covered_files) {
  const std::string plain = orvello::plain_qualified_name(query);
  const std::vector<std::string> segments = common::split(plain, ".");
  if (std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return s.empty(); })) return {};
  std::vector<orvello::SyntaxMatch> best;
  std::tuple<std::size_t, std::size_t, std::size_t> nearest{std::numeric_limits<std::size_t>::max(), 0, 0};
  std::size_t offset = 0;  // of segment k in `plain`
  // A declaration is kept only where its qualified name, no longer in its
  // plain spelling than as written, is the name or holds it: the names
  // longer than every qualified name of the snapshot (a name an agent made
  // of thousands of segments) are not looked up.
  std::optional<std::size_t> longest;
  for (std::size_t k = 1; k < segments.size(); ++k) {
    offset += segments[k - 1].size() + 1;
    if (plain.size() - offset > LONG_NAME) {
      if (!longest) longest = orvello::longest_qualified_name(conn);
      if (plain.size() - offset > *longest) continue;
    }
    const std::string name = plain.substr(offset);
    auto matches =
        orvello::find_syntax_matches(conn, name, {.uncovered_only = !covered_files, .plain_names = true});
    std::erase_if(matches, [&](const orvello::SyntaxMatch& match) {
      const std::string qualified = orvello::plain_qualified_name(match.qualified_name);
      return (qualified != name && !(exports_member(qualified, name) && javascript_family(match.file_path))) ||
             !names_file_or_folder(match.file_path, segments[k - 1]);
    });
    if (matches.empty()) continue;
    const std::vector<std::string> qualifiers(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(k));
    for (auto& match : matches) {
      const auto [unspelled, unnamed] = module_path_distance(match.file_path, qualifiers);
      const std::tuple<std::size_t, std::size_t, std::size_t> distance{unspelled, unnamed, k};
      if (distance > nearest) continue;
      if (distance < nearest) best.clear();
      nearest = distance;
      best.push_back(std::move(match));
    }
  }
  return best;
}

// The namespace statement that a declaration of a PHP file lies under:
// the whole namespace it names (Composer\Semver\Constraint) and the
// qualified name of its row (Composer: the declaration rules qualify a
// namespace by its first part alone), which begins the qualified names of
// the declarations under it.
struct PhpNamespace {
  std::string name;
  std::string qualified_name;
};

// The namespace statement that declaration `sym` of a PHP file lies under,
// the last one before it, its name read from the working copy's text; an
// empty one for a declaration under none; none where the text cannot be
// read.
std::optional<PhpNamespace> php_namespace_of(common::Database& conn, const std::filesystem::path& working_copy,
                                             const syntax::SyntaxSymbol& sym) {
  std::optional<syntax::SyntaxSymbol> statement;
  for (auto& other : orvello::file_symbols(conn, sym.file_path)) {
    if (other.kind == syntax::DescriptorKind::NAMESPACE &&
        other.declaration.start_byte < sym.declaration.start_byte &&
        (!statement || other.declaration.start_byte > statement->declaration.start_byte)) {
      statement = std::move(other);
    }
  }
  if (!statement) return PhpNamespace{};
  detail::IndexedFile file = detail::indexed_file(conn, sym.file_path);
  const auto& bytes = detail::indexed_bytes(working_copy, sym.file_path, file);
  if (!bytes || statement->selection.start_byte < 0 ||
      statement->selection.start_byte > static_cast<std::int64_t>(bytes->size())) {
    return std::nullopt;
  }
  // namespace Composer\Semver\Constraint; (or { ... }): the name begins at
  // the row's name, its first part, and runs over names and separators.
  std::string name;
  for (std::size_t i = static_cast<std::size_t>(statement->selection.start_byte); i < bytes->size(); ++i) {
    const char c = (*bytes)[i];
    if (!is_name_character(c) && c != PHP_NAMESPACE_SEPARATOR && static_cast<unsigned char>(c) < 0x80) break;
    name += c;
  }
  if (name.empty() || name.ends_with(PHP_NAMESPACE_SEPARATOR)) return std::nullopt;
  return PhpNamespace{.name = std::move(name), .qualified_name = statement->qualified_name};
}

// Whether the PHP declaration `match` bears the name that `parts` spell
// (the parts of a namespaced name, then those of the member after its
// class): they are the last parts of its whole name, its namespace's
// parts followed by its qualified name after the namespace row's, or all
// of them for a name written from the global namespace. True where its
// namespace cannot be read.
bool php_name_fits(common::Database& conn, const std::filesystem::path& working_copy,
                   const orvello::SyntaxMatch& match, const std::vector<std::string>& parts, bool global) {
  const auto sym = orvello::syntax_symbols_at(conn, {match.rowid}).front();
  if (!sym) return true;
  const auto ns = php_namespace_of(conn, working_copy, *sym);
  if (!ns) return true;
  const std::string separator(1, PHP_NAMESPACE_SEPARATOR);
  std::vector<std::string> whole = ns->name.empty() ? std::vector<std::string>{} : common::split(ns->name, separator);
  std::vector<std::string> local = common::split(orvello::plain_qualified_name(match.qualified_name), ".");
  const std::vector<std::string> prefix =
      ns->qualified_name.empty() ? std::vector<std::string>{}
                                 : common::split(orvello::plain_qualified_name(ns->qualified_name), ".");
  if (prefix.size() >= local.size() || !std::equal(prefix.begin(), prefix.end(), local.begin())) return true;
  whole.insert(whole.end(), local.begin() + static_cast<std::ptrdiff_t>(prefix.size()), local.end());
  if (parts.size() > whole.size() || (global && parts.size() != whole.size())) return false;
  return std::equal(parts.rbegin(), parts.rend(), whole.rbegin());
}

// Declarations that a PHP name qualified by its namespace names
// (\phpseclib\Crypt\RSA, App\Models\User::save, Constraint\MultiConstraint).
// A PHP declaration is qualified by the first part of its namespace alone,
// so the name first reads as that part followed by what its last separator
// leaves (phpseclib.RSA, App.User.save) and names the declaration qualified
// exactly so; a name in no namespace (\Widget) names a declaration
// qualified by none. Where `working_copy` holds the files' indexed text,
// the whole namespace that a declaration lies in is read from it: a
// declaration whose whole name the parts of the name do not end (all of
// them, from a leading separator) is left out, and a name that begins
// inside a namespace (Semver\Constraint\MultiConstraint, or
// Constraint\MultiConstraint as code writes it after a use statement)
// names the declarations that its last part names, whose whole names it
// ends.
std::vector<orvello::SyntaxMatch> php_namespace_matches(common::Database& conn, std::string_view query,
                                                        bool covered_files,
                                                        const std::optional<std::filesystem::path>& working_copy) {
  std::string_view name = query;
  const bool global = name.starts_with(PHP_NAMESPACE_SEPARATOR);
  if (global) name.remove_prefix(1);
  const std::size_t first = name.find(PHP_NAMESPACE_SEPARATOR);
  const std::size_t last = name.rfind(PHP_NAMESPACE_SEPARATOR);
  if (name.empty() || first == 0 || last + 1 == name.size()) return {};
  const std::string leaf = orvello::plain_qualified_name(name.substr(last == std::string_view::npos ? 0 : last + 1));
  const std::string spelled = first == std::string_view::npos
                                  ? std::string(name)
                                  : std::string(name.substr(0, first)) + "." + std::string(name.substr(last + 1));
  const std::string whole = orvello::plain_qualified_name(spelled);
  const orvello::FindSyntaxOptions options{.uncovered_only = !covered_files, .plain_names = true};
  auto matches = orvello::find_syntax_matches(conn, spelled, options);
  std::erase_if(matches, [&](const orvello::SyntaxMatch& match) {
    return orvello::plain_qualified_name(match.qualified_name) != whole;
  });
  if (!working_copy || first == std::string_view::npos) return matches;
  std::vector<std::string> parts = common::split(std::string(name.substr(0, last)),
                                                 std::string(1, PHP_NAMESPACE_SEPARATOR));
  for (auto& part : common::split(leaf, ".")) parts.push_back(std::move(part));
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part.empty(); })) return {};
  const auto fits = [&](const orvello::SyntaxMatch& match) {
    return syntax::language_for_path(match.file_path) == std::optional<std::string>("php") &&
           php_name_fits(conn, *working_copy, match, parts, global);
  };
  std::erase_if(matches, [&](const orvello::SyntaxMatch& match) { return !fits(match); });
  if (!matches.empty()) return matches;
  matches = orvello::find_syntax_matches(conn, leaf, options);
  std::erase_if(matches, [&](const orvello::SyntaxMatch& match) { return !fits(match); });
  return matches;
}

// `name` as Go spells a method or a package member in its method
// expressions and stack traces, read as the dotted name the declarations
// carry: a receiver type in parentheses, a pointer or not, is that type
// ("(*Server).Serve" and "(Server).Serve" read "Server.Serve"), and an
// import path is its last element, the package's name ("net/http.Server"
// reads "http.Server", "net/http.(*conn).serve" reads "http.conn.serve").
// None when `name` holds neither spelling.
std::optional<std::string> go_dotted_name(std::string_view name) {
  bool changed = false;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
    changed = true;
  }
  std::vector<std::string> segments = common::split(std::string(name), ".");
  for (auto& segment : segments) {
    if (segment.size() < 3 || segment.front() != '(' || segment.back() != ')') continue;
    std::string_view type = std::string_view(segment).substr(1, segment.size() - 2);
    if (type.starts_with('*')) type.remove_prefix(1);
    if (type.empty() || type.find_first_of("()*") != std::string_view::npos) continue;
    segment = std::string(type);
    changed = true;
  }
  if (!changed || std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return s.empty(); })) {
    return std::nullopt;
  }
  return common::join(segments, ".");
}

// `name` in Rust's qualified path form, as a stack trace or the compiler
// names a trait's method of a type (<SpanData as Ord>::cmp,
// <rustc_span::SpanData as core::cmp::Ord>::cmp, <Vec<T>>::push), read as
// the type's member (SpanData::cmp): the declarations qualify a method of
// an impl block by the type alone. One level of the form; none for any
// other name.
std::optional<std::string> rust_qualified_path_level(std::string_view name) {
  if (!name.starts_with('<')) return std::nullopt;
  int depth = 0;
  std::size_t close = std::string_view::npos;
  std::size_t as = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') {
      ++depth;
    } else if (name[i] == '>' && --depth == 0) {
      close = i;
      break;
    } else if (depth == 1 && as == std::string_view::npos && name.substr(i).starts_with(" as ")) {
      as = i;
    }
  }
  if (close == std::string_view::npos || !name.substr(close + 1).starts_with("::")) return std::nullopt;
  const std::string type = common::strip(name.substr(1, (as == std::string_view::npos ? close : as) - 1));
  const std::string_view member = name.substr(close + 3);
  if (type.empty() || member.empty()) return std::nullopt;
  return type + "::" + std::string(member);
}

// rust_qualified_path_level of `name`, and again of a type that is itself
// in the form (<<Vars as Iterator>::Item as Debug>::fmt), for a few levels
// at the most: no code nests it deeper, and a name that outside input nests
// thousands of levels deep is no name to look up level by level.
std::optional<std::string> rust_qualified_path_name(std::string_view name) {
  constexpr int MAX_LEVELS = 4;
  std::optional<std::string> read = rust_qualified_path_level(name);
  for (int level = 1; read && read->starts_with('<'); ++level) {
    if (level == MAX_LEVELS) return std::nullopt;
    auto next = rust_qualified_path_level(*read);
    if (!next) break;
    read = std::move(next);
  }
  return read;
}

// `name` as JavaScript documentation names an instance method, read as the
// assignment that declares it: the member after its constructor function's
// prototype ("Router#handle" and "Router.handle" read
// "Router.prototype.handle"). None for a name of one part or one that
// already names a prototype.
std::optional<std::string> prototype_member_name(std::string_view name) {
  std::vector<std::string> segments = common::split(orvello::plain_qualified_name(name), ".");
  if (segments.size() < 2 || std::any_of(segments.begin(), segments.end(), [](const std::string& s) {
        return s.empty() || s == JS_PROTOTYPE;
      })) {
    return std::nullopt;
  }
  segments.insert(segments.end() - 1, std::string(JS_PROTOTYPE));
  return common::join(segments, ".");
}

// Leaves out of `syntax` the matches that `drop` marks, by index.
void erase_marked(std::vector<orvello::SyntaxMatch>& syntax, const std::vector<bool>& drop) {
  // A match moved onto itself would lose its names.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) syntax[kept] = std::move(syntax[i]);
    ++kept;
  }
  syntax.resize(kept);
}

// Leaves out of `syntax` the first candidate of each pair (`pairs`, indexes
// into `syntax`) whose two declarations `drops` accepts; a pair whose row is
// gone stays.
void drop_first_of_pairs(common::Database& conn, std::vector<orvello::SyntaxMatch>& syntax,
                         const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                         bool (*drops)(const syntax::SyntaxSymbol&, const syntax::SyntaxSymbol&)) {
  if (pairs.empty()) return;
  std::vector<std::int64_t> rows;
  for (const auto& [first, second] : pairs) {
    rows.push_back(syntax[first].rowid);
    rows.push_back(syntax[second].rowid);
  }
  const auto declarations = orvello::syntax_symbols_at(conn, rows);
  std::vector<bool> drop(syntax.size(), false);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& first = declarations[2 * k];
    const auto& second = declarations[2 * k + 1];
    drop[pairs[k].first] = first && second && drops(*first, *second);
  }
  erase_marked(syntax, drop);
}

// Whether the rows `inner` and `outer`, named alike, declare one thing as
// drop_inner_twins says: `inner` is `outer`'s child of its kind, and the
// function that is the binding's value, or the tag that ends with its name.
bool twin_rows(const syntax::SyntaxSymbol& inner, const syntax::SyntaxSymbol& outer) {
  if (inner.kind != outer.kind || inner.parent_symbol != outer.symbol) return false;
  if (inner.kind == syntax::DescriptorKind::METHOD) {
    return inner.declaration.end_byte == outer.declaration.end_byte;
  }
  return inner.kind == syntax::DescriptorKind::TYPE && inner.declaration.end_byte == inner.selection.end_byte;
}

// Leaves out of `syntax` the inner of two rows of one file that declare one
// thing under one name, one the other's child, which a lookup of the name
// would call ambiguous:
// - the named function expression of a JavaScript or TypeScript binding:
//   `X.prototype.m = function m() {}` declares X.prototype.m and, inside
//   it, X.prototype.m.m; both are functions and the function is the
//   binding's value (both end at the same byte);
// - the tag that a C or C++ typedef names after itself without a body:
//   `typedef struct Code Code;` declares Code and, inside it, Code.Code,
//   which ends with its name.
void drop_inner_twins(common::Database& conn, std::vector<orvello::SyntaxMatch>& syntax) {
  // The candidates that may be an inner twin, whose name ends with its last
  // segment twice (m.m, X.prototype.m.m), by the part before that segment.
  // Most names do not, and then there is nothing to pair.
  std::vector<std::pair<std::size_t, std::string_view>> inner;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    const std::string& name = syntax[i].qualified_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view outer(name.data(), dot);
    const std::string_view leaf = std::string_view(name).substr(dot + 1);
    if (outer == leaf || (outer.size() > leaf.size() && outer.ends_with(leaf) &&
                          outer[outer.size() - leaf.size() - 1] == '.')) {
      inner.emplace_back(i, outer);
    }
  }
  if (inner.empty()) return;
  // Each inner candidate's outer: the first candidate of its file named so.
  // Only the few outer names are hashed, not every candidate.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_outer;
  for (std::size_t k = 0; k < inner.size(); ++k) by_outer[inner[k].second].push_back(k);
  std::vector<std::optional<std::size_t>> outer_of(inner.size());
  for (std::size_t j = 0; j < syntax.size(); ++j) {
    const auto found = by_outer.find(syntax[j].qualified_name);
    if (found == by_outer.end()) continue;
    for (const std::size_t k : found->second) {
      if (!outer_of[k] && syntax[inner[k].first].file_path == syntax[j].file_path) outer_of[k] = j;
    }
  }
  std::shared_ptr<const std::unordered_set<std::string>> c_family;
  const auto twin_language = [&](const std::string& file_path) {
    if (javascript_family(file_path)) return true;
    if (!c_family) c_family = orvello::c_family_files(conn);
    return c_family->contains(file_path);
  };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t k = 0; k < inner.size(); ++k) {
    const std::size_t i = inner[k].first;
    if (outer_of[k] && twin_language(syntax[i].file_path)) pairs.emplace_back(i, *outer_of[k]);
  }
  drop_first_of_pairs(conn, syntax, pairs, twin_rows);
}

// Leaves out of `scip` the variables that only bind another module's
// declaration of the same name, as a package re-exports it
// (TomlDecoder = decoder.TomlDecoder, loads = decoder.loads in toml's
// __init__.py), where a candidate that is no such alias remains in the
// module the alias names (decoder.py, or decoder/__init__.py): the alias
// names that declaration, which answers. An alias of another module's
// name (loads = json.loads beside an unrelated def loads) stays. Read from
// the working copy's indexed text of each variable's line; a line that
// cannot be read keeps its variable.
void drop_reexport_aliases(common::Database& conn, std::vector<symbols::Candidate>& scip,
                           const std::filesystem::path& working_copy) {
  // The module an alias's line names (decoder for loads = decoder.loads),
  // or none where the line is no such alias.
  const auto aliased_module = [&](const symbols::Candidate& c) -> std::optional<std::string> {
    if (c.kind != symbols::DescriptorKind::TERM || !c.location) return std::nullopt;
    const auto parsed = symbols::parse_symbol(c.symbol);
    if (!parsed || parsed->name.empty()) return std::nullopt;
    detail::IndexedFile file = detail::indexed_file(conn, c.location->path);
    const auto& bytes = detail::indexed_bytes(working_copy, c.location->path, file);
    if (!bytes) return std::nullopt;
    const auto lines = common::splitlines(*bytes);
    const auto line = static_cast<std::size_t>(c.location->range.start.line);
    if (c.location->range.start.line < 0 || line >= lines.size()) return std::nullopt;
    // name = module.name, the whole statement.
    const std::string text = common::strip(lines[line]);
    const std::string& name = parsed->name;
    if (!text.starts_with(name)) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('=') || rest.starts_with("==")) return std::nullopt;
    const std::string value = common::strip(rest.substr(1));
    if (value.size() <= name.size() + 1 || !value.ends_with("." + name) ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return is_name_character(ch) || ch == '.'; })) {
      return std::nullopt;
    }
    const std::string_view module = std::string_view(value).substr(0, value.size() - name.size() - 1);
    return std::string(module.substr(module.rfind('.') + 1));
  };
  // The module a file is imported as: its stem, or its folder's name for a
  // package's __init__.py.
  const auto module_of = [](const std::string& path) {
    const std::filesystem::path file(path);
    return file.stem() == "__init__" ? file.parent_path().filename().string() : file.stem().string();
  };
  std::vector<std::optional<std::string>> modules;
  for (const auto& c : scip) modules.push_back(aliased_module(c));
  std::unordered_set<std::string> declaring;
  for (std::size_t i = 0; i < scip.size(); ++i) {
    if (!modules[i] && scip[i].location) declaring.insert(module_of(scip[i].location->path));
  }
  if (declaring.empty()) return;
  std::size_t i = 0;
  std::erase_if(scip, [&](const symbols::Candidate&) {
    const auto& module = modules[i++];
    return module && declaring.contains(*module);
  });
}

// Leaves out of `syntax` the constructors of a type that is a candidate
// too: a C++ or Java constructor is declared under its class's name
// (testing.internal.UnitTestImpl.UnitTestImpl, defined out of line in
// another file), so a lookup of the class's name would call the class
// ambiguous with its own constructor. The class answers; its constructor
// is named as Class::Class.
void drop_constructors(common::Database& conn, std::vector<orvello::SyntaxMatch>& syntax) {
  // Each name as written where that is its plain spelling (most are), else
  // its plain spelling, kept in `respelled`.
  std::deque<std::string> respelled;
  std::vector<std::string_view> names;
  names.reserve(syntax.size());
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    const std::string& written = syntax[i].qualified_name;
    names.push_back(orvello::spelled_plainly(written)
                        ? std::string_view(written)
                        : respelled.emplace_back(orvello::plain_qualified_name(written)));
  }
  for (std::size_t i = 0; i < syntax.size(); ++i) by_name.emplace(names[i], i);
  // (constructor, type) pairs by name first: most candidates have none.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    const std::string_view name = names[i];
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view type = name.substr(0, dot);
    const std::string_view leaf = name.substr(dot + 1);
    if (type != leaf && !type.ends_with("." + std::string(leaf))) continue;
    if (auto found = by_name.find(type); found != by_name.end() && found->second != i) {
      pairs.emplace_back(i, found->second);
    }
  }
  drop_first_of_pairs(conn, syntax, pairs,
                      [](const syntax::SyntaxSymbol& constructor, const syntax::SyntaxSymbol& type) {
                        return constructor.kind == syntax::DescriptorKind::METHOD &&
                               type.kind == syntax::DescriptorKind::TYPE;
                      });
}

// Whether syntax match `m` may be the statement by which a Go or Java file
// says which package it belongs to (package main, package java.net.http):
// a Go package clause is named by a name without dots, a Java package
// statement by the folders that hold the file; a Java module's declaration
// (module java.net.http in module-info.java) counts as one too. Only these
// are read to learn their kind.
bool may_state_package(const orvello::SyntaxMatch& m) {
  const auto language = syntax::language_for_path(m.file_path);
  if (language == std::optional<std::string>("go")) return m.qualified_name.find('.') == std::string::npos;
  if (language != std::optional<std::string>("java")) return false;
  // Git's paths use "/" alone, so the folder and the file name are split at
  // the last one (this runs for every candidate of a common name).
  const std::string_view path = m.file_path;
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "module-info.java") return true;
  const std::string_view name = m.qualified_name;
  if (folder.size() < name.size()) return false;
  const std::string_view tail = folder.substr(folder.size() - name.size());
  if (folder.size() > name.size() && folder[folder.size() - name.size() - 1] != '/') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (tail[i] != (name[i] == '.' ? '/' : name[i])) return false;
  }
  return true;
}

// Narrows the package statements among `syntax`, of which every file of a
// Go or Java package has one: a package has no one definition, so where
// another candidate (of `scip_count` SCIP ones, or of `syntax`) is a
// declaration of another kind, the statements are left out (main names the
// function main, not the clause of every file of package main); where all
// are package statements of several packages, each package keeps the
// statement of its first file, so that each package is listed once (http
// names java.net.http and jdk.internal.net.http, each by many files). The
// statements of one package all stay, and answer as its files.
void narrow_package_statements(common::Database& conn, std::vector<orvello::SyntaxMatch>& syntax,
                               std::size_t scip_count) {
  std::vector<std::int64_t> rows;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < syntax.size(); ++i) {
    if (!may_state_package(syntax[i])) continue;
    rows.push_back(syntax[i].rowid);
    at.push_back(i);
  }
  if (rows.empty()) return;
  const auto declarations = orvello::syntax_symbols_at(conn, rows);
  std::vector<bool> statement(syntax.size(), false);
  std::size_t statements = 0;
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (declarations[k] && declarations[k]->kind == syntax::DescriptorKind::NAMESPACE) {
      statement[at[k]] = true;
      ++statements;
    }
  }
  if (statements == 0) return;
  std::vector<bool> drop;
  if (statements < scip_count + syntax.size()) {
    drop = std::move(statement);
  } else {
    // A package is its name in its folder: Go's package main of cmd/a is
    // not that of cmd/b.
    std::map<std::pair<std::string, std::string>, std::size_t> first;
    for (std::size_t i = 0; i < syntax.size(); ++i) {
      const std::string folder = std::filesystem::path(syntax[i].file_path).parent_path().string();
      const auto [found, added] = first.try_emplace({syntax[i].qualified_name, folder}, i);
      if (!added && syntax[i].file_path < syntax[found->second].file_path) found->second = i;
    }
    if (first.size() < 2) return;
    drop.assign(syntax.size(), true);
    for (const auto& [package, i] : first) drop[i] = false;
  }
  erase_marked(syntax, drop);
}

// Whether SCIP candidate `c` is declared in a declaration file, as its
// location or its symbol names the file.
bool scip_declared_in_declaration_file(const symbols::Candidate& c) {
  return c.location ? is_declaration_file(c.location->path) : symbol_of_declaration_file(c.symbol);
}

// A JavaScript package's typings (typings/index.d.ts) declare the classes
// and functions that its .js files define: where some candidates of a name
// lie outside declaration files, those in declaration files are left out,
// so that the code answers rather than an ambiguity with its declared type.
void drop_typings_of_definitions(std::vector<symbols::Candidate>& scip, std::vector<orvello::SyntaxMatch>& syntax) {
  const bool defined = std::any_of(scip.begin(), scip.end(),
                                   [](const auto& c) { return !scip_declared_in_declaration_file(c); }) ||
                       std::any_of(syntax.begin(), syntax.end(), [](const auto& m) {
                         return javascript_family(m.file_path) && !is_declaration_file(m.file_path);
                       });
  const bool declared = std::any_of(scip.begin(), scip.end(), scip_declared_in_declaration_file) ||
                        std::any_of(syntax.begin(), syntax.end(),
                                    [](const auto& m) { return is_declaration_file(m.file_path); });
  if (!defined || !declared) return;
  std::erase_if(scip, scip_declared_in_declaration_file);
  std::erase_if(syntax, [](const auto& m) { return is_declaration_file(m.file_path); });
}

}  // namespace

bool is_declaration_file(std::string_view path) {
  return path.ends_with(".d.ts") || path.ends_with(".d.mts") || path.ends_with(".d.cts");
}

bool symbol_of_declaration_file(std::string_view symbol) {
  for (const std::string_view suffix : {".d.ts`/", ".d.mts`/", ".d.cts`/"}) {
    if (symbol.find(suffix) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<symbols::Candidate> module_qualified_scip_candidates(common::Database& conn,
                                                                const std::string& query) {
  if (symbols::parse_symbol(query)) return {};
  const std::vector<std::string> segments = common::split(orvello::plain_qualified_name(query), ".");
  if (segments.size() < 2 ||
      std::any_of(segments.begin(), segments.end(), [](const std::string& s) { return s.empty(); })) {
    return {};
  }
  const auto map = symbols::name_map(conn);
  for (std::size_t k = 1; k < segments.size(); ++k) {
    std::string name = segments[k];
    for (std::size_t i = k + 1; i < segments.size(); ++i) name += "." + segments[i];
    std::vector<symbols::Candidate> found;
    for (auto& match : symbols::dotted_suffix_matches(*map, name, {.case_sensitive = true})) {
      // The whole name within the module first: it needs no read of the
      // snapshot, and it leaves out most of a common leaf name's matches.
      if (symbols::name_in_module(match.symbol) != name) continue;
      auto location = first_definition(conn, match.symbol);
      if (!location || !names_file_or_folder(location->path, segments[k - 1])) continue;
      match.location = std::move(location);
      found.push_back(std::move(match));
    }
    if (found.size() > 1) {
      std::vector<symbols::Candidate> imported;
      for (const auto& match : found) {
        if (package_init_imports(conn, match.location->path, segments[k - 1], match.symbol)) imported.push_back(match);
      }
      if (imported.size() == 1) return imported;
    }
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<orvello::SyntaxMatch> syntax_matches(common::Database& conn, const std::string& query,
                                                 bool plain_names, bool covered_files,
                                                 const std::optional<std::filesystem::path>& working_copy) {
  if (!query.starts_with(GLOBAL_SCOPE)) {
    auto matches =
        orvello::find_syntax_matches(conn, query, {.uncovered_only = !covered_files, .plain_names = plain_names});
    if (matches.empty() && plain_names) {
      matches = query.find(PHP_NAMESPACE_SEPARATOR) != std::string::npos
                    ? php_namespace_matches(conn, query, covered_files, working_copy)
                    : module_qualified_matches(conn, query, covered_files);
    }
    if (matches.empty() && plain_names) {
      if (const auto dotted = go_dotted_name(query)) matches = syntax_matches(conn, *dotted, true, covered_files);
    }
    if (matches.empty() && plain_names) {
      if (const auto path = rust_qualified_path_name(query)) {
        matches = syntax_matches(conn, *path, true, covered_files, working_copy);
      }
    }
    if (matches.empty() && plain_names) {
      if (const auto member = prototype_member_name(query)) {
        matches = orvello::find_syntax_matches(conn, *member,
                                               {.uncovered_only = !covered_files, .plain_names = true});
      }
    }
    return matches;
  }
  const std::string name = query.substr(GLOBAL_SCOPE.size());
  auto matches = orvello::find_syntax_matches(conn, name, {.uncovered_only = !covered_files, .plain_names = true});
  const std::string whole = orvello::plain_qualified_name(name);
  std::erase_if(matches, [&](const orvello::SyntaxMatch& match) {
    return orvello::plain_qualified_name(match.qualified_name) != whole;
  });
  return matches;
}

RankedCandidates ranked_definition_candidates(common::Database& conn, const std::string& query,
                                              bool with_scip, std::size_t limit, bool plain_names,
                                              const std::optional<std::filesystem::path>& working_copy,
                                              bool covered_files) {
  std::vector<symbols::Candidate> scip;
  if (with_scip && !query.starts_with(GLOBAL_SCOPE)) {
    if (!plain_names) {
      scip = genuine_scip_candidates(conn, query);
    } else if (const std::string plain = orvello::plain_qualified_name(query);
               plain != query && !symbols::parse_symbol(query)) {
      // SCIP dotted paths spell members with "." and without type
      // arguments: Greeter#greet and Greeter::greet name Greeter.greet.
      scip = genuine_scip_candidates(conn, plain);
    }
  }
  std::vector<orvello::SyntaxMatch> syntax = syntax_matches(conn, query, plain_names, covered_files, working_copy);
  if (plain_names && with_scip && scip.empty() && syntax.empty()) {
    // asyncio.Future for Future of asyncio/futures.py, as syntax
    // declarations are found by their module (env::var).
    scip = module_qualified_scip_candidates(conn, query);
  }
  if (scip.size() > 1 && working_copy) drop_reexport_aliases(conn, scip, *working_copy);
  if (scip.size() + syntax.size() > 1) drop_typings_of_definitions(scip, syntax);
  if (scip.size() + syntax.size() > 1) drop_bare_declarations(conn, syntax, scip.size(), working_copy);
  if (syntax.size() > 1) drop_inner_twins(conn, syntax);
  if (syntax.size() > 1) drop_constructors(conn, syntax);
  if (scip.size() + syntax.size() > 1) narrow_package_statements(conn, syntax, scip.size());
  RankedCandidates ranked{.total = scip.size() + syntax.size()};
  const auto dotted_path = [&](std::size_t i) -> const std::string& {
    return i < scip.size() ? scip[i].dotted_path : syntax[i - scip.size()].qualified_name;
  };
  // A stable sort by dotted path cut to `limit`: the first `limit` by
  // (dotted path, position).
  std::vector<std::size_t> order(ranked.total);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t kept = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      const int by_path = dotted_path(a).compare(dotted_path(b));
                      return by_path != 0 ? by_path < 0 : a < b;
                    });
  std::vector<std::int64_t> rows;
  for (std::size_t k = 0; k < kept; ++k) {
    if (order[k] >= scip.size()) rows.push_back(syntax[order[k] - scip.size()].rowid);
  }
  auto declarations = orvello::syntax_symbols_at(conn, rows);
  for (std::size_t k = 0, row = 0; k < kept; ++k) {
    const std::size_t i = order[k];
    if (i < scip.size()) {
      ranked.first.push_back(std::move(scip[i]));
      continue;
    }
    auto& sym = declarations[row++];
    // A published snapshot never changes under its connection.
    if (!sym) throw common::Error("a matched declaration's row is gone from the snapshot");
    ranked.first.push_back(syntax_candidate(std::move(*sym)));
  }
  return ranked;
}

bool inner_twin(common::Database& conn, const syntax::SyntaxSymbol& inner, const syntax::SyntaxSymbol& outer) {
  if (inner.file_path != outer.file_path || inner.name != outer.name ||
      inner.qualified_name != outer.qualified_name + "." + inner.name || !twin_rows(inner, outer)) {
    return false;
  }
  return javascript_family(inner.file_path) || orvello::c_family_files(conn)->contains(inner.file_path);
}

}  // namespace trevik::query
