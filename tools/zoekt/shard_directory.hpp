// The shard folder a web server serves. A call of current() lists the
// folder again when it may have changed since the last listing: a shard seen
// for the first time is opened, one whose file was replaced (another inode,
// size or modification time) is reopened, one that is gone is dropped.
// Searches running on an older set keep their shards open until they finish.
// Whether the folder changed is told by the kernel (inotify: a shard file
// made, removed, renamed, written or truncated in the folder, or the folder
// itself removed, renamed or replaced at its path); where it cannot be
// watched, every call lists it. A repository is served as its head and the parts
// that head lists (shard.hpp); a part no head lists is not served.
#pragma once

#include <sys/types.h>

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
  explicit ShardDirectory(std::filesystem::path dir);
  ~ShardDirectory();
  ShardDirectory(const ShardDirectory&) = delete;
  ShardDirectory& operator=(const ShardDirectory&) = delete;

  // The shards in the folder now, by file name. A missing folder holds no
  // shards; a folder that cannot be listed throws ShardError. A file that is
  // no readable shard is reported once on stderr and left out.
  ShardSet current();

 private:
  struct Loaded {
    FileIdentity identity;
    std::shared_ptr<Shard> shard;  // null when the file could not be read
  };

  // Lists the folder and opens what changed; the set it serves now.
  ShardSet list() REQUIRES(mutex_);
  // Whether the folder may have changed since the last listing; watches it
  // (again) when it is not watched, or another folder stands at its path.
  bool changed() REQUIRES(mutex_);
  void unwatch() REQUIRES(mutex_);

  common::Mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::string, Loaded> loaded_ GUARDED_BY(mutex_);
  int inotify_ = -1;                  // none when the kernel gives no watch
  int watch_ GUARDED_BY(mutex_) = -1;  // on the folder, none while it is not watched
  dev_t watched_device_ GUARDED_BY(mutex_) = 0;
  ino_t watched_inode_ GUARDED_BY(mutex_) = 0;
  bool listed_ GUARDED_BY(mutex_) = false;  // served_ is the last listing's, unchanged since
  ShardSet served_ GUARDED_BY(mutex_);
};

}  // namespace trevik::zoekt
