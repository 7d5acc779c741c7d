// The small files the system reads back: a launch record and a snapshot's
// metadata file, both holding the input.
#include <fstream>

#include "fennick/fennick.hpp"
#include "fuzz_support.hpp"
#include "interfaces/configuration.hpp"
#include "jobs/launch_record.hpp"

using namespace trevik;

namespace {

void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Successive inputs reuse the same two paths, so truncation keeps the tail of a longer earlier
  // input out of a shorter one. The stream closes on return, before the caller reads the file
  // back.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& root = fuzz::scratch_dir();
  std::string_view bytes = fuzz::text(data, size);
  write(configuration::index_launchfile("repo", root), bytes);
  (void)jobs::read_launch_record("repo", {root});
  std::filesystem::path snapshots = configuration::index_dir("repo", root);
  // Shares the stem "index-1" with the database name passed to read_metadata below; no database
  // file is created here.
  write(snapshots / "index-1.metadata.json", bytes);
  (void)fennick::read_metadata(root, configuration::PROJECT, "repo", configuration::BRANCH, "index-1.db");
  return 0;
}
