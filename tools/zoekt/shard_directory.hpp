// The shard folder a web server serves. Every call of current() lists the
// folder again: a shard seen for the first time is opened, one whose file was
// replaced (another inode, size or modification time) is reopened, one that
// is gone is dropped. Searches running on an older set keep their shards
// open until they finish. A repository is served as its head and the parts
// that head lists (shard.hpp); a part no head lists is not served.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/thread_annotations.hpp"
#include "zoekt/search.hpp"
#include "zoekt/shard.hpp"

namespace trevik::zoekt {

class ShardDirectory {
 public:
  explicit ShardDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The shards in the folder now, by file name. A missing folder holds no
  // shards; a folder that cannot be listed throws ShardError. A file that is
  // no readable shard is reported once on stderr and left out.
  ShardSet current();

 private:
  struct Loaded {
    FileIdentity identity;
    std::shared_ptr<Shard> shard;  // null when the file could not be read
  };

  common::Mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::string, Loaded> loaded_ GUARDED_BY(mutex_);
};

}  // namespace trevik::zoekt
