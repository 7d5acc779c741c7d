#include "zoekt/shard_directory.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/text.hpp"

namespace trevik::zoekt {

ShardSet ShardDirectory::current() {
  common::MutexLock lock(mutex_);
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
