// Bounded maps evicting the least recently used entry: LruMap, which is not
// synchronised (its owner keeps it on one thread or behind a lock of its
// own), and LockedLru, the process-wide build-on-miss cache whose calls may
// run on any thread.
#pragma once

#include "common/thread_annotations.hpp"

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trevik::common {

inline constexpr std::size_t CACHE_LIMIT = 64;

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity = CACHE_LIMIT) : capacity_(capacity) {}

  // Pointer to the value (refreshing the entry), or null.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return &it->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Insert or replace (the entry becomes most recent). Returns the entries
  // evicted to stay within capacity, oldest first, so the caller can close them.
  std::vector<std::pair<K, V>> put(const K& key, V value) {
    std::vector<std::pair<K, V>> evicted;
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return evicted;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      evicted.push_back(std::move(order_.front()));
      order_.pop_front();
    }
    return evicted;
  }

  std::optional<V> erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second->second));
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }

  // All entries, least recently used first; the map is left empty.
  std::vector<std::pair<K, V>> take_all() {
    std::vector<std::pair<K, V>> out(std::make_move_iterator(order_.begin()),
                                     std::make_move_iterator(order_.end()));
    order_.clear();
    index_.clear();
    return out;
  }

  // Keys, least recently used first.
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& e : order_) out.push_back(e.first);
    return out;
  }
  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

// A thread-safe LruMap whose misses are built by the caller's function.
// Building runs outside the lock, so a slow build never blocks hits on other
// keys; two threads missing the same key at once may both build, and the
// first value stored is the one kept and returned to both. Values evicted or
// cleared are destroyed after the lock is released (a value that closes a
// connection never does so under it). Values are copied out: make V cheap to
// copy (a shared_ptr, a small record).
template <class K, class V, class Hash = std::hash<K>>
class LockedLru {
 public:
  explicit LockedLru(std::size_t capacity = CACHE_LIMIT) : map_(capacity) {}
  LockedLru(const LockedLru&) = delete;
  LockedLru& operator=(const LockedLru&) = delete;

  // The cached value of `key`, else build() stored and returned. An error of
  // build() passes through and stores nothing.
  template <class Build>
  V get_or_build(const K& key, Build&& build) {
    {
      MutexLock guard(mutex_);
      if (V* hit = map_.get(key)) return *hit;
    }
    V built = build();
    // Declared before the guard: evicted values are destroyed after unlocking.
    std::vector<std::pair<K, V>> evicted;
    MutexLock guard(mutex_);
    if (V* hit = map_.get(key)) return *hit;
    evicted = map_.put(key, built);
    return built;
  }

  // Keys, least recently used first.
  std::vector<K> keys() const {
    MutexLock guard(mutex_);
    return map_.keys();
  }

  // Empties the cache; it stays usable.
  void clear() {
    std::vector<std::pair<K, V>> released;
    MutexLock guard(mutex_);
    released = map_.take_all();
  }

 private:
  mutable Mutex mutex_;
  LruMap<K, V, Hash> map_ GUARDED_BY(mutex_);
};

}  // namespace trevik::common
