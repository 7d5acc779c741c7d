// Freshness records, the working copy's HEAD, display names and kinds, and
// the capability error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "query/freshness.hpp"
#include "query/occurrences.hpp"
#include "query/query.hpp"
#include "support/temp_repo.hpp"

namespace trevik::query {
namespace {

using models::Freshness;

// The generation is set by default, so a case that expects none shows that it was dropped and not
// merely absent from the input.
fennick::IndexMetadata metadata(std::optional<std::string> commit_sha,
                                std::optional<std::string> published_at,
                                std::optional<std::string> generation = "gen-7") {
  return fennick::IndexMetadata{.project = "local",
                                .repo = "r",
                                .branch = "main",
                                .commit_sha = std::move(commit_sha),
                                .published_at = std::move(published_at),
                                .generation = std::move(generation),
                                .source_hash = std::nullopt};
}

// The commit decides first: when it is missing or empty, the time and the generation are dropped
// too, even if the metadata holds them. With a commit, a missing or unparsable time costs only the
// time and the FRESH state; commit and generation stay.
TEST(FreshnessSnapshotTest, FollowsTheMetadata) {
  struct Case {
    const char* name;
    std::optional<fennick::IndexMetadata> meta;
    std::optional<std::string> commit;
    // Only the presence of a time is compared here; the parsed value and its offset are checked in
    // PublicationTimeKeepsItsOffset.
    bool has_time;
    Freshness freshness;
    std::optional<std::string> generation;
  };
  const Case cases[] = {
      {"no metadata", std::nullopt, std::nullopt, false, Freshness::UNKNOWN, std::nullopt},
      {"no commit", metadata(std::nullopt, "2026-12-14T05:06:07+00:00"), std::nullopt, false,
       Freshness::UNKNOWN, std::nullopt},
      {"empty commit drops the generation", metadata("", "2026-12-14T05:06:07+00:00"), std::nullopt, false,
       Freshness::UNKNOWN, std::nullopt},
      {"no time", metadata("abc", std::nullopt), "abc", false, Freshness::UNKNOWN, "gen-7"},
      {"empty time", metadata("abc", ""), "abc", false, Freshness::UNKNOWN, "gen-7"},
      {"unparsable time", metadata("abc", "yesterday"), "abc", false, Freshness::UNKNOWN, "gen-7"},
      {"parsable time", metadata("abc", "2026-12-14T05:06:07+00:00"), "abc", true, Freshness::FRESH, "gen-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that checked_at can be held between two readings of the clock,
    // since its exact value cannot be predicted.
    const auto before = common::now_utc();
    const FreshnessSnapshot f = detail::freshness_snapshot(c.meta);
    EXPECT_EQ(f.commit, c.commit);
    EXPECT_EQ(f.generated_at.has_value(), c.has_time);
    // Holds for each row, including those with UNKNOWN freshness: not knowing the age is not
    // reported as stale.
    EXPECT_FALSE(f.stale);
    EXPECT_EQ(f.freshness, c.freshness);
    EXPECT_EQ(f.generation, c.generation);
    EXPECT_GE(f.checked_at, before);
    EXPECT_LE(f.checked_at, common::now_utc());
  }
}

// "Z" and "+00:00" must give equal times, both with offset 0.
TEST(FreshnessSnapshotTest, PublicationTimeKeepsItsOffset) {
  const auto zulu = detail::freshness_snapshot(metadata("abc", "2026-12-14T05:06:07Z"));
  const auto plus = detail::freshness_snapshot(metadata("abc", "2026-12-14T05:06:07+00:00"));
  ASSERT_TRUE(zulu.generated_at && plus.generated_at);
  EXPECT_EQ(*zulu.generated_at, *plus.generated_at);
  EXPECT_EQ(zulu.generated_at->offset_seconds, 0);

  // 07:06:07.25 at +02:00 is 05:06:07.25 in UTC. The offset is kept as 2 * 3600 = 7200 seconds,
  // and the UTC time is 250 ms after the one in plus, so the fraction has to survive parsing.
  const auto east = detail::freshness_snapshot(metadata("abc", "2026-12-14T07:06:07.25+02:00"));
  ASSERT_TRUE(east.generated_at);
  EXPECT_EQ(east.generated_at->offset_seconds, 7200);
  EXPECT_EQ(east.generated_at->utc(), plus.generated_at->utc() + std::chrono::milliseconds(250));

  // A time without an offset keeps it unset instead of taking 0, and still counts as a parsable
  // time, so the snapshot is FRESH.
  const auto naive = detail::freshness_snapshot(metadata("abc", "2026-12-14T05:06:07"));
  ASSERT_TRUE(naive.generated_at);
  EXPECT_EQ(naive.generated_at->offset_seconds, std::nullopt);
  EXPECT_EQ(naive.freshness, Freshness::FRESH);
}

// The comparison with the commit hash is exact, so a line break left at the end of the result
// would fail it. A plain directory, a missing path and a repository without commits all give
// nullopt and do not throw.
TEST(GitHeadTest, ReadsTheTrimmedHeadOrNothing) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files({{"a.txt", "a\n"}}, "first");
  EXPECT_EQ(detail::git_head(repo.root().string()), head);

  test_support::TempDir not_a_repo;
  EXPECT_EQ(detail::git_head(not_a_repo.path().string()), std::nullopt);
  EXPECT_EQ(detail::git_head((not_a_repo / "missing").string()), std::nullopt);

  test_support::GitRepo empty;  // no commit yet: HEAD does not resolve
  EXPECT_EQ(detail::git_head(empty.root().string()), std::nullopt);
}

// Name and kind fall back separately. For method_symbol with nothing stored, the last descriptor
// is greet(). and gives the name greet, while its suffix gives METHOD; the # that ends type_symbol
// gives TYPE in the same way.
TEST(DisplayAndKindTest, PrefersStoredValuesAndFallsBackToTheSymbol) {
  const std::string type_symbol = "scip-python python pkg 1.0 `mod`/Greeter#";
  const std::string method_symbol = "scip-python python pkg 1.0 `mod`/Greeter#greet().";
  struct Case {
    std::string symbol;
    std::optional<std::string> display;
    std::optional<std::int64_t> kind;
    std::optional<std::string> want_display;
    std::optional<std::string> want_kind;
  };
  // The first four rows cross a stored or missing name with a stored or missing kind. The last row
  // shows that a stored kind is labelled even when the symbol cannot be parsed, so only the name
  // is lost.
  const Case cases[] = {
      {type_symbol, "Shown", 7, "Shown", "Class"},
      {type_symbol, std::nullopt, 7, "Greeter", "Class"},
      {type_symbol, "Shown", std::nullopt, "Shown", "TYPE"},
      {type_symbol, std::nullopt, std::nullopt, "Greeter", "TYPE"},
      {method_symbol, std::nullopt, std::nullopt, "greet", "METHOD"},
      // A kind number without an enumerator counts as no label.
      {type_symbol, std::nullopt, 83, "Greeter", "TYPE"},
      // An empty stored name stays when a label exists, else the leaf wins.
      {type_symbol, "", 7, "", "Class"},
      {type_symbol, "", std::nullopt, "Greeter", "TYPE"},
      // Without a parse there is no fallback.
      {"local 4", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"local 4", "x", std::nullopt, "x", std::nullopt},
      {"not a symbol", std::nullopt, 7, std::nullopt, "Class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto [display, kind] = detail::display_and_kind(c.symbol, c.display, c.kind);
    EXPECT_EQ(display, c.want_display);
    EXPECT_EQ(kind, c.want_kind);
  }
}

// A service is always made over a connection cache.
static_assert(!std::is_default_constructible_v<QueryService>);
// A raw pointer or shared_ptr parameter would accept a literal nullptr, so this stops the build if
// a constructor lets one through. A pointer variable that is null at run time is outside what it
// checks.
static_assert(!std::is_constructible_v<QueryService, std::nullptr_t>);

// The freshness is left out of the first initializer and must read back as nullopt, not as a
// snapshot with UNKNOWN freshness.
TEST(CapabilityUnavailableErrorTest, CarriesItsFieldsAndMessageAsText) {
  const CapabilityUnavailableError bare({.capability = "findReferences",
                                         .message = "no data here",
                                         .reason = "why",
                                         .recovery = "trevik reindex r --scip"});
  EXPECT_STREQ(bare.what(), "no data here");
  EXPECT_EQ(bare.capability(), "findReferences");
  EXPECT_EQ(bare.reason(), "why");
  EXPECT_EQ(bare.recovery(), "trevik reindex r --scip");
  EXPECT_EQ(bare.freshness(), std::nullopt);
  EXPECT_EQ(bare.type_name(), "CapabilityUnavailableError");

  // Kept in a variable because checked_at comes from the clock: a second call for the comparison
  // could give a different time.
  const auto freshness = detail::freshness_snapshot(std::nullopt);
  const CapabilityUnavailableError with({.capability = "typeHierarchy",
                                         .message = "m",
                                         .reason = "r",
                                         .recovery = "c",
                                         .freshness = freshness});
  EXPECT_EQ(with.freshness(), freshness);
}

}  // namespace
}  // namespace trevik::query
