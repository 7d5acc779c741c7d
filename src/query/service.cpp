#include "query/service.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/orvello.hpp"
#include "query/candidates.hpp"
#include "query/document_symbols.hpp"
#include "query/freshness.hpp"
#include "query/hierarchy.hpp"
#include "query/occurrences.hpp"
#include "query/syntax_records.hpp"
#include "symbols/symbols.hpp"
#include "syntax/grammars.hpp"

namespace trevik::query {

namespace {

constexpr std::string_view SYNTAX_PREFIX = "syntax:";
constexpr std::string_view EXACT_SYMBOL = "SELECT symbol FROM global_symbols WHERE symbol = ?";

bool is_syntax_identifier(const std::string& symbol) { return symbol.rfind(SYNTAX_PREFIX, 0) == 0; }

// A name written as a call, as a method is often named (execute(),
// execute(Runnable), Map.put(K, V)): the name before the argument list and
// the text inside it.
struct CallForm {
  std::string name;
  std::string arguments;
};

// `name` read as a call; none when it ends in no argument list, or nothing
// stands before it.
std::optional<CallForm> call_form(const std::string& name) {
  if (!name.ends_with(')')) return std::nullopt;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(' && --depth == 0) {
      if (i == 0 || name[i - 1] == '.' || name[i - 1] == ')') return std::nullopt;
      return CallForm{.name = name.substr(0, i), .arguments = name.substr(i + 1, name.size() - i - 2)};
    }
  }
  return std::nullopt;
}

// `name` without the argument list of a call written after it.
std::optional<std::string> without_call_arguments(const std::string& name) {
  if (auto call = call_form(name)) return std::move(call->name);
  return std::nullopt;
}

// What code that creates an object writes after `new` (new
// ArrayBlockingQueue<>(10), new \App\User($id)): the class, named as it is
// called when arguments follow; none for a name that no `new` begins. A
// run of them (new new X) is taken off at once, in one pass over the name.
std::optional<std::string> without_new_keyword(const std::string& name) {
  constexpr std::string_view NEW = "new";
  const std::string text = common::strip(name);
  std::string_view rest = text;
  while (rest.starts_with(NEW) && rest.size() > NEW.size() &&
         std::isspace(static_cast<unsigned char>(rest[NEW.size()])) != 0) {
    rest.remove_prefix(NEW.size());
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())) != 0) rest.remove_prefix(1);
  }
  if (rest.size() == text.size()) return std::nullopt;
  std::string created(rest);
  // A diamond or type arguments before the arguments name no other class.
  if (const std::size_t open = created.find('<'); open != std::string::npos && open > 0) {
    const std::size_t paren = created.find('(');
    if (paren == std::string::npos || open < paren) {
      const std::size_t close = created.rfind('>', paren == std::string::npos ? std::string::npos : paren);
      if (close != std::string::npos && close > open) created.erase(open, close - open + 1);
    }
  }
  if (created.empty()) return std::nullopt;
  return created;
}

// A frame of a Java stack trace as it is copied from the trace, respelled
// as the declaration it runs: without the "at " that begins the line
// (at pkg.Type.run(Type.java:42)); the JVM's own names of a constructor
// (Type.<init>) and of a static initialiser (Type.<clinit>); and a
// lambda's synthetic method (Type.lambda$send$2(Type.java:42)) as the
// method whose body holds the lambda (Type.send), the constructor for one
// in a constructor (lambda$new$0), the type for one in a static
// initialiser (lambda$static$0), and for one in another lambda, which
// javac 8 names lambda$null$0, the member of the type whose lines hold the
// frame's line. The frame's file and line then choose among the
// declarations so named. None for a name that is no such frame.
struct RespelledFrame {
  std::string name;                      // the declaration's name, with the frame's place where it chooses
  std::string type;                      // the frame's type
  bool constructor = false;              // `name` is the type's constructor
  std::optional<SourcePlace> enclosing;  // the member of `type` holding this place is meant
};

std::optional<RespelledFrame> stack_frame_respelled(const std::string& name) {
  const std::string text = common::strip(name);
  auto call = call_form(text);
  if (!call) return std::nullopt;
  const auto place = stack_frame_place(call->arguments);
  if (!place) return std::nullopt;
  std::string frame = call->name;
  bool respelled = false;
  if (frame.starts_with("at ")) {
    frame = common::strip(frame.substr(3));
    respelled = true;
  }
  const std::size_t dot = frame.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    if (!respelled || frame.empty()) return std::nullopt;
    return RespelledFrame{.name = frame + "(" + call->arguments + ")"};
  }
  const std::string type = frame.substr(0, dot);
  const std::string method = frame.substr(dot + 1);
  // The type's simple name, after its package and any enclosing type.
  const std::size_t last = type.find_last_of(".$");
  const std::string simple = last == std::string::npos ? type : type.substr(last + 1);
  const auto constructor = [&] {
    return RespelledFrame{
        .name = type + "." + simple + "(" + call->arguments + ")", .type = type, .constructor = true};
  };
  const auto the_type = [&] { return RespelledFrame{.name = type, .type = type}; };
  if (method == "<init>") return constructor();
  if (method == "<clinit>") return the_type();  // the type's declaration holds its static initialiser
  constexpr std::string_view LAMBDA = "lambda$";
  if (method.starts_with(LAMBDA)) {
    const std::string synthetic = method.substr(LAMBDA.size());
    const std::size_t dollar = synthetic.rfind('$');
    const std::string_view index = dollar == std::string::npos ? std::string_view() : std::string_view(synthetic).substr(dollar + 1);
    if (dollar != std::string::npos && dollar > 0 && !index.empty() &&
        std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::string outer = synthetic.substr(0, dollar);
      if (outer == "new") return constructor();
      if (outer == "static") return the_type();
      if (outer == "null") return RespelledFrame{.name = type, .type = type, .enclosing = place};
      return RespelledFrame{.name = type + "." + outer + "(" + call->arguments + ")"};
    }
  }
  if (!respelled) return std::nullopt;
  return RespelledFrame{.name = frame + "(" + call->arguments + ")"};
}

// Of the type that `type` locates, the innermost method (or constructor)
// whose lines hold `place`'s line, when the type's file is `place`'s file;
// none when no method does.
std::optional<syntax::SyntaxSymbol> member_holding(common::Database& conn, const SymbolLocationsResult& type,
                                                   const SourcePlace& place) {
  if (type.locations.size() != 1) return std::nullopt;
  const auto& at = type.locations.front();
  if (std::filesystem::path(at.path).filename() != place.file_name) return std::nullopt;
  const std::int64_t line = place.line - 1;  // spans count lines from zero
  const auto declarations = orvello::file_symbols(conn, at.path);
  const auto outer =
      std::find_if(declarations.begin(), declarations.end(), [&](const syntax::SyntaxSymbol& d) {
        return d.kind == symbols::DescriptorKind::TYPE && d.selection.start_line == at.range.start.line &&
               d.selection.start_character == at.range.start.character;
      });
  if (outer == declarations.end()) return std::nullopt;
  const syntax::SyntaxSymbol* best = nullptr;
  for (const auto& d : declarations) {
    if (d.kind != symbols::DescriptorKind::METHOD || d.declaration.start_line > line ||
        line > d.declaration.end_line || d.declaration.start_byte < outer->declaration.start_byte ||
        d.declaration.end_byte > outer->declaration.end_byte) {
      continue;
    }
    if (!best || d.declaration.start_byte >= best->declaration.start_byte) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

// The names of the accessors that `name` names as a property (readyState,
// EventSource#onerror): scip-typescript names a get and a set accessor
// `<get>readyState` and `<set>readyState`, which a name as code writes it
// never matches. The getter's name first, then the setter's; none for a
// full symbol string or a name whose last segment is no plain identifier.
std::vector<std::string> accessor_names(const std::string& name) {
  if (symbols::parse_symbol(name)) return {};
  const std::string plain = orvello::plain_qualified_name(name);
  const std::size_t dot = plain.rfind('.');
  const std::size_t start = dot == std::string::npos ? 0 : dot + 1;
  const std::string_view last = std::string_view(plain).substr(start);
  if (last.empty() || !std::all_of(last.begin(), last.end(), is_name_character)) return {};
  const std::string prefix = plain.substr(0, start);
  return {prefix + "<get>" + std::string(last), prefix + "<set>" + std::string(last)};
}

// The definition of a member that `name` (Sub.member, Sub#member) names on a
// type that inherits it: the member of the nearest supertype, found through
// the SCIP relationship data, that defines one of that name (a method, else a
// field); none when the qualifier is no single type of the snapshot or no
// supertype defines the member. A type for which the SCIP data records no
// supertype has those its header names (written_scip_supertypes, read from
// `working_copy`).
std::optional<std::string> inherited_member(common::Database& conn, const std::string& name,
                                            const std::optional<std::filesystem::path>& working_copy) {
  if (symbols::parse_symbol(name)) return std::nullopt;
  const std::string plain = orvello::plain_qualified_name(name);
  const std::size_t dot = plain.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string member = plain.substr(dot + 1);
  if (member.empty() || !std::all_of(member.begin(), member.end(), is_name_character)) return std::nullopt;
  // Only a method or field of that name can be inherited, and every one is in
  // the name map: without one the qualifier is not resolved at all, since a
  // qualifier that resolves to nothing reads every symbol for its message.
  if (symbols::name_map(conn)->find(member) == nullptr) return std::nullopt;
  std::string type;
  try {
    type = detail::resolved(conn, plain.substr(0, dot));
  } catch (const symbols::SymbolNotFoundError&) {
    return std::nullopt;
  } catch (const symbols::AmbiguousSymbolError&) {
    return std::nullopt;
  }
  if (!type.ends_with('#')) return std::nullopt;
  // Breadth first, so that a nearer supertype's member wins; each type once.
  std::vector<std::string> queue{type};
  std::set<std::string> seen{type};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    std::vector<std::string> supertypes;
    for (const auto& entry : detail::type_hierarchy_supertypes(conn, queue[i])) {
      supertypes.push_back(entry.symbol.symbol);
    }
    if (supertypes.empty()) {
      for (const auto& written : written_scip_supertypes(conn, queue[i], working_copy)) {
        if (written.type) supertypes.push_back(written.type->symbol);
      }
    }
    for (const std::string& super : supertypes) {
      if (!super.ends_with('#') || !seen.insert(super).second) continue;
      for (const char* suffix : {"().", "."}) {
        const std::string candidate = super + member + suffix;
        if (detail::has_definition(conn, candidate)) return candidate;
      }
      queue.push_back(super);
    }
  }
  return std::nullopt;
}

// `name` without the keyword that C and C++ write before a type's tag
// (struct malloc_chunk, union sigval, enum color, class Widget); none when
// it begins with no such keyword or nothing follows it.
std::optional<std::string> without_tag_keyword(const std::string& name) {
  for (const std::string_view keyword : {"struct ", "union ", "enum ", "class "}) {
    if (!name.starts_with(keyword)) continue;
    const std::string tag = common::strip(name.substr(keyword.size()));
    if (tag.empty()) return std::nullopt;
    return tag;
  }
  return std::nullopt;
}

// The descriptor that ends the symbol of a Python module's own definition.
constexpr std::string_view PYTHON_MODULE_DESCRIPTOR = "/__init__:";

// The name of the method that Ruby runs for `name` when it makes an object
// (Gem::Dependency.new runs Gem::Dependency#initialize); none for a name
// that is no Class.new.
std::optional<std::string> ruby_initializer_name(const std::string& name) {
  for (const std::string_view suffix : {".new", "::new"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size()) + ".initialize";
    }
  }
  return std::nullopt;
}

// Whether every candidate of `ranked` is a C or C++ declaration that names
// without defining (declares_without_defining).
bool only_bare_declarations(common::Database& conn, const RankedCandidates& ranked,
                            const std::optional<std::filesystem::path>& working_copy) {
  return ranked.total != 0 && ranked.total == ranked.first.size() &&
         std::all_of(ranked.first.begin(), ranked.first.end(), [&](const symbols::Candidate& c) {
           return is_syntax_identifier(c.symbol) && declares_without_defining(conn, c.symbol, working_copy);
         });
}

// The definition candidates of `name`: as written, else in the plain
// spelling.
RankedCandidates definition_candidates(common::Database& conn, const std::string& name, bool has_scip,
                                       const std::optional<std::filesystem::path>& working_copy,
                                       std::size_t limit = symbols::CANDIDATE_LIMIT) {
  RankedCandidates ranked = ranked_definition_candidates(conn, name, has_scip, limit, false, working_copy);
  if (only_bare_declarations(conn, ranked, working_copy)) {
    // A member of a C++ class template defined outside the class is
    // qualified by the template with its parameters (box<T>.get), which the
    // name as written (box.get) finds only the class's declaration of: where
    // that names without defining, the plain spelling may find the
    // definition too, and a definition answers before a declaration.
    RankedCandidates plain = ranked_definition_candidates(conn, name, has_scip, limit,
                                                          /*plain_names=*/true, working_copy);
    if (plain.total != 0 && !only_bare_declarations(conn, plain, working_copy)) ranked = std::move(plain);
  }
  if (ranked.total == 0) {
    // Declarations qualified by a generic type spell its type arguments
    // (Rust's `impl<T, A> Vec<T, A>` qualifies "Vec<T, A>.push"), which a
    // caller asking for Vec.push cannot guess, and a caller may spell the
    // name as its language does (Vec::push, Net::HTTP): a name that matches
    // nothing as written is matched again in the plain spelling.
    ranked = ranked_definition_candidates(conn, name, has_scip, limit, /*plain_names=*/true, working_copy);
  }
  return ranked;
}

// The name that the declarations of a class's constructors bear in
// `language`, for a class named `type_name`; none where the language's
// syntax declarations give a constructor no name of its own, or it has none.
std::optional<std::string> constructor_name(const std::optional<std::string>& language,
                                            const std::string& type_name) {
  if (!language) return std::nullopt;
  if (*language == "java" || *language == "csharp" || *language == "cpp") return type_name;
  if (*language == "php") return "__construct";
  if (*language == "python") return "__init__";
  if (*language == "javascript" || *language == "typescript" || *language == "tsx") return "constructor";
  return std::nullopt;
}

// The descriptors that SCIP indexers give a class's constructor, after the
// class's own symbol (scip-typescript's `<constructor>`, scip-python's
// __init__), with the name shown for it.
constexpr std::pair<std::string_view, std::string_view> SCIP_CONSTRUCTORS[] = {
    {"`<constructor>`().", "<constructor>"},
    {"__init__().", "__init__"},
};

// What a call of each class among `types` runs: its constructors, in
// place of the class (new ConcurrentHashMap(16) runs a constructor of
// ConcurrentHashMap, SSH2($host) its __construct); a class that declares
// none, and a candidate that is no type, stays as it is.
std::vector<symbols::Candidate> constructors_in_place(common::Database& conn, std::vector<symbols::Candidate> types,
                                                      bool has_scip,
                                                      const std::optional<std::filesystem::path>& working_copy) {
  std::vector<symbols::Candidate> out;
  for (auto& type : types) {
    std::vector<symbols::Candidate> constructors;
    if (type.kind == symbols::DescriptorKind::TYPE && type.location && is_syntax_identifier(type.symbol)) {
      const std::size_t dot = type.dotted_path.rfind('.');
      const std::string type_name = dot == std::string::npos ? type.dotted_path : type.dotted_path.substr(dot + 1);
      if (const auto name = constructor_name(syntax::language_for_path(type.location->path), type_name)) {
        const std::string qualified = type.dotted_path + "." + *name;
        RankedCandidates found = definition_candidates(conn, qualified, has_scip, working_copy);
        for (auto& c : found.first) {
          if (c.kind == symbols::DescriptorKind::METHOD && c.dotted_path == qualified) {
            constructors.push_back(std::move(c));
          }
        }
      }
    } else if (type.kind == symbols::DescriptorKind::TYPE && has_scip && type.symbol.ends_with('#')) {
      for (const auto& [descriptor, shown] : SCIP_CONSTRUCTORS) {
        const std::string symbol = type.symbol + std::string(descriptor);
        if (auto location = first_definition(conn, symbol)) {
          constructors.push_back(symbols::Candidate{.symbol = symbol,
                                                    .dotted_path = type.dotted_path + "." + std::string(shown),
                                                    .kind = symbols::DescriptorKind::METHOD,
                                                    .source = "scip",
                                                    .location = std::move(location)});
          break;
        }
      }
    }
    if (constructors.empty()) {
      out.push_back(std::move(type));
    } else {
      std::move(constructors.begin(), constructors.end(), std::back_inserter(out));
    }
  }
  return out;
}

// The most declarations of one Ruby type that a lookup reads to fold them.
constexpr std::size_t MAX_RUBY_OPENINGS = 1000;

// The most declarations of a method's name that a lookup of a generic Go
// type's method reads.
constexpr std::size_t MAX_RECEIVER_CANDIDATES = 1000;

// The methods of a generic Go type that `name` names by the type
// (Stack.Push, (*Stack[T]).Push, shop.Pair[K, V].Key): a method whose
// receiver's type has type parameters is qualified as the package's
// functions are (shop.Push), so only its receiver tells its type.
RankedCandidates go_generic_type_methods(common::Database& conn, const std::string& name, bool has_scip,
                                         const std::optional<std::filesystem::path>& working_copy) {
  // The name without pointers, parentheses and type arguments.
  std::string plain;
  int depth = 0;
  for (const char c : name) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c != '(' && c != ')' && c != '*' && c != ' ') {
      plain += c;
    }
  }
  const std::size_t dot = plain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == plain.size()) return {};
  const std::string method = plain.substr(dot + 1);
  const std::string qualifier = plain.substr(0, dot);
  // The type, and the package before it (net/http.Server names http's).
  const std::size_t cut = qualifier.find_last_of("./");
  const std::string type = cut == std::string::npos ? qualifier : qualifier.substr(cut + 1);
  std::string package = cut == std::string::npos ? std::string() : qualifier.substr(0, cut);
  if (const std::size_t slash = package.rfind('/'); slash != std::string::npos) package.erase(0, slash + 1);
  if (type.empty() || !working_copy) return {};
  RankedCandidates found = definition_candidates(conn, method, has_scip, working_copy, MAX_RECEIVER_CANDIDATES);
  std::vector<symbols::Candidate> kept;
  for (auto& c : found.first) {
    const std::size_t own = c.dotted_path.rfind('.');
    // A package's function, not a type's method nor a function's closure.
    if (c.kind != symbols::DescriptorKind::METHOD || !is_syntax_identifier(c.symbol) || own == std::string::npos ||
        c.dotted_path.find('.') != own || (!package.empty() && c.dotted_path.substr(0, own) != package) ||
        c.dotted_path.substr(own + 1) != method) {
      continue;
    }
    if (go_receiver_type(conn, c.symbol, working_copy) == std::optional<std::string>(type)) kept.push_back(std::move(c));
  }
  RankedCandidates ranked{.first = std::move(kept)};
  ranked.total = ranked.first.size();
  if (ranked.first.size() > symbols::CANDIDATE_LIMIT) ranked.first.resize(symbols::CANDIDATE_LIMIT);
  return ranked;
}

// Candidates with the Ruby classes and modules among them taken whole.
struct FoldedCandidates {
  std::vector<symbols::Candidate> candidates;
  // Per candidate that stands for a type opened in several places, by its
  // symbol: every opening's location, its own first.
  std::map<std::string, std::vector<models::Location>> openings;
};

// Ruby opens a class or module again wherever code writes `class Logger`,
// in any file, and each opening adds to the one type: the declarations of
// one qualified Ruby type fold into one candidate, as SCIP data gives such
// a type one symbol with a definition in each file. The opening that spans
// the most lines stands for them (logger.rb's Logger, not the files that
// add an error class or two to it), in the place of the first of them.
FoldedCandidates fold_ruby_openings(common::Database& conn, std::vector<symbols::Candidate> candidates) {
  FoldedCandidates out;
  std::map<std::string, std::vector<std::size_t>> groups;  // by qualified name
  std::vector<std::int64_t> lines(candidates.size(), -1);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.kind != symbols::DescriptorKind::TYPE || !c.location || !is_syntax_identifier(c.symbol) ||
        syntax::language_for_path(c.location->path) != std::optional<std::string>("ruby")) {
      continue;
    }
    const auto sym = orvello::get_syntax_symbol(conn, c.symbol);
    if (!sym) continue;
    lines[i] = sym->declaration.end_line - sym->declaration.start_line;
    groups[c.dotted_path].push_back(i);
  }
  std::vector<bool> dropped(candidates.size(), false);
  std::map<std::size_t, std::size_t> standing_for;  // first opening's place -> the one that stands for the group
  for (const auto& [name, members] : groups) {
    if (members.size() < 2) continue;
    std::size_t main = members.front();
    for (const std::size_t i : members) {
      if (lines[i] > lines[main]) main = i;
    }
    std::vector<models::Location> locations{*candidates[main].location};
    for (const std::size_t i : members) {
      if (i != main) locations.push_back(*candidates[i].location);
      dropped[i] = true;
    }
    out.openings[candidates[main].symbol] = std::move(locations);
    standing_for[members.front()] = main;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto found = standing_for.find(i); found != standing_for.end()) {
      out.candidates.push_back(candidates[found->second]);
    } else if (!dropped[i]) {
      out.candidates.push_back(std::move(candidates[i]));
    }
  }
  return out;
}

// The type declarations of the one qualified name that `written` names (a
// class, interface or module; a Ruby class may be declared in several
// files), all syntax declarations: a name written in the file `near_path`
// means a type of that file's language, those of that file first, else of
// its folder; empty when it names none, or types of several names.
std::vector<symbols::Candidate> syntax_types_named(common::Database& conn, const std::string& written,
                                                   bool has_scip,
                                                   const std::optional<std::filesystem::path>& working_copy,
                                                   const std::string* near_path) {
  RankedCandidates ranked = definition_candidates(conn, written, has_scip, working_copy);
  if (ranked.total != ranked.first.size()) return {};
  std::vector<symbols::Candidate> types = std::move(ranked.first);
  const auto language = near_path ? orvello::file_language(conn, *near_path) : std::nullopt;
  std::erase_if(types, [&](const symbols::Candidate& c) {
    return c.kind != symbols::DescriptorKind::TYPE || !c.location || !is_syntax_identifier(c.symbol) ||
           (near_path && orvello::file_language(conn, c.location->path) != language);
  });
  const auto one_name = [](const std::vector<symbols::Candidate>& list) {
    return !list.empty() && std::all_of(list.begin(), list.end(), [&](const symbols::Candidate& c) {
      return c.dotted_path == list.front().dotted_path;
    });
  };
  // A Ruby class may be opened again in any file: all of one name are one
  // type. Elsewhere a name written in a class's header means the type
  // nearest to it, and types of one name may lie in several modules.
  if (!near_path || (one_name(types) && language == std::optional<std::string>("ruby"))) {
    return one_name(types) ? types : std::vector<symbols::Candidate>{};
  }
  const std::string folder = std::filesystem::path(*near_path).parent_path().string();
  for (const bool same_file : {true, false}) {
    const auto near = [&](const std::string& path) {
      return same_file ? path == *near_path : std::filesystem::path(path).parent_path().string() == folder;
    };
    std::vector<symbols::Candidate> kept;
    for (const auto& c : types) {
      if (near(c.location->path)) kept.push_back(c);
    }
    if (one_name(kept)) return kept;
    if (!kept.empty()) return {};
  }
  return one_name(types) ? types : std::vector<symbols::Candidate>{};
}

// The declarations of a member that `name` (Sub.member, Sub#member,
// Sub->member) names on a type that inherits it, where syntax declarations
// answer: those of that name in the nearest supertype that declares any,
// breadth first, the supertypes read from the headers of the type's
// declarations (declared_supertypes) and found by name, nearest to the
// header first. None when the qualifier names no single type, the headers
// cannot be read, or no supertype declares the member.
RankedCandidates inherited_syntax_members(common::Database& conn, const std::string& name, bool has_scip,
                                          const std::optional<std::filesystem::path>& working_copy) {
  if (!working_copy || symbols::parse_symbol(name)) return {};
  const std::string plain = orvello::plain_qualified_name(name);
  const std::size_t dot = plain.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string member = plain.substr(dot + 1);
  if (member.empty() || !std::all_of(member.begin(), member.end(), is_name_character)) return {};
  auto start = syntax_types_named(conn, plain.substr(0, dot), has_scip, working_copy, nullptr);
  if (start.empty()) return {};
  std::set<std::string> seen{start.front().dotted_path};
  std::vector<std::vector<symbols::Candidate>> queue{std::move(start)};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (std::size_t d = 0; d < queue[i].size(); ++d) {
      const symbols::Candidate declaration = queue[i][d];
      for (const auto& written : declared_supertypes(conn, declaration.symbol, working_copy)) {
        auto super = syntax_types_named(conn, written, has_scip, working_copy, &declaration.location->path);
        if (super.empty() || !seen.insert(super.front().dotted_path).second) continue;
        const std::string qualified = super.front().dotted_path + "." + member;
        RankedCandidates found = definition_candidates(conn, qualified, has_scip, working_copy);
        if (found.total == found.first.size()) {
          std::erase_if(found.first, [&](const symbols::Candidate& c) { return c.dotted_path != qualified; });
          // Of types of one name in several files, the members of those
          // the header means (a method defined outside its class has
          // another parent, and stays when no member has them).
          std::set<std::string> owners;
          for (const auto& type : super) owners.insert(type.symbol);
          std::vector<symbols::Candidate> owned;
          for (const auto& c : found.first) {
            const auto sym = orvello::get_syntax_symbol(conn, c.symbol);
            if (sym && sym->parent_symbol && owners.contains(*sym->parent_symbol)) owned.push_back(c);
          }
          if (!owned.empty()) found.first = std::move(owned);
          found.total = found.first.size();
        }
        if (found.total > 0) return found;
        queue.push_back(std::move(super));
      }
    }
  }
  return {};
}

std::string reindex_command(const std::string& repo, bool with_scip) {
  return "trevik reindex " + repo + (with_scip ? " --scip" : "");
}

// What a SCIP-only operation says when it cannot answer.
struct ScipOnlyTool {
  const char* capability;
  // Appended to the quoted syntax identifier.
  const char* syntax_message;
  const char* syntax_reason;
  // The facts flag that says the snapshot holds the data.
  bool orvello::SnapshotFacts::*flag;
  std::string (*no_data_message)(const std::string& repo);
  const char* no_data_reason;
  bool no_data_recovery_with_scip;
  // Whether the tool answers about a symbol of that kind, which alone
  // decides between candidates of one name that differ in kind (a TypeScript
  // interface and the value of the same name); none where every kind is.
  bool (*answers_kind)(symbols::DescriptorKind);
};

// What a call can run: a function or method, or a value (a TypeScript
// function is often a const given an arrow function), never a type.
bool callable_kind(symbols::DescriptorKind kind) {
  return kind == symbols::DescriptorKind::METHOD || kind == symbols::DescriptorKind::TERM;
}

bool type_kind(symbols::DescriptorKind kind) { return kind == symbols::DescriptorKind::TYPE; }

const ScipOnlyTool REFERENCES_TOOL{
    "findReferences",
    " is a syntax identifier: findReferences requires real SCIP occurrence data and never "
    "treats a syntax name match as a reference.",
    "syntax identifiers carry no SCIP occurrence data",
    &orvello::SnapshotFacts::scip_references,
    [](const std::string& repo) {
      return "findReferences is unavailable for " + repo + ": no SCIP occurrence data in this snapshot";
    },
    "no SCIP occurrence data in this snapshot",
    true,
    nullptr};

const ScipOnlyTool CALLS_TOOL{
    "callHierarchy",
    " is a syntax identifier: callHierarchy requires real SCIP occurrence/enclosing-range data, "
    "which syntax declarations never carry.",
    "syntax identifiers carry no SCIP call-edge data",
    &orvello::SnapshotFacts::scip_calls,
    [](const std::string& repo) {
      return "callHierarchy is unavailable for " + repo + ": no SCIP call-edge data in this snapshot";
    },
    "no SCIP occurrence/enclosing-range data in this snapshot",
    true,
    callable_kind};

const ScipOnlyTool TYPES_TOOL{
    "typeHierarchy",
    " is a syntax identifier: typeHierarchy requires real SCIP relationship data, which syntax "
    "declarations never carry.",
    "syntax identifiers carry no SCIP relationship data",
    &orvello::SnapshotFacts::scip_types,
    [](const std::string&) -> std::string {
      return "typeHierarchy unavailable for this index: no symbol carries relationship data. "
             "This index was built with an unpatched `scip` (upstream through v0.9.0 never "
             "populates global_symbols.relationships \u2014 scip#464). setup.sh now installs a "
             "fixed build: re-run setup.sh, then `trevik reindex <slug>`. Do not read this as "
             "'this type has no supertypes' \u2014 it is missing data, not an empty hierarchy.";
    },
    NO_RELATIONSHIP_DATA,
    false,
    type_kind};

// Refuses a syntax identifier, then a snapshot whose facts say the data is
// missing; both before any name is resolved.
void require_scip_data(const ScipOnlyTool& tool, common::Database& conn, const std::string& repo,
                       const std::string& symbol, const FreshnessSnapshot& freshness) {
  if (is_syntax_identifier(symbol)) {
    throw CapabilityUnavailableError({.capability = tool.capability,
                                      .message = common::repr(symbol) + tool.syntax_message,
                                      .reason = tool.syntax_reason,
                                      .recovery = reindex_command(repo, true),
                                      .freshness = freshness});
  }
  if (!(orvello::read_snapshot_facts(conn).*tool.flag)) {
    throw CapabilityUnavailableError({.capability = tool.capability,
                                      .message = tool.no_data_message(repo),
                                      .reason = tool.no_data_reason,
                                      .recovery = reindex_command(repo, tool.no_data_recovery_with_scip),
                                      .freshness = freshness});
  }
}

// A name the repository declares only in files without SCIP data must not be
// answered from another language's SCIP symbols (or called unknown): the
// caller learns that this tool needs SCIP data for those files.
void refuse_if_declared_without_scip(const ScipOnlyTool& tool, common::Database& conn,
                                     const std::string& repo, const std::string& symbol,
                                     const FreshnessSnapshot& freshness) {
  if (!orvello::has_syntax_tables(conn)) return;
  auto declared = syntax_matches(conn, symbol, /*plain_names=*/false);
  if (declared.empty()) {
    // The same second look as goToDefinition's: Vec::push for Vec<T, A>.push.
    declared = syntax_matches(conn, symbol, /*plain_names=*/true);
  }
  if (declared.empty()) return;
  const std::string where =
      declared.front().file_path +
      (declared.size() > 1 ? " (and " + std::to_string(declared.size() - 1) + " more)" : "");
  throw CapabilityUnavailableError(
      {.capability = tool.capability,
       .message = common::repr(symbol) + " is declared in " + where +
                  ", which has no SCIP data: " + tool.capability +
                  " needs SCIP data for the file's language, and a syntax declaration never "
                  "stands in for it",
       .reason = "no SCIP data for the files that declare the name",
       .recovery = "goToDefinition " + common::repr(symbol) +
                   " answers from syntax declarations; searchCode finds "
                   "its text; `" +
                   reindex_command(repo, true) +
                   "` adds SCIP data where an indexer exists for "
                   "the language",
       .freshness = freshness});
}

// The one candidate of an ambiguous name of a kind that `answers` accepts;
// when several are, the ambiguity among those alone; else the ambiguity as it
// was. A list cut at the candidate limit is never narrowed: the candidates
// left out may be of that kind too.
std::string of_kind(const symbols::AmbiguousSymbolError& e, bool (*answers)(symbols::DescriptorKind)) {
  if (!answers || e.total() != e.candidates().size()) throw e;
  std::vector<symbols::Candidate> kept;
  std::copy_if(e.candidates().begin(), e.candidates().end(), std::back_inserter(kept),
               [&](const symbols::Candidate& c) { return answers(c.kind); });
  if (kept.size() == 1) return kept.front().symbol;
  if (kept.empty() || kept.size() == e.candidates().size()) throw e;
  const std::size_t total = kept.size();
  throw symbols::AmbiguousSymbolError(e.query(), std::move(kept), total);
}

// The SCIP symbol a SCIP-only tool answers about: a full symbol string as
// given; for a name, the repository's own symbols before external ones, and
// the capability refusal where the name is declared only in files without
// SCIP data.
std::string resolve_for_scip_tool(const ScipOnlyTool& tool, common::Database& conn, const std::string& repo,
                                  const std::string& symbol, const FreshnessSnapshot& freshness) {
  // A name written as a call (compile(), compile(schema)) names what a call
  // runs.
  const auto kind = without_call_arguments(symbol) ? callable_kind : tool.answers_kind;
  std::string resolved;
  try {
    try {
      resolved = detail::resolved(conn, symbol);
    } catch (const symbols::AmbiguousSymbolError& e) {
      resolved = of_kind(e, kind);
    }
  } catch (const symbols::SymbolNotFoundError&) {
    refuse_if_declared_without_scip(tool, conn, repo, symbol, freshness);
    throw;
  } catch (const symbols::AmbiguousSymbolError& e) {
    const bool all_external =
        std::none_of(e.candidates().begin(), e.candidates().end(),
                     [](const symbols::Candidate& c) { return c.location.has_value(); });
    if (all_external) refuse_if_declared_without_scip(tool, conn, repo, symbol, freshness);
    throw;
  }
  // A name whose SCIP symbol has no definition here is refused where files
  // without SCIP data declare it; so is one whose symbol is of the typings
  // of a JavaScript package (typings/index.d.ts) for the references and
  // calls, which are of the code that goToDefinition answers, not of the
  // typings. The typings' type edges are those the code declares.
  if (resolved != symbol && (!detail::has_definition(conn, resolved) ||
                             (&tool != &TYPES_TOOL && symbol_of_declaration_file(resolved)))) {
    refuse_if_declared_without_scip(tool, conn, repo, symbol, freshness);
  }
  return resolved;
}

bool exact_scip_symbol(common::Database& conn, const std::string& symbol) {
  auto stmt = conn.prepare(EXACT_SYMBOL);
  stmt.bind(1, symbol);
  return stmt.step();
}

// The spelling of `name` that SCIP dotted paths use, when it differs: a
// member named as documentation and languages write it (HashMap#put,
// Greeter::greet, Map<K, V>.get) read as Greeter.greet; none for a full
// symbol string or a name already spelled so.
std::optional<std::string> plain_spelling(const std::string& name) {
  if (symbols::parse_symbol(name)) return std::nullopt;
  std::string plain = orvello::plain_qualified_name(name);
  if (plain == name) return std::nullopt;
  return plain;
}

}  // namespace

namespace detail {

std::string resolved(common::Database& conn, const std::string& symbol) {
  const auto resolve = [&](const std::string& name) {
    return symbols::resolve(
        conn, name, [&](const symbols::Candidate& c) { return detail::has_definition(conn, c.symbol); });
  };
  try {
    try {
      return resolve(symbol);
    } catch (const symbols::SymbolNotFoundError&) {
      // A name that matches nothing as written is matched again in the plain
      // spelling, then as qualified by the module that holds it
      // (asyncio.Future); when those find nothing either, the first answer
      // stands.
      const std::exception_ptr as_written = std::current_exception();
      if (const auto plain = plain_spelling(symbol)) {
        try {
          return resolve(*plain);
        } catch (const symbols::SymbolNotFoundError&) {
        }
      }
      std::vector<symbols::Candidate> found = module_qualified_scip_candidates(conn, symbol);
      if (found.empty()) {
        // A method named as it is called (execute(), compile(schema)).
        if (const auto name = without_call_arguments(symbol)) {
          try {
            return resolved(conn, *name);
          } catch (const symbols::SymbolNotFoundError&) {
          }
        }
        for (const auto& accessor : accessor_names(symbol)) {
          try {
            return resolve(accessor);
          } catch (const symbols::SymbolNotFoundError&) {
          }
        }
        if (auto member = inherited_member(conn, symbol, std::nullopt)) return std::move(*member);
        std::rethrow_exception(as_written);
      }
      if (found.size() == 1) return found.front().symbol;
      std::stable_sort(found.begin(), found.end(), [](const symbols::Candidate& a, const symbols::Candidate& b) {
        return a.dotted_path < b.dotted_path;
      });
      const std::size_t total = found.size();
      found.resize(std::min(total, symbols::CANDIDATE_LIMIT));
      throw symbols::AmbiguousSymbolError(symbol, std::move(found), total);
    }
  } catch (const symbols::AmbiguousSymbolError& e) {
    std::vector<symbols::Candidate> located = e.candidates();
    for (auto& candidate : located) candidate.location = first_definition(conn, candidate.symbol);
    throw symbols::AmbiguousSymbolError(symbol, std::move(located), e.total());
  }
}

}  // namespace detail

QueryService::QueryService(fennick::IndexConnectionCache& connection_cache) : cache_(connection_cache) {}

std::string QueryService::resolve_symbol(const std::string& repo, const std::string& symbol) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  return detail::resolved(*conn, symbol);
}

fennick::SnapshotConnection QueryService::connection(const std::string& repo) {
  return configuration::get_connection(cache_, repo).first;
}

DefinitionsResult QueryService::get_definitions(const std::string& repo, const std::string& symbol) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  const std::string s = detail::resolved(*conn, symbol);
  auto locations = detail::definition_locations(*conn, s);
  return DefinitionsResult{.locations = std::move(locations),
                           .freshness = detail::freshness_snapshot(metadata)};
}

SymbolLocationsResult QueryService::find_references(const std::string& repo, const std::string& symbol) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  require_scip_data(REFERENCES_TOOL, *conn, repo, symbol, freshness);
  std::string resolved = resolve_for_scip_tool(REFERENCES_TOOL, *conn, repo, symbol, freshness);
  std::vector<models::Location> locations;
  for (const auto& pair : detail::occurrences_for_symbol(*conn, resolved)) {
    locations.push_back(detail::occurrence_to_location(pair.path, pair.occurrence));
  }
  return SymbolLocationsResult{
      .symbol = std::move(resolved), .locations = std::move(locations), .freshness = std::move(freshness)};
}

DocumentSymbolsResult QueryService::get_document_symbols(const std::string& repo, const std::string& path) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  auto scip_outline = [&, &conn = conn] {
    return DocumentSymbolsResult{.entries = detail::scip_document_symbols(*conn, path),
                                 .error = std::nullopt,
                                 .coverage = std::nullopt,
                                 .freshness = freshness};
  };
  if (!orvello::has_syntax_tables(*conn)) return scip_outline();
  auto row = orvello::file_provider_coverage(*conn, path);
  if (row && row->scip_outline) return scip_outline();
  auto facts = orvello::read_snapshot_facts(*conn);
  models::Coverage coverage = detail::coverage_from_facts(row, facts);
  auto refusal = [&](std::string error) {
    return DocumentSymbolsResult{
        .entries = std::nullopt, .error = std::move(error), .coverage = coverage, .freshness = freshness};
  };
  const std::string quoted = common::repr(path);
  if (!row) return refusal(quoted + " is not tracked in this snapshot");
  const std::string reason = row->reason.value_or("None");
  if (row->state == "unsupported") {
    return refusal(quoted + " has no supported syntax grammar (" + reason + ")");
  }
  if (row->state == "skipped" || row->state == "failed") {
    return refusal(quoted + " could not be parsed: " + reason);
  }
  std::vector<models::DocumentSymbolEntry> entries;
  const auto symbols = orvello::file_symbols(*conn, path);
  std::unordered_map<std::string_view, const syntax::SyntaxSymbol*> by_id;
  for (const auto& sym : symbols) by_id.emplace(sym.symbol, &sym);
  // The function that a JavaScript binding's value declares again under
  // its name (app.use = function use() {}), or a typedef's tag named after
  // it, is one entry, not two: the inner one goes, and what it holds names
  // the outer one as its parent.
  std::unordered_map<std::string_view, std::string_view> folded_into;
  for (const auto& sym : symbols) {
    if (!sym.parent_symbol) continue;
    const auto outer = by_id.find(*sym.parent_symbol);
    if (outer != by_id.end() && inner_twin(*conn, sym, *outer->second)) folded_into.emplace(sym.symbol, outer->first);
  }
  for (const auto& sym : symbols) {
    if (folded_into.contains(sym.symbol)) continue;
    auto entry = detail::syntax_symbol_to_entry(sym);
    if (entry.parentSymbol) {
      // A twin's outer one can itself be a folded twin.
      for (auto up = folded_into.find(*entry.parentSymbol); up != folded_into.end();
           up = folded_into.find(*entry.parentSymbol)) {
        entry.parentSymbol = std::string(up->second);
      }
    }
    entries.push_back(std::move(entry));
  }
  return DocumentSymbolsResult{.entries = std::move(entries),
                               .error = std::nullopt,
                               .coverage = std::move(coverage),
                               .freshness = std::move(freshness)};
}

SymbolLocationsResult QueryService::resolve_definition(
    const std::string& repo, const std::string& symbol,
    const std::optional<std::filesystem::path>& working_copy) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  const bool has_syntax = orvello::has_syntax_tables(*conn);
  if (is_syntax_identifier(symbol)) {
    if (!has_syntax) {
      throw symbols::SymbolNotFoundError("no symbol named " + common::repr(symbol) + " in this index");
    }
    auto sym = orvello::get_syntax_symbol(*conn, symbol);
    if (!sym) {
      throw symbols::SymbolNotFoundError(
          "syntax identifier " + common::repr(symbol) +
          " no longer resolves in this snapshot \u2014 its declaration was changed or removed");
    }
    return SymbolLocationsResult{
        .symbol = symbol, .locations = {detail::syntax_location(*sym)}, .freshness = std::move(freshness)};
  }
  const bool has_scip = orvello::has_scip_tables(*conn);
  if (has_scip && exact_scip_symbol(*conn, symbol)) {
    return SymbolLocationsResult{.symbol = symbol,
                                 .locations = detail::definition_locations(*conn, symbol),
                                 .freshness = std::move(freshness)};
  }
  if (!has_syntax) {
    std::string resolved = detail::resolved(*conn, symbol);
    auto locations = detail::definition_locations(*conn, resolved);
    return SymbolLocationsResult{
        .symbol = std::move(resolved), .locations = std::move(locations), .freshness = std::move(freshness)};
  }
  if (const auto created = without_new_keyword(symbol)) {
    return resolve_definition(repo, *created, working_copy);
  }
  if (const auto frame = stack_frame_respelled(symbol)) {
    if (frame->constructor) {
      // A class without a constructor of its own runs its fields'
      // initialisers in the one the compiler writes, which the class's
      // declaration stands for.
      try {
        return resolve_definition(repo, frame->name, working_copy);
      } catch (const symbols::SymbolNotFoundError&) {
        return resolve_definition(repo, frame->type, working_copy);
      }
    }
    auto found = resolve_definition(repo, frame->name, working_copy);
    if (frame->enclosing) {
      if (auto member = member_holding(*conn, found, *frame->enclosing)) {
        return SymbolLocationsResult{.symbol = member->symbol,
                                     .locations = {detail::syntax_location(*member)},
                                     .freshness = std::move(found.freshness)};
      }
    }
    return found;
  }
  RankedCandidates ranked = definition_candidates(*conn, symbol, has_scip, working_copy);
  if (ranked.total == 0) {
    // A method named as it is called: the name without the argument list.
    if (const auto name = without_call_arguments(symbol)) {
      ranked = definition_candidates(*conn, *name, has_scip, working_copy);
      // A class named as it is called is a call of its constructor
      // (ConcurrentHashMap(int)): the constructors answer, chosen among by
      // the arguments below.
      if (ranked.total == ranked.first.size()) {
        ranked.first = constructors_in_place(*conn, std::move(ranked.first), has_scip, working_copy);
        ranked.total = ranked.first.size();
      }
    }
  }
  if (ranked.total == 0) {
    // A C or C++ type named as its code writes it: the tag without its keyword.
    if (const auto name = without_tag_keyword(symbol)) {
      ranked = definition_candidates(*conn, *name, has_scip, working_copy);
    }
  }
  if (ranked.total == 0 && has_scip) {
    // A property that accessors define, named as code reads it.
    for (const auto& accessor : accessor_names(symbol)) {
      auto found = genuine_scip_candidates(*conn, accessor);
      if (found.empty()) continue;
      std::stable_sort(found.begin(), found.end(), [](const symbols::Candidate& a, const symbols::Candidate& b) {
        return a.dotted_path < b.dotted_path;
      });
      ranked.total = found.size();
      found.resize(std::min(found.size(), symbols::CANDIDATE_LIMIT));
      ranked.first = std::move(found);
      break;
    }
  }
  if (ranked.total == 0) {
    // Ruby code makes an object with Class.new, which runs the class's
    // initialize.
    if (const auto name = ruby_initializer_name(without_call_arguments(symbol).value_or(symbol))) {
      ranked = definition_candidates(*conn, *name, has_scip, working_copy);
      if (ranked.total == ranked.first.size()) {
        std::erase_if(ranked.first, [](const symbols::Candidate& c) {
          return !c.location || syntax::language_for_path(c.location->path) != std::optional<std::string>("ruby");
        });
        ranked.total = ranked.first.size();
      }
    }
  }
  if (ranked.total == 0 && has_scip) {
    // A member named on a type that inherits it (InstallCommand.main).
    const std::string name = without_call_arguments(symbol).value_or(symbol);
    if (auto member = inherited_member(*conn, name, working_copy)) {
      auto locations = detail::definition_locations(*conn, *member);
      return SymbolLocationsResult{
          .symbol = std::move(*member), .locations = std::move(locations), .freshness = std::move(freshness)};
    }
  }
  if (ranked.total == 0) {
    // A member named on a type that inherits it, from the supertypes that
    // the type's declaration names (ToHtml#convert of Formatter).
    ranked = inherited_syntax_members(*conn, without_call_arguments(symbol).value_or(symbol), has_scip,
                                      working_copy);
  }
  if (ranked.total == 0) {
    ranked = go_generic_type_methods(*conn, without_call_arguments(symbol).value_or(symbol), has_scip, working_copy);
  }
  if (ranked.total == 0 && has_scip) {
    // A Python module named by its dotted path (pkg.req): imports refer to
    // the module as a namespace (`pkg.req`/), which has no definition, and
    // the module's own definition is the symbol `pkg.req`/__init__:, at the
    // top of its file.
    const std::string module = symbol + ".__init__";
    ranked = definition_candidates(*conn, module, has_scip, working_copy);
    if (ranked.total == ranked.first.size()) {
      // Only modules whose dotted path ends with the whole name.
      std::erase_if(ranked.first, [&](const symbols::Candidate& c) {
        return !c.symbol.ends_with(PYTHON_MODULE_DESCRIPTOR) ||
               !(c.dotted_path == module || c.dotted_path.ends_with("." + module));
      });
      ranked.total = ranked.first.size();
    }
  }
  if (ranked.total == 0) {
    throw symbols::SymbolNotFoundError("no symbol named " + common::repr(symbol) +
                                       " in this index (searched SCIP definitions and syntax declarations)");
  }
  if (ranked.total > 1 && ranked.total == ranked.first.size()) {
    // Spellings that tell candidates apart: a Ruby method of the class
    // (Net::HTTP.get) or of its instances (Net::HTTP#get),
    const auto call = call_form(symbol);
    ranked.first = ruby_methods_named(*conn, std::move(ranked.first), call ? call->name : symbol, working_copy);
    // a Go method of a pointer receiver, never an interface's ((*Rows).Next),
    ranked.first = pointer_receiver_methods(*conn, std::move(ranked.first), symbol);
    // and overloads named as called (LocalDate.of(int, Month, int)), or
    // as a stack trace's frame names the line that ran (Sync.acquire(
    // Lock.java:42)), whose place is no argument list.
    if (call && stack_frame_place(call->arguments)) {
      ranked.first = declarations_holding(*conn, std::move(ranked.first), *stack_frame_place(call->arguments));
    } else if (call) {
      ranked.first = overloads_taking(*conn, std::move(ranked.first), call->arguments, working_copy);
    }
    ranked.total = ranked.first.size();
  }
  const auto ruby_type = [](const symbols::Candidate& c) {
    return c.kind == symbols::DescriptorKind::TYPE && c.location && is_syntax_identifier(c.symbol) &&
           syntax::language_for_path(c.location->path) == std::optional<std::string>("ruby");
  };
  if (ranked.total > ranked.first.size() && ranked.total <= MAX_RUBY_OPENINGS &&
      std::all_of(ranked.first.begin(), ranked.first.end(), ruby_type)) {
    // A Ruby module that many files open (Gem) has more candidates than an
    // ambiguity lists: all of them, to fold.
    RankedCandidates all = definition_candidates(*conn, symbol, has_scip, working_copy, ranked.total);
    if (all.total == ranked.total && all.first.size() == all.total) ranked = std::move(all);
  }
  std::map<std::string, std::vector<models::Location>> openings;
  if (ranked.total > 1 && ranked.total == ranked.first.size()) {
    FoldedCandidates folded = fold_ruby_openings(*conn, std::move(ranked.first));
    ranked.first = std::move(folded.candidates);
    ranked.total = ranked.first.size();
    if (ranked.first.size() > symbols::CANDIDATE_LIMIT) ranked.first.resize(symbols::CANDIDATE_LIMIT);
    openings = std::move(folded.openings);
  }
  if (ranked.total == 1) {
    auto& only = ranked.first.front();
    auto opened = openings.find(only.symbol);
    return SymbolLocationsResult{
        .symbol = only.symbol,
        .locations = opened != openings.end() ? std::move(opened->second) : std::vector{*only.location},
        .freshness = std::move(freshness)};
  }
  throw symbols::AmbiguousSymbolError(symbol, std::move(ranked.first), ranked.total);
}

std::vector<WrittenSupertype> QueryService::written_supertypes(
    const std::string& repo, const std::string& name, const std::optional<std::filesystem::path>& working_copy) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  if (!working_copy || !orvello::has_syntax_tables(*conn)) return {};
  const bool has_scip = orvello::has_scip_tables(*conn);
  std::vector<WrittenSupertype> out;
  std::set<std::string> listed;
  for (const auto& declaration : syntax_types_named(*conn, name, has_scip, working_copy, nullptr)) {
    for (auto& written : declared_supertypes(*conn, declaration.symbol, working_copy)) {
      if (!listed.insert(written).second) continue;
      const auto type = syntax_types_named(*conn, written, has_scip, working_copy, &declaration.location->path);
      WrittenSupertype entry{.written = std::move(written)};
      if (!type.empty()) {
        entry.qualified_name = type.front().dotted_path;
        entry.location = type.front().location;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

CallHierarchyResult QueryService::call_hierarchy(const std::string& repo, const std::string& symbol,
                                                 const std::optional<std::filesystem::path>& working_copy) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  require_scip_data(CALLS_TOOL, *conn, repo, symbol, freshness);
  std::string resolved = resolve_for_scip_tool(CALLS_TOOL, *conn, repo, symbol, freshness);
  auto incoming = detail::call_hierarchy_incoming(*conn, resolved, working_copy);
  auto outgoing = detail::call_hierarchy_outgoing(*conn, resolved, working_copy);
  return CallHierarchyResult{.symbol = std::move(resolved),
                             .incoming = std::move(incoming),
                             .outgoing = std::move(outgoing),
                             .freshness = std::move(freshness)};
}

TypeHierarchyResult QueryService::type_hierarchy(const std::string& repo, const std::string& symbol) {
  auto [conn, metadata] = configuration::get_connection(cache_, repo);
  FreshnessSnapshot freshness = detail::freshness_snapshot(metadata);
  require_scip_data(TYPES_TOOL, *conn, repo, symbol, freshness);
  std::string resolved = resolve_for_scip_tool(TYPES_TOOL, *conn, repo, symbol, freshness);
  auto supertypes = detail::type_hierarchy_supertypes(*conn, resolved);
  auto subtypes = detail::type_hierarchy_subtypes(*conn, resolved);
  return TypeHierarchyResult{.symbol = std::move(resolved),
                             .supertypes = std::move(supertypes),
                             .subtypes = std::move(subtypes),
                             .freshness = std::move(freshness)};
}

IndexStatus QueryService::get_index_status(const std::string& repo,
                                           const std::optional<std::string>& repo_path) {
  std::optional<fennick::IndexMetadata> metadata;
  try {
    metadata = configuration::get_connection(cache_, repo).second;
  } catch (const fennick::IndexNotFoundError&) {
    return IndexStatus{.indexed = false, .freshness = detail::freshness_snapshot(std::nullopt)};
  }
  FreshnessSnapshot base = detail::freshness_snapshot(metadata);
  if (!repo_path || !base.commit) return IndexStatus{.indexed = true, .freshness = base};
  auto head = detail::git_head(*repo_path);
  FreshnessSnapshot result = base;
  result.stale = head && *head != *base.commit;
  if (!head) {
    result.freshness = models::Freshness::UNKNOWN;
  } else {
    result.freshness = result.stale ? models::Freshness::STALE : models::Freshness::FRESH;
  }
  return IndexStatus{.indexed = true, .freshness = std::move(result)};
}

}  // namespace trevik::query
