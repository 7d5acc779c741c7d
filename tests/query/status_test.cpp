// Index status against a working copy, freshness of answers without
// metadata, and one service used from two threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "query/query.hpp"
#include "query/scenario.hpp"
#include "query/service_fixture.hpp"
#include "support/temp_repo.hpp"

namespace trevik::query {
namespace {

using namespace ::testing;
using namespace fixture;
using models::Freshness;

class StatusTest : public ServiceTest {};

// A small syntax-only snapshot: the status needs only the metadata.
SnapshotContents small() {
  SnapshotContents spec;
  spec.files = {{.file_path = "a.py"}};
  return spec;
}

// Publishes snapshots that differ in the commit or time of their metadata, then asks for the
// status with a path to the repository, a path that is no repository, or none.
TEST_F(StatusTest, ComparesThePublishedCommitWithHead) {
  test_support::GitRepo repo;
  const std::string head = repo.commit_files({{"a.py", "x = 1\n"}}, "first");
  shared_home().publish("status-fresh", small(), {.commit_sha = head});
  // Commits are compared as text: the same hash in capitals, or its first 12 characters, counts as
  // another commit.
  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  shared_home().publish("status-upper", small(), {.commit_sha = upper});
  shared_home().publish("status-abbrev", small(), {.commit_sha = head.substr(0, 12)});
  shared_home().publish("status-undated", small(), {.commit_sha = head, .published_at = "not a time"});
  shared_home().publish("status-bare", small(), {.write_metadata = false});
  test_support::TempDir not_a_repo;
  const std::string path = repo.root().string();

  struct Case {
    std::string slug;
    std::optional<std::string> repo_path;
    bool stale;
    Freshness freshness;
  };
  // The two cases without a path have the same commit, so the publication time decides: a readable
  // one gives FRESH, "not a time" gives UNKNOWN. A path that is no repository gives UNKNOWN too,
  // even with a readable time.
  const Case cases[] = {
      {"status-fresh", path, false, Freshness::FRESH},
      {"status-fresh", std::nullopt, false, Freshness::FRESH},
      {"status-fresh", not_a_repo.path().string(), false, Freshness::UNKNOWN},
      {"status-upper", path, true, Freshness::STALE},
      {"status-abbrev", path, true, Freshness::STALE},
      // Equal commits are fresh even without a publication time.
      {"status-undated", path, false, Freshness::FRESH},
      {"status-undated", std::nullopt, false, Freshness::UNKNOWN},
      // No metadata: no commit to compare, git is not asked.
      {"status-bare", path, false, Freshness::UNKNOWN},
      {"status-never", path, false, Freshness::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.repo_path.value_or("-"));
    const IndexStatus status = service_->get_index_status(c.slug, c.repo_path);
    // Lacking metadata does not make a snapshot unindexed: status-bare counts as indexed, and only
    // the slug that was never published does not.
    EXPECT_EQ(status.indexed, c.slug != "status-never");
    EXPECT_EQ(status.freshness.stale, c.stale);
    EXPECT_EQ(status.freshness.freshness, c.freshness);
  }

  // A new commit makes the same snapshot stale; the record keeps the
  // published commit and generation.
  const std::string next = repo.commit_files({{"b.py", "y = 2\n"}}, "second");
  // The same service has already answered for this slug and path, so a remembered head would show
  // up here as FRESH.
  const IndexStatus stale = service_->get_index_status("status-fresh", path);
  EXPECT_TRUE(stale.freshness.stale);
  EXPECT_EQ(stale.freshness.freshness, Freshness::STALE);
  EXPECT_EQ(stale.freshness.commit, head);
  EXPECT_EQ(stale.freshness.generation, "gen-1");
  // Guards the checks above: they mean something only if the second commit moved the head.
  EXPECT_NE(next, head);
}

TEST_F(StatusTest, AnswersWithoutMetadataAreUnknown) {
  std::filesystem::path db = shared_home().publish("status-nometa", main_scenario());
  auto metadata = db;
  // Only the last extension is replaced, so the name becomes the one publish gave the metadata
  // file beside the database.
  metadata.replace_extension(".metadata.json");
  // remove returns false when there was no such file, so this also proves that the name was right.
  ASSERT_TRUE(std::filesystem::remove(metadata));

  const auto refs = service_->find_references("status-nometa", "helper");
  // Only the freshness suffers: the four locations of helper are still found.
  EXPECT_EQ(refs.locations.size(), 4u);
  EXPECT_EQ(refs.freshness.freshness, Freshness::UNKNOWN);
  EXPECT_EQ(refs.freshness.commit, std::nullopt);
  EXPECT_EQ(service_->get_document_symbols("status-nometa", "src/plain.py").freshness.freshness,
            Freshness::UNKNOWN);
}

TEST_F(StatusTest, TwoThreadsQueryOneSnapshot) {
  // Another test may have published this slug first, so its users must agree on the main scenario.
  shared_home().ensure("nav", main_scenario());
  // The answers one thread gets alone, without their freshness.
  const auto definition = service_->resolve_definition("nav", "Widget").locations;
  const auto references = service_->find_references("nav", "helper").locations;
  const auto outline = *service_->get_document_symbols("nav", "src/app.py").entries;
  const auto syntax_outline = *service_->get_document_symbols("nav", "src/plain.py").entries;
  const auto calls = service_->call_hierarchy("nav", GREET).outgoing;
  const auto subtypes = service_->type_hierarchy("nav", BASE).subtypes;

  // Both threads count here instead of asserting, and the totals are checked after the joins.
  std::atomic<int> mismatches{0};
  std::atomic<int> errors{0};
  auto worker = [&] {
    for (int i = 0; i < 40; ++i) {
      // An exception that left the thread function would end the whole process, so it is counted
      // instead.
      try {
        if (service_->resolve_definition("nav", "Widget").locations != definition) ++mismatches;
        if (service_->find_references("nav", "helper").locations != references) ++mismatches;
        if (*service_->get_document_symbols("nav", "src/app.py").entries != outline) ++mismatches;
        if (*service_->get_document_symbols("nav", "src/plain.py").entries != syntax_outline) {
          ++mismatches;
        }
        if (service_->call_hierarchy("nav", GREET).outgoing != calls) ++mismatches;
        if (service_->type_hierarchy("nav", BASE).subtypes != subtypes) ++mismatches;
        // A miss has to throw in the threads too. Getting an answer counts as a mismatch; a
        // different exception passes this handler and is counted as an error by the outer one.
        try {
          service_->resolve_definition("nav", "nothing-here");
          ++mismatches;
        } catch (const symbols::SymbolNotFoundError&) {
        }
      } catch (const std::exception&) {
        ++errors;
      }
    }
  };
  std::thread first(worker);
  std::thread second(worker);
  first.join();
  second.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace trevik::query
