#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "common/digest.hpp"
#include "orvello/build.hpp"
#include "orvello/capture.hpp"
#include "syntax/parser_pool.hpp"
#include "support/scoped_env.hpp"
#include "stderr_capture.hpp"
#include "support/temp_repo.hpp"
#include "semantic_double.hpp"
#include "tamberlo/semantic_stage.hpp"

namespace trevik::tamberlo::detail {
namespace {

namespace fs = std::filesystem;
using interfaces::SemanticExtraMissingError;
using interfaces::SemanticIndexReport;
using test_support::ScopedSemanticIndex;
using test_support::SemanticDouble;

std::string skip_line() { return std::string(SEMANTIC_SKIP_LINE) + "\n"; }
std::string failed_line(const std::string& message) {
  return std::string(SEMANTIC_FAILED_PREFIX) + message + "\n";
}

using testing::stderr_of;

TEST(SemanticPrepare, MissingIndexOrFailingPrepareReportsOneLineAndGivesNoWork) {
  std::unique_ptr<interfaces::SemanticWork> work;
  EXPECT_EQ(stderr_of([&] { work = prepare_semantic_stage("/nowhere", "s", std::nullopt, {}, nullptr); }),
            skip_line());
  EXPECT_EQ(work, nullptr);
  EXPECT_TRUE(semantic_extra_missing());

  SemanticDouble index;
  ScopedSemanticIndex registered(&index);
  EXPECT_FALSE(semantic_extra_missing());
  for (const auto& [error, message] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[] { throw SemanticExtraMissingError("install the vector store"); }, "install the vector store"},
           {[] { throw common::OSError("disk gone"); }, "disk gone"}}) {
    index.prepare_error = error;
    EXPECT_EQ(
        stderr_of([&] { work = prepare_semantic_stage("/r", "s", fs::path("/root"), {"gen"}, nullptr); }),
        failed_line(message));
    EXPECT_EQ(work, nullptr);
  }
  EXPECT_EQ(index.last_options.root, fs::path("/root"));
  EXPECT_EQ(index.last_options.include_prefixes, std::vector<std::string>{"gen"});
  EXPECT_EQ(index.finish_calls, 0);
}

class SemanticCollectTest : public ::testing::Test {
 protected:
  SemanticCollectTest() {
    repo_.commit_files({{"a.py", "def alpha():\n    return 1\n"},
                        {"b.py", "def beta():\n    return \xff\n"},
                        {"c.py", "def gamma():\n    pass\n"},
                        {"main.go", "package main\n\nfunc delta() {}\n"}});
  }

  // One real syntax build of the repository handing `parse_for` to the
  // collector, which it waits for.
  orvello::SyntaxBuildReport build(SemanticCollector& collector, const std::set<std::string>& parse_for,
                                   common::Database* previous, const fs::path& db) {
    const fs::path capture = scratch_ / db.stem();
    fs::create_directories(capture);
    manifest_ = orvello::capture_sources(repo_.root(), capture);
    const auto report = orvello::build_orvello(
        db, manifest_,
        {.pool = pool_, .previous = previous, .parse_for = parse_for, .on_parsed = std::ref(collector)});
    collector.wait();
    return report;
  }

  test_support::GitRepo repo_;
  test_support::TempDir scratch_{"trevik-semantic-"};
  syntax::ParserPool pool_;
  orvello::SourceManifest manifest_;
  SemanticDouble index_;
  ScopedSemanticIndex registered_{&index_};
};

TEST_F(SemanticCollectTest, EachWantedFileReachesTheChunkerOnceWithATreeOfItsOwnBytes) {
  interfaces::PreparedChunks chunks;
  SemanticCollector collector(pool_, chunks);
  build(collector, {"a.py", "b.py"}, nullptr, scratch_ / "first.db");
  EXPECT_EQ(collector.error(), nullptr);

  ASSERT_EQ(index_.chunk_calls.size(), 2u);
  std::map<std::string, test_support::ChunkCall> calls = index_.chunk_calls_by_path();
  ASSERT_EQ(calls.count("a.py") + calls.count("b.py"), 2u);
  EXPECT_EQ(calls["a.py"].text, "def alpha():\n    return 1\n");
  EXPECT_EQ(calls["a.py"].first_name, "alpha");
  EXPECT_EQ(calls["a.py"].tree_end_byte, calls["a.py"].text.size());
  EXPECT_EQ(calls["a.py"].language, "python");
  // Invalid UTF-8 reaches the chunker as U+FFFD; the tree is of the captured bytes.
  EXPECT_EQ(calls["b.py"].text, "def beta():\n    return \xEF\xBF\xBD\n");
  EXPECT_EQ(calls["b.py"].first_name, "beta");
  EXPECT_TRUE(calls["b.py"].had_tree);
  for (const auto& file : manifest_.files) {
    if (calls.count(file.file_path)) {
      EXPECT_EQ(calls[file.file_path].file_hash, file.file_hash.value_or(""));
    }
  }
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks.at("a.py")->file_hashes().front(), calls["a.py"].file_hash);
}

TEST_F(SemanticCollectTest, WantedFilesWhoseRowsAreReusedAreChunkedFromSourceAfterTheBuild) {
  interfaces::PreparedChunks first_chunks;
  SemanticCollector first(pool_, first_chunks);
  build(first, {"a.py", "b.py"}, nullptr, scratch_ / "first.db");
  auto previous = common::Database::open_read_only(scratch_ / "first.db");
  index_.chunk_calls.clear();

  // The second build reuses every row and hands nothing over; the inputs it
  // was to hand over are then queued, each once, and main.go, queued before
  // the build, is not queued again.
  const interfaces::SemanticWork work({{"a.py", repo_.root() / "a.py", "h-a", "python"},
                                       {"b.py", repo_.root() / "b.py", "h-b", "python"},
                                       {"main.go", repo_.root() / "main.go", "h-go", "go"}});
  interfaces::PreparedChunks chunks;
  SemanticCollector collector(pool_, chunks);
  collector.chunk_from_source(work, {"a.py", "b.py"});
  const auto report = build(collector, {"a.py", "b.py"}, &previous, scratch_ / "second.db");
  EXPECT_EQ(report.reused_files, 4);
  {
    std::lock_guard lock(index_.chunk_mutex);  // main.go may be in hand
    for (const test_support::ChunkCall& call : index_.chunk_calls) EXPECT_EQ(call.rel_path, "main.go");
  }
  collector.chunk_from_source(work);
  collector.chunk_from_source(work);
  collector.wait();
  EXPECT_EQ(collector.error(), nullptr);
  ASSERT_EQ(index_.chunk_calls.size(), 3u);
  const std::map<std::string, test_support::ChunkCall> calls = index_.chunk_calls_by_path();
  for (const std::string path : {"a.py", "b.py", "main.go"}) {
    ASSERT_TRUE(calls.contains(path)) << path;
    EXPECT_FALSE(calls.at(path).had_tree) << path;
    EXPECT_EQ(calls.at(path).file_hash, common::sha256_hex(test_support::read_file(repo_.root() / path)))
        << path;
  }
  EXPECT_EQ(chunks.size(), 3u);
}

TEST_F(SemanticCollectTest, FirstChunkingErrorIsKeptAndLaterFilesAreNotChunked) {
  index_.chunk_error_at = 0;
  interfaces::PreparedChunks chunks;
  SemanticCollector collector(pool_, chunks);
  orvello::SyntaxBuildReport report;
  EXPECT_EQ(stderr_of([&] {
              report = build(collector, {"a.py", "b.py", "c.py"}, nullptr, scratch_ / "s.db");
            }),
            "");
  ASSERT_FALSE(index_.chunk_calls.empty());
  ASSERT_NE(collector.error(), nullptr);
  EXPECT_EQ(common::message_of(collector.error()), "chunker broke on " + index_.chunk_calls[0].rel_path);
  // The syntax baseline is whole: every file extracted (b.py's invalid byte fails only its own extraction).
  EXPECT_EQ(report.counts.parsed, 3);
  EXPECT_EQ(report.counts.failed, 1);

  // Once an error is kept, nothing more is chunked.
  const std::size_t calls = index_.chunk_calls.size();
  build(collector, {"a.py", "b.py", "c.py"}, nullptr, scratch_ / "t.db");
  collector.chunk_from_source(interfaces::SemanticWork({{"main.go", repo_.root() / "main.go", "h", "go"}}),
                              {});
  collector.wait();
  EXPECT_EQ(index_.chunk_calls.size(), calls);
}

TEST_F(SemanticCollectTest, InputsNotHandedOverAreChunkedFromTheirBytes) {
  const std::string go = "package main\n\nfunc delta() {}\n";
  const interfaces::SemanticWork work({{"a.py", repo_.root() / "a.py", "h-a", "python"},
                                       {"main.go", repo_.root() / "main.go", "stale", "go"},
                                       {"gone.go", repo_.root() / "gone.go", "h-gone", "go"}});
  interfaces::PreparedChunks chunks;
  SemanticCollector collector(pool_, chunks);
  collector.chunk_from_source(work, {"a.py"});
  build(collector, {"a.py"}, nullptr, scratch_ / "s.db");
  EXPECT_EQ(collector.error(), nullptr);

  std::map<std::string, test_support::ChunkCall> calls = index_.chunk_calls_by_path();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls.at("a.py").had_tree);
  // The hash stamped is that of the bytes read, not the one prepared; a file
  // that cannot be read is left for the finish half.
  EXPECT_FALSE(calls.at("main.go").had_tree);
  EXPECT_EQ(calls.at("main.go").text, go);
  EXPECT_EQ(calls.at("main.go").file_hash, common::sha256_hex(go));
  EXPECT_EQ(calls.at("main.go").language, "go");
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks.contains("gone.go"));
}

TEST_F(SemanticCollectTest, QueuedInputsAreChunkedInTheWorksOrderOnceTheSinkFindsThemDueOrTheQueueIsWaitedFor) {
  // A sink that finds due only the files it was told to, and hears of the
  // files no chunks will come for.
  struct Sink : interfaces::ChunkSink {
    void take(const std::string& path, const std::shared_ptr<const interfaces::FileChunks>&) override {
      std::lock_guard lock(mutex);
      taken.push_back(path);
    }
    bool due(const std::string& path) const override {
      std::lock_guard lock(mutex);
      return allowed.contains(path);
    }
    void none(const std::string& path) override {
      std::lock_guard lock(mutex);
      nothing.push_back(path);
    }
    mutable std::mutex mutex;
    std::set<std::string> allowed;
    std::vector<std::string> taken, nothing;
  };
  auto sink = std::make_shared<Sink>();
  sink->allowed = {"a.py"};
  index_.sink = sink;
  interfaces::SemanticWork work({{"a.py", repo_.root() / "a.py", "h-a", "python"},
                                 {"gone.go", repo_.root() / "gone.go", "h-gone", "go"},
                                 {"main.go", repo_.root() / "main.go", "h-go", "go"}});
  interfaces::PreparedChunks chunks;
  SemanticCollector collector(pool_, chunks);
  collector.stream_to(work);
  // The collector's threads record their calls as they chunk: read under
  // the double's lock until they are joined.
  auto calls_made = [&] {
    std::lock_guard lock(index_.chunk_mutex);
    return index_.chunk_calls.size();
  };
  // gone.go, first of the queue, is not due: nothing is chunked.
  collector.chunk_from_source(work, {"a.py"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls_made(), 0u);
  // a.py, queued after them, comes first among the work's inputs.
  collector.chunk_from_source(work);
  for (int wait = 0; wait < 1000 && calls_made() == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(index_.chunk_mutex);
    ASSERT_EQ(index_.chunk_calls.size(), 1u);
    EXPECT_EQ(index_.chunk_calls[0].rel_path, "a.py");
  }
  // Waiting for the queue makes every file due.
  collector.wait();
  EXPECT_EQ(collector.error(), nullptr);
  ASSERT_EQ(index_.chunk_calls.size(), 2u);
  EXPECT_EQ(index_.chunk_calls[1].rel_path, "main.go");
  EXPECT_EQ(sink->taken, (std::vector<std::string>{"a.py", "main.go"}));
  // The file that cannot be read is one the sink hears no chunks will come for.
  EXPECT_EQ(sink->nothing, std::vector<std::string>{"gone.go"});
  EXPECT_EQ(chunks.size(), 2u);
}

TEST(SemanticFinish, ReportsStaleChunksThenFinishesOrReportsTheFailure) {
  SemanticDouble index;
  ScopedSemanticIndex registered(&index);
  interfaces::SemanticWork work({{"a.py", "/s/a.py", "h1", "python"},
                                 {"b.py", "/s/b.py", "h2", "python"},
                                 {"c.py", "/s/c.py", "h3", "python"}});
  auto stale = std::make_shared<test_support::DoubleChunks>();
  stale->hashes = {"h2", "old"};
  auto fresh = std::make_shared<test_support::DoubleChunks>();
  fresh->hashes = {"h1"};
  const interfaces::PreparedChunks prepared = {
      {"a.py", fresh}, {"b.py", stale}, {"c.py", std::make_shared<test_support::DoubleChunks>()}};
  syntax::ParserPool pool;
  const std::string debug =
      "debug: semantic: discarding prepared chunks for b.py — file hash changed between syntax capture and "
      "semantic finish; re-chunking from source\n";

  bool ok = false;
  EXPECT_EQ(stderr_of([&] { ok = finish_semantic_stage(work, prepared, pool); }),
            debug + "semantic: 3 chunks from 2 files\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(index.finished_with.at("b.py"), (std::vector<std::string>{"h2", "old"}));

  index.finish_error = [] { throw SemanticExtraMissingError("install it"); };
  EXPECT_EQ(stderr_of([&] { ok = finish_semantic_stage(work, prepared, pool); }),
            debug + "semantic indexing skipped — install it\n");
  EXPECT_FALSE(ok);
  index.finish_error = [] { throw common::Error("table write failed"); };
  EXPECT_EQ(stderr_of([&] { ok = finish_semantic_stage(work, prepared, pool); }),
            debug + failed_line("table write failed"));
  EXPECT_FALSE(ok);
}

TEST(SemanticStandalone, RunsBothHalvesWithoutSharedChunksAndStopsAfterAFailedPrepare) {
  SemanticDouble index;
  ScopedSemanticIndex registered(&index);
  index.inputs = {{"a.py", "/r/a.py", "h", "python"}};
  bool ok = false;
  stderr_of([&] { ok = run_semantic_stage("/r", "s", std::nullopt); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(index.finish_calls, 1);
  EXPECT_TRUE(index.finished_with.empty());
  EXPECT_EQ(index.last_options.manifest, nullptr);
  index.prepare_error = [] { throw common::Error("no store"); };
  EXPECT_EQ(stderr_of([&] { ok = run_semantic_stage("/r", "s", std::nullopt); }), failed_line("no store"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(index.finish_calls, 1);
}

TEST(SemanticReport, PrintsItsLinesInOrder) {
  const struct {
    const char* label;
    SemanticIndexReport report;
    std::string lines;
  } cases[] = {
      {"summary only",
       {.rows = 12, .files = 4, .truncated = 0, .prefix_warning = ""},
       "semantic: 12 chunks from 4 files\n"},
      {"uncounted truncation",
       {.rows = 0, .files = 0},
       "semantic: 0 chunks from 0 files\nsemantic: could not measure truncation\n"},
      {"everything",
       {.rows = 7,
        .files = 3,
        .skipped = {{"gen/big.py", "too-large:2000000"}, {"x.ts", "banner:@generated"}},
        .truncated = 2,
        .token_stats = interfaces::TokenStats{10, 30, 40},
        .prefix_warning = "query prefix missing"},
       "semantic: 7 chunks from 3 files\n"
       "semantic: skipped gen/big.py (too-large:2000000)\n"
       "semantic: skipped x.ts (banner:@generated)\n"
       "semantic: chunk tokens p50=10 p90=30 max=40\n"
       "warning: query prefix missing\n"
       "warning: 2 chunks exceeded the model's token limit and were truncated\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stderr_of([&] { print_semantic_report(c.report); }), c.lines) << c.label;
}

TEST(SemanticInstaller, AsksUvForTheExtraAndAnswersOnlyExitZero) {
  test_support::TempDir bin("trevik-uv-");
  test_support::ScopedEnv path("PATH", bin.path().c_str());
  EXPECT_FALSE(install_semantic_extra());  // no uv: nothing started

  const fs::path args = bin / "args";
  const auto fake_uv = [&](const std::string& body) {
    test_support::write_file(bin / "uv",
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n" + body);
    ::chmod((bin / "uv").c_str(), 0755);
  };
  fake_uv("exit 0\n");
  EXPECT_TRUE(install_semantic_extra());
  EXPECT_EQ(
      test_support::read_file(args),
      "pip\ninstall\n--python\n" + fs::read_symlink("/proc/self/exe").string() + "\ntrevik-mcp[semantic]\n");
  fake_uv("echo failing; exit 2\n");
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(install_semantic_extra()); }), "");
  fake_uv("sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(install_semantic_extra(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace trevik::tamberlo::detail
