#pragma once
// `TtlLru`: a cache with a capacity bound and an expiry measured from insertion, on the
// process clock's monotonic time. Lookups are peeks: they neither refresh an entry's
// place nor its time, so the least recently used entry is the least recently inserted
// one, and it is the one a full cache drops. Not thread-safe: the owner locks.
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <utility>

#include "quil_base/base/clock.h"

namespace quil_meta_lib {

template <class K, class V>
class TtlLru {
 public:
  // A capacity of 0 keeps nothing.
  TtlLru(std::chrono::nanoseconds expiry, size_t capacity) : expiry_(expiry), capacity_(capacity) {}

  // Drops every entry whose insertion time plus the expiry has passed.
  void remove_expired() {
    const auto now = quil_base::base::clock().mono_now();
    while (!order_.empty() && order_.back().inserted + expiry_ <= now) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }
  // The live value under the key, or null; nothing about the entry changes.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (it->second->inserted + expiry_ <= quil_base::base::clock().mono_now()) return nullptr;
    return &it->second->value;
  }
  // Inserts or replaces; the entry becomes the most recent, timed from now. A full cache
  // first drops its least recently used entry.
  void insert(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (capacity_ == 0) return;
    while (index_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), quil_base::base::clock().mono_now()});
    index_.emplace(key, order_.begin());
  }
  void clear() {
    index_.clear();
    order_.clear();
  }
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    K key;
    V value;
    std::chrono::steady_clock::time_point inserted;
  };
  std::chrono::nanoseconds expiry_;
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace quil_meta_lib
