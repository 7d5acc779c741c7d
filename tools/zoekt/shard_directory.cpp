#include "zoekt/shard_directory.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/text.hpp"

namespace trevik::zoekt {

ShardSet ShardDirectory::current() {
  std::lock_guard lock(mutex_);
  std::map<std::string, Identity> present;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) {
      throw ShardError("cannot list " + dir_.string() + ": " + std::strerror(errno));
    }
  } else {
    while (dirent* item = ::readdir(dir)) {
      std::string name = item->d_name;
      if (!common::ends_with(name, ".zoekt")) continue;
      struct stat info {};
      if (::stat((dir_ / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      present[name] = {
          info.st_dev, info.st_ino, info.st_size,
          static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
    }
    ::closedir(dir);
  }
  std::erase_if(loaded_, [&](const auto& item) { return !present.contains(item.first); });
  ShardSet out;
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
      found = loaded_.insert_or_assign(name, std::move(loaded)).first;
    }
    if (found->second.shard) out.push_back(found->second.shard);
  }
  return out;
}

}  // namespace trevik::zoekt
