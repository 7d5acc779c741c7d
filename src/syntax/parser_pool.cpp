#include "syntax/parser_pool.hpp"

#include <malloc.h>
#include <time.h>

#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "syntax/runtime_children.h"
#include "syntax/tree_arena.hpp"

namespace trevik::syntax {

namespace {

// Wraps a factory's result as a usable language, as the runtime's language
// type does: null is not a grammar, and the ABI version must be one the
// runtime reads.
const TSLanguage* checked_language(const TSLanguage* language) {
  if (language == nullptr) throw GrammarTypeError("the factory returned no grammar");
  const std::uint32_t abi = ts_language_abi_version(language);
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    throw common::ValueError("Incompatible Language version " + std::to_string(abi) + ". Must be between " +
                             std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) + " and " +
                             std::to_string(TREE_SITTER_LANGUAGE_VERSION));
  }
  return language;
}

// The grammar a parser is given: one copy per grammar, made on first use
// and kept for the life of the program, with its parse table laid out
// directly (trevik_ts_language_with_direct_table), when that takes at most
// DIRECT_TABLE_MAX_BYTES. The copy gives the same parse, faster.
const TSLanguage* parsing_language(const TSLanguage* grammar) {
  struct Copies {
    common::Mutex mutex;
    std::unordered_map<const TSLanguage*, const TSLanguage*> by_grammar GUARDED_BY(mutex);
  };
  static Copies* const copies = new Copies();  // never destroyed: parsers may outlive statics
  common::MutexLock lock(copies->mutex);
  auto [it, added] = copies->by_grammar.emplace(grammar, grammar);
  if (added) it->second = trevik_ts_language_with_direct_table(grammar, DIRECT_TABLE_MAX_BYTES);
  return it->second;
}

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

ParseBudget::ParseBudget(std::chrono::nanoseconds budget)
    : cpu_deadline(thread_cpu_time() + budget), next_cpu_check(std::chrono::steady_clock::now() + budget) {}

// The wall clock is cheap to read and the thread can use no more CPU than
// wall time, so the thread's CPU time is read only when as much wall time
// has passed as CPU budget was left.
bool ParseBudget::over(TSParseState* state) {
  auto& self = *static_cast<ParseBudget*>(state->payload);
  const auto now = std::chrono::steady_clock::now();
  if (now < self.next_cpu_check) return false;
  const auto left = self.cpu_deadline - thread_cpu_time();
  if (left <= std::chrono::nanoseconds::zero()) return self.exceeded = true;
  self.next_cpu_check = now + left;
  return false;
}

namespace {

const char* read_whole(void* payload, std::uint32_t offset, TSPoint, std::uint32_t* bytes_read) {
  const auto& source = *static_cast<std::string_view*>(payload);
  if (offset >= source.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(source.size() - offset);
  return source.data() + offset;
}

}  // namespace

namespace detail {

ParserHandle build_parser(std::string_view language, const GrammarProvider& provider) {
  const GrammarSelection sel = selection(language);
  try {
    provider.load_runtime();
  } catch (const ModuleLoadError&) {
    throw SyntaxDependencyError(
        "tree-sitter runtime is not installed (required for language " + common::repr(language) + ")",
        std::current_exception());
  }
  std::string distribution_version;
  try {
    distribution_version = provider.package_version(sel.distribution);
  } catch (const PackageNotFoundError&) {
    throw SyntaxDependencyError("grammar distribution " + common::repr(sel.distribution) + " (language " +
                                    common::repr(language) + ") is not installed",
                                std::current_exception());
  }
  auto failed = [&](const std::exception& error) {
    return SyntaxDependencyError("grammar " + std::string(sel.distribution) + "==" + distribution_version +
                                     " for language " + common::repr(language) + " failed to load via " +
                                     std::string(sel.module_name) + "." + std::string(sel.factory_name) +
                                     "(): " + error.what(),
                                 std::current_exception());
  };
  try {
    const TSLanguage* grammar =
        parsing_language(checked_language(provider.call_factory(sel.module_name, sel.factory_name)));
    ParserHandle parser(trevik_ts_parser_new());
    if (!parser) throw ModuleLoadError("could not create a parser");
    if (!ts_parser_set_language(parser.get(), grammar)) {
      throw common::ValueError("the runtime rejected the grammar's ABI version " +
                               std::to_string(ts_language_abi_version(grammar)));
    }
    return parser;
  } catch (const ModuleLoadError& error) {
    throw failed(error);
  } catch (const GrammarTypeError& error) {
    throw failed(error);
  } catch (const common::ValueError& error) {
    throw failed(error);
  }
}

}  // namespace detail

bool release_tree_memory(std::size_t source_bytes) {
#if defined(TREVIK_SANITIZE) || defined(TREVIK_TSAN) || !defined(__GLIBC__)
  (void)source_bytes;
  return false;
#else
  if (source_bytes < LARGE_TREE_SOURCE_BYTES) return false;
  ::malloc_trim(0);
  return true;
#endif
}

void release_idle_parse_memory() { detail::release_retained_arena_blocks(); }

int parse_cpu_budget_factor() {
#if defined(TREVIK_SANITIZE) || defined(TREVIK_TSAN)
  return 10;
#else
  return 1;
#endif
}

std::chrono::milliseconds parse_cpu_budget_for(std::size_t bytes, std::chrono::milliseconds floor,
                                               std::chrono::milliseconds per_mib) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double allowance = static_cast<double>(per_mib.count()) * mib;
  return std::chrono::milliseconds((floor.count() + static_cast<std::chrono::milliseconds::rep>(allowance)) *
                                   parse_cpu_budget_factor());
}

ParserPool::ParserPool(const GrammarProvider& provider, std::chrono::milliseconds parse_cpu_budget,
                       std::chrono::milliseconds per_mib)
    : provider_(&provider), parse_cpu_budget_(parse_cpu_budget), per_mib_(per_mib) {}

bool ParserPool::has_parser(std::string_view language) const {
  return parsers_.find(language) != parsers_.end();
}

Tree ParserPool::parse(std::string_view language, std::string_view source) {
  auto it = parsers_.find(language);
  if (it == parsers_.end()) {
    ParserHandle parser = detail::build_parser(language, *provider_);
    it = parsers_.emplace(std::string(language), std::move(parser)).first;
  }
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw common::ValueError("source of " + std::to_string(source.size()) + " bytes is too large to parse");
  }
  const std::chrono::milliseconds allowed = parse_cpu_budget_for(source.size(), parse_cpu_budget_, per_mib_);
  ParseBudget budget(allowed);
  const TSInput input{&source, read_whole, TSInputEncodingUTF8, nullptr};
  const TSParseOptions options{&budget, &ParseBudget::over};
  auto gave_up = [&] {
    return ParseBudgetError("parse of " + std::to_string(source.size()) + " bytes gave up after " +
                            std::to_string(allowed.count()) + " ms of CPU time");
  };
  if (source.size() < LARGE_TREE_SOURCE_BYTES && detail::tree_arenas_available()) {
    // Everything the parse allocates goes to an arena the tree keeps: the
    // parser too, made for this parse and deleted before the arena stops
    // being active, since a parser kept for the next file would hold
    // pieces of this arena in its pools and buffers.
    auto arena = detail::make_tree_arena();
    TSTree* tree = nullptr;
    {
      detail::ArenaScope scope(*arena);
      ParserHandle parser(trevik_ts_parser_new());
      if (!parser || !ts_parser_set_language(parser.get(), ts_parser_language(it->second.get()))) {
        throw common::Error("could not create a parser");
      }
      tree = ts_parser_parse_with_options(parser.get(), nullptr, input, options);
    }
    if (budget.exceeded) throw gave_up();
    if (tree == nullptr) throw common::Error("tree-sitter returned no tree");
    return Tree(tree, std::move(arena));
  }
  // A large tree, on the C heap, makes the peak memory of a build while it
  // is parsed: the arena blocks kept for reuse, resident and idle meanwhile,
  // are handed back first.
  if (source.size() >= LARGE_TREE_SOURCE_BYTES) detail::release_retained_arena_blocks();
  TSTree* tree = ts_parser_parse_with_options(it->second.get(), nullptr, input, options);
  if (budget.exceeded) {
    // A parser that gave up would resume where it stopped on its next parse.
    ts_parser_reset(it->second.get());
    throw gave_up();
  }
  if (tree == nullptr) throw common::Error("tree-sitter returned no tree");
  return Tree(tree);
}

}  // namespace trevik::syntax
