// Runs a parsed query over a set of open shards and builds the answers of
// /api/search and /api/list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zoekt/query.hpp"
#include "zoekt/shard.hpp"

namespace trevik::zoekt {

struct SearchOptions {
  // Most files returned; 0 means no limit.
  std::int64_t max_doc_display = 0;
  // Most matching lines returned over all files, the best lines of all the
  // files shown (see share_lines in search.cpp): among lines of equal score,
  // each file shows one before any shows a second, and so on; 0 means no
  // limit.
  std::int64_t max_match_display = 0;
  // Lines of context given before and after each matching line.
  std::int64_t num_context_lines = 0;
};

struct Fragment {
  std::int64_t line_offset = 0;   // byte offset in the line
  std::int64_t offset = 0;        // byte offset in the file
  std::int64_t match_length = 0;  // bytes
  bool operator==(const Fragment&) const = default;
};

struct LineMatch {
  std::string line;              // raw bytes, without the line feed
  std::int64_t line_number = 0;  // 1-based; 0 for a match on the file name
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  bool file_name = false;
  std::int64_t score = 0;  // the line's score (rank.hpp: its constants add up to whole numbers)
  std::vector<Fragment> fragments;
  std::string before;  // context lines before, each with its line feed
  std::string after;   // context lines after, each with its line feed
  bool operator==(const LineMatch&) const = default;
};

struct FileMatch {
  std::string file_name;
  std::string repository;
  std::string language;
  std::string branch;
  std::string version;  // commit
  std::int64_t match_count = 0;
  double score = 0;                     // its best line's score (rank.hpp)
  std::vector<LineMatch> line_matches;  // best first, equal scores in line order
  bool operator==(const FileMatch&) const = default;
};

// A line as shown, pointing into memory held elsewhere (the file's content,
// the lines a search kept, its path): what an answer is rendered from,
// without copying the line's bytes first.
struct LineView {
  std::string_view line;
  std::int64_t line_number = 0;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  bool file_name = false;
  std::int64_t score = 0;
  std::span<const Fragment> fragments;
  std::string_view before;
  std::string_view after;
};

// A file as shown, as FileMatch gives it, pointing into memory held elsewhere.
struct FileView {
  std::string_view file_name;
  std::string_view repository;
  std::string_view language;
  std::string_view branch;
  std::string_view version;
  std::int64_t match_count = 0;
  double score = 0;
  std::span<const LineView> lines;
};

// The FileMatch a view shows, holding copies of its bytes.
FileMatch file_match(const FileView& view);

struct SearchResult {
  std::vector<FileMatch> files;       // best first, trimmed to the display limits
  std::int64_t match_count = 0;       // every non-overlapping match, before trimming
  std::int64_t file_count = 0;        // every matching file, before trimming
  std::int64_t files_considered = 0;  // files whose content or name was checked
};

struct RepoEntry {
  std::string name;
  std::string branch;
  std::string commit;
  std::int64_t documents = 0;
  std::int64_t content_bytes = 0;
  std::int64_t shards = 0;
};

using ShardSet = std::vector<std::shared_ptr<Shard>>;

// Each matching line is scored (rank.hpp); a file ranks by its best line,
// then a file of the code before one of its tests (common::is_test_path: a
// test double's "func (tx *fakeTx) Commit()" after "func (tx *Tx) Commit()"),
// then by its second and third best lines (never by its number of matches),
// then by repository and path. A file that matches by its name alone ranks
// as a line with one term.
SearchResult search(const QueryNode& query, const ShardSet& shards, const SearchOptions& options);

// A file's text as it is shown, made once its size is known: its memory is
// not cleared before it is written.
class RenderedText {
 public:
  // Room for exactly `size` bytes, all of which the caller writes; replaces
  // what the text held.
  char* make(std::size_t size) {
    bytes_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
    return bytes_.get();
  }
  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Makes the text of one file as it is shown in `out`.
using FileRenderer = std::function<void(const FileView& file, RenderedText& out)>;

// A query run and ranked as search() does it, before any line to show is
// read: the totals, and the files shown. Reading a file's lines one at a
// time keeps an answer of any size out of memory. Holds its shards open,
// and the search's threads until they end: a thread the machine held back
// may still be finishing a file that another thread searched again in its
// stead. file() and text() may run on several threads at once.
class RankedSearch {
 public:
  std::int64_t match_count = 0;
  std::int64_t file_count = 0;
  std::int64_t files_considered = 0;

  // Files shown (within the display limits).
  std::size_t size() const;
  // What the views of file() point into, reused from call to call on one
  // thread: a buffer for contents, and the lines and fragments of the file
  // given last.
  struct Scratch {
    std::string content;
    std::vector<LineView> lines;
    std::vector<Fragment> fragments;
  };

  // The i-th file shown (i < size()), as search() gives it; reads its content.
  FileMatch file(std::size_t i) const;
  // The same as a view into the search and `scratch`, valid until the next
  // call with `scratch`.
  FileView file(std::size_t i, Scratch& scratch) const;
  // The i-th file shown as rank_search's `render` gave it while the search
  // read the file; empty when it was not rendered then (show file(i) instead).
  std::string_view text(std::size_t i) const;

  struct State;

 private:
  friend RankedSearch rank_search(const QueryNode&, const ShardSet&, const SearchOptions&,
                                  const FileRenderer&);
  std::shared_ptr<const State> state_;
};

// With `render`, when every matching file is shown whole (no display limit,
// no context lines), each file is rendered on the searching threads while
// its content is at hand, within a budget of bytes for the whole search;
// the files over it are left for file(). `render` must be safe to run on
// several threads at once.
RankedSearch rank_search(const QueryNode& query, const ShardSet& shards, const SearchOptions& options,
                         const FileRenderer& render = {});

// The repositories holding at least one file that matches the query (a query
// of repository filters alone lists even an empty repository), by name.
std::vector<RepoEntry> list_repos(const QueryNode& query, const ShardSet& shards);

}  // namespace trevik::zoekt
