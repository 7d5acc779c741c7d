#include "semantic/fusion.hpp"

#include <algorithm>
#include <map>

#include "common/text.hpp"

namespace trevik::semantic {
namespace detail {

std::optional<ChunkKey> containing_chunk_key(const std::vector<VectorRow>& vector_rows, std::string_view file_path,
                                             std::int64_t line) {
  for (const VectorRow& row : vector_rows) {
    if (row.file_path == file_path && row.start_line <= line && line <= row.end_line) {
      return ChunkKey{row.file_path, row.start_line, row.end_line};
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// The fields of a row that a hit takes.
struct HitRow {
  std::string file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::optional<std::string> symbol_name;
  std::string content;
};

struct Entry {
  double score = 0.0;
  std::vector<std::string> sources;
  std::optional<HitRow> row;
};

class Entries {
 public:
  explicit Entries(int k) : k_(k) {}

  void credit(const detail::ChunkKey& key, std::size_t rank, const char* source, std::optional<HitRow> row) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.emplace_back();
    Entry& entry = entries_[it->second];
    entry.score += 1.0 / static_cast<double>(k_ + static_cast<std::int64_t>(rank));
    if (std::find(entry.sources.begin(), entry.sources.end(), source) == entry.sources.end()) {
      entry.sources.emplace_back(source);
    }
    if (!entry.row) entry.row = std::move(row);
  }

  std::vector<Entry>& all() { return entries_; }

 private:
  int k_;
  std::map<detail::ChunkKey, std::size_t> index_;
  std::vector<Entry> entries_;  // in order of first credit
};

}  // namespace

std::vector<FusedHit> reciprocal_rank_fusion(std::string_view repo, const std::vector<VectorRow>& vector_rows,
                                             const std::vector<search::ZoektHit>& zoekt_hits,
                                             const std::vector<quessa::SymbolHit>& symbol_hits, int k) {
  Entries entries(k);
  std::size_t rank = 0;
  for (const VectorRow& row : vector_rows) {
    entries.credit({row.file_path, row.start_line, row.end_line}, ++rank, "vector",
                   HitRow{row.file_path, row.start_line, row.end_line, row.symbol_name, row.content});
  }
  // A text or symbol hit inside a vector chunk credits that chunk; any other
  // hit stands as a row of its own.
  auto credit_hit = [&](std::size_t hit_rank, const char* source, HitRow row) {
    if (auto key = detail::containing_chunk_key(vector_rows, row.file_path, row.start_line)) {
      entries.credit(*key, hit_rank, source, std::nullopt);
    } else {
      entries.credit({row.file_path, row.start_line, row.end_line}, hit_rank, source, std::move(row));
    }
  };
  rank = 0;
  for (const search::ZoektHit& hit : zoekt_hits) {
    credit_hit(++rank, "zoekt", {hit.path, hit.line_number, hit.line_number, std::nullopt, hit.line_text});
  }
  rank = 0;
  for (const quessa::SymbolHit& hit : symbol_hits) {
    credit_hit(++rank, "symbol", {hit.file_path, hit.start_line, hit.end_line, hit.dotted_path, ""});
  }

  std::vector<FusedHit> hits;
  hits.reserve(entries.all().size());
  for (Entry& entry : entries.all()) {
    HitRow& row = *entry.row;  // every entry is created with its row
    hits.push_back(FusedHit{
        .repo = std::string(repo),
        .file_path = std::move(row.file_path),
        .start_line = row.start_line,
        .end_line = row.end_line,
        .symbol_name = std::move(row.symbol_name),
        .content = common::slice_code_points(row.content, 0, static_cast<long long>(CONTENT_TRUNCATE)),
        .score = entry.score,
        .sources = std::move(entry.sources),
    });
  }
  std::stable_sort(hits.begin(), hits.end(), [](const FusedHit& a, const FusedHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace trevik::semantic
