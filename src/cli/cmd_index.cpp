// `trevik index PATH` and `trevik reindex SLUG`: one index run, its expected
// failures as one "error: " line, and after an interactive `index` the
// one-time offer to install the semantic components.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "common/text.hpp"
#include "interfaces/configuration.hpp"
#include "interfaces/registry.hpp"
#include "jobs/build_lock.hpp"
#include "cli/cli_internal.hpp"
#include "tamberlo/forget.hpp"
#include "tamberlo/errors.hpp"
#include "tamberlo/index_run.hpp"
#include "cli/progress.hpp"
#include "tamberlo/semantic_stage.hpp"

namespace trevik::cli::detail {
namespace {

namespace fs = std::filesystem;

constexpr char OFFER_PROMPT[] = "Install semantic search support for this repo? [y/N] ";

std::optional<registry::RegisteredRepo> registry_row(const std::string& slug) {
  registry::Registry reg(configuration::registry_db());
  auto row = reg.get(slug);
  reg.close();
  return row;
}

// One line from standard input, without its line end; empty at the end of
// input, on Ctrl-C (which is then consumed, so the command goes on) and for
// bytes that are not UTF-8.
std::string read_answer() {
  std::string line;
  const int interrupt = common::interrupt_fd();
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int ready = ::poll(fds, interrupt >= 0 ? 2 : 1, -1);
    if (common::interrupt_requested()) {
      common::clear_interrupt();
      common::install_interrupt_handlers();  // the first signal reset them
      return "";
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return common::is_valid_utf8(line) ? line : "";
}

// The program the installer installs into, as it names it.
std::string self_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// The slug `typed` stands for, or `typed` itself when it makes no slug (the
// run then reports that).
std::string shown_slug(const std::string& typed) {
  try {
    return configuration::repo_slug(typed);
  } catch (const configuration::InvalidValueError&) {
    return typed;
  }
}

// The semantic install offer after a successful run of `slug`.
void offer_semantic(const ParsedArgs& args, const std::string& slug) {
  if (!args.offer_semantic || !tamberlo::detail::semantic_extra_missing() ||
      !tamberlo::detail::at_interactive_tty())
    return;
  const std::optional<registry::RegisteredRepo> row = registry_row(slug);
  if (row && row->semantic_declined) return;
  std::cout << OFFER_PROMPT << std::flush;
  const std::string answer = common::lower(common::strip(read_answer()));
  if (answer != "y" && answer != "yes") {
    registry::Registry reg(configuration::registry_db());
    reg.set_semantic_declined(slug, true);
    reg.close();
    return;
  }
  if (!tamberlo::detail::install_semantic_extra()) {
    err_line(
        "warning: semantic extra install failed — index completed without semantic; tried: uv pip install "
        "--python " +
        self_executable() + " \"trevik-mcp[semantic]\"");
    return;
  }
  // The components are looked up afresh by run_semantic_stage itself.
  const std::vector<std::string> prefixes = row ? row->semantic_include : std::vector<std::string>{};
  if (tamberlo::detail::run_semantic_stage(fs::path(path_argument(args)), slug, std::nullopt, prefixes)) {
    registry::Registry reg(configuration::registry_db());
    reg.mark_semantic_indexed(slug);
    reg.close();
  }
}

}  // namespace

int cmd_index(const ParsedArgs& args) {
  tamberlo::IndexOptions options{.slug = args.slug,
                                 .scheme = args.scheme,
                                 .semantic_include = args.semantic_include,
                                 .language = args.language,
                                 .scip = args.scip,
                                 .semantic = args.semantic != false};
  std::string slug;
  try {
    // On a terminal, one status line shows the stage the run is in.
    std::optional<ProgressLine> progress;
    if (ProgressLine::wanted())
      progress.emplace(
          "indexing " +
          shown_slug(args.slug && !args.slug->empty()
                         ? *args.slug
                         : tamberlo::detail::resolve_repo_path(path_argument(args)).filename().string()));
    options.on_progress = [&](std::string_view stage, std::int64_t done, std::int64_t total) {
      if (progress) progress->update(stage, done, total);
    };
    slug = tamberlo::index_repo(fs::path(path_argument(args)), options);
  } catch (const tamberlo::UnsupportedLanguageError& e) {
    error_line(e.what());
    return 1;
  } catch (const tamberlo::NotAGitRepositoryError& e) {
    error_line(e.what());
    return 1;
  } catch (const tamberlo::IndexingError& e) {
    error_line(e.what());
    return 1;
  } catch (const jobs::BuildLockHeld& e) {
    error_line(e.what());
    return 1;
  } catch (const configuration::InvalidValueError& e) {
    error_line(e.what() + derived_slug_hint(args));
    return 1;
  }
  out_line("indexed " + slug);
  offer_semantic(args, slug);
  return 0;
}

int cmd_reindex(const ParsedArgs& args) {
  std::string slug;
  if (!slug_or_error_line(args.slug.value_or(""), slug)) return 1;
  const std::optional<registry::RegisteredRepo> row = registry_row(slug);
  if (!row) {
    error_line("no such repo: " + slug);
    return 1;
  }
  // A repository moved or removed since it was indexed: the run would only
  // report its old folder as no git repository.
  if (const auto vanished = tamberlo::vanished_folder_message(slug, row->path)) {
    error_line(*vanished);
    return 1;
  }
  ParsedArgs record;
  record.command = args.command;
  record.path = row->path;
  record.slug = row->slug;
  record.scheme = row->scheme_override;
  record.semantic_include = row->semantic_include;
  record.language = row->language_override;
  record.scip = args.scip;
  record.semantic = args.semantic != false;
  return cmd_index(record);
}

}  // namespace trevik::cli::detail
