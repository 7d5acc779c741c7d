// Bounded map evicting the least recently used entry. Not synchronised: a
// process-wide cache wraps it with its own mutex.
#pragma once

#include <cstddef>
#include <list>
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

}  // namespace trevik::common
