#include "zoekt/shard_directory.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "common/text.hpp"

namespace trevik::zoekt {

namespace {

// What is watched in the folder: its entries made, removed, renamed, written
// or changed in their attributes (a truncation), and the folder itself
// removed or renamed.
constexpr std::uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ShardDirectory::ShardDirectory(std::filesystem::path dir)
    : dir_(std::move(dir)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ShardDirectory::~ShardDirectory() {
  if (inotify_ >= 0) ::close(inotify_);
}

void ShardDirectory::unwatch() {
  if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
  watch_ = -1;
}

bool ShardDirectory::changed() {
  if (inotify_ < 0) return true;
  struct stat folder {};
  if (::stat(dir_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    unwatch();
    return true;
  }
  bool changed = !listed_;
  if (watch_ < 0 || folder.st_dev != watched_device_ || folder.st_ino != watched_inode_) {
    unwatch();
    watch_ = ::inotify_add_watch(inotify_, dir_.c_str(), WATCHED);
    watched_device_ = folder.st_dev;
    watched_inode_ = folder.st_ino;
    changed = true;  // the events read below are of the folder watched before, if any
  }
  // Events are read to the last: a shard file's (".zoekt"; temporary files
  // come and go while an index is written), the folder's own, or a lost
  // event tell a change.
  alignas(inotify_event) char buffer[16384];
  while (true) {
    const ssize_t size = ::read(inotify_, buffer, sizeof buffer);
    if (size <= 0) {
      if (size < 0 && errno == EINTR) continue;
      // Nothing left (EAGAIN); any other failure: the watch tells nothing more.
      if (size < 0 && errno != EAGAIN) {
        unwatch();
        changed = true;
      }
      break;
    }
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (event->wd == watch_) watch_ = -1;  // gone with the folder, or to be watched anew
        changed = true;
      } else if (event->mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event->len > 0 && common::ends_with(std::string_view(event->name), ".zoekt")) {
        changed = true;
      }
    }
  }
  if (watch_ < 0) changed = true;  // not watched: every call lists
  return changed;
}

ShardSet ShardDirectory::current() {
  common::MutexLock lock(mutex_);
  if (!changed()) return served_;
  listed_ = false;
  served_ = list();
  listed_ = true;
  return served_;
}

ShardSet ShardDirectory::list() {
  std::map<std::string, FileIdentity> present;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) {
      throw ShardError("cannot list " + dir_.string() + ": " + std::strerror(errno));
    }
  } else {
    while (dirent* item = ::readdir(dir)) {
      std::string name = item->d_name;
      if (!common::ends_with(name, ".zoekt")) continue;
      if (auto identity = file_identity(dir_ / name)) present[name] = *identity;
    }
    ::closedir(dir);
  }
  std::erase_if(loaded_, [&](const auto& item) { return !present.contains(item.first); });
  for (const auto& [name, identity] : present) {
    auto found = loaded_.find(name);
    if (found == loaded_.end() || !(found->second.identity == identity)) {
      Loaded loaded{identity, nullptr};
      try {
        loaded.shard = std::make_shared<Shard>(dir_ / name);
      } catch (const ShardError& error) {
        std::cerr << "zoekt-webserver: skipping " << (dir_ / name).string() << ": " << error.what()
                  << std::endl;
      }
      loaded_.insert_or_assign(name, std::move(loaded));
    }
  }
  ShardSet out;
  for (const auto& [name, loaded] : loaded_) {
    const std::shared_ptr<Shard>& head = loaded.shard;
    if (!head || head->bucket()) continue;
    out.push_back(head);
    const ShardLayout& layout = head->layout();
    // "<prefix>.NNNNN.zoekt": the parts are the head's name with their numbers.
    constexpr std::size_t NUMBER_AND_SUFFIX = std::string_view("00000.zoekt").size();
    if (layout.buckets <= 1 || name.size() < NUMBER_AND_SUFFIX) continue;
    const std::string prefix = name.substr(0, name.size() - NUMBER_AND_SUFFIX);
    for (std::size_t k = 0; k < layout.parts.size(); ++k) {
      if (layout.parts[k] == 0) continue;
      char number[8];
      std::snprintf(number, sizeof number, "%05d", layout.parts[k]);
      const auto part = loaded_.find(prefix + number + ".zoekt");
      // A part being replaced or gone is left out until the folder is whole again.
      if (part == loaded_.end() || !part->second.shard ||
          part->second.shard->bucket() != static_cast<int>(k) ||
          part->second.shard->meta().repo_name != head->meta().repo_name) {
        continue;
      }
      out.push_back(part->second.shard->as_part_of(head->meta()));
    }
  }
  return out;
}

}  // namespace trevik::zoekt
