// Spare vectors kept per thread, so that a hot path which fills a short list and lets it
// go takes no allocation for it once warm.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quil_zav::types {

// A thread's spare vectors of T for one use (`Tag` tells uses apart): `take` hands one
// out empty, with the capacity it had when it was given back; `give` takes a vector back
// cleared. At most `Count` are kept, each of at most `MaxCapacity` elements: a longer one
// is freed, as is one given back while the thread exits. Calls may nest (each caller gets
// a vector of its own).
template <class T, class Tag, size_t Count, size_t MaxCapacity>
class KeptVectors {
 public:
  // An empty vector: a kept one, else a new one with room for `reserve` elements.
  static std::vector<T> take(size_t reserve = 0) {
    if (!gone_) {
      Store& s = store_;
      if (s.count > 0) return std::move(s.kept[--s.count]);
    }
    std::vector<T> v;
    v.reserve(reserve);
    return v;
  }
  // Leaves `v` (emptied) to the next `take` on this thread.
  static void give(std::vector<T>& v) {
    if (v.capacity() == 0 || v.capacity() > MaxCapacity || gone_) return;
    // Cleared first: an element's end may give back a vector of its own.
    v.clear();
    Store& s = store_;
    if (s.count == Count) return;
    s.kept[s.count++] = std::move(v);
  }

  // A vector taken for the life of a scope and given back at its end.
  class Lease {
   public:
    explicit Lease(size_t reserve = 0) : v_(take(reserve)) {}
    ~Lease() { give(v_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::vector<T>& operator*() { return v_; }
    std::vector<T>* operator->() { return &v_; }

   private:
    std::vector<T> v_;
  };

 private:
  struct Store {
    std::array<std::vector<T>, Count> kept;
    size_t count = 0;
    ~Store() { gone_ = true; }
  };
  // Set once the thread's store is gone: what is given back later in the thread's exit
  // is freed.
  inline static thread_local bool gone_ = false;
  inline static thread_local Store store_;
};

}  // namespace quil_zav::types
