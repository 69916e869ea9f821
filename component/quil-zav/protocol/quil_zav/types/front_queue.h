// A first-in first-out queue in one vector that keeps its room: taking from the front
// moves a start index, and the taken slots are given back to the room once they are as
// many as the elements left (then those move down, at most one move for each element
// taken). A queue that fills and drains at a steady depth, as a pacer's held packages
// do, allocates nothing once warm; a deque allocated a block for every few elements that
// passed through it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quil_zav::types {

template <class T>
class FrontQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](size_t i) { return items_[head_ + i]; }
  const T& operator[](size_t i) const { return items_[head_ + i]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  template <class... A>
  T& emplace_back(A&&... a) {
    return items_.emplace_back(std::forward<A>(a)...);
  }
  // The front element is destroyed (its slot is reused later).
  void pop_front() {
    items_[head_] = T{};
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ >= size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // The room kept (tests).
  size_t capacity() const { return items_.capacity(); }

 private:
  // Taken slots below this many stay where they are: a short queue never moves.
  static constexpr size_t kCompactAt = 32;
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace quil_zav::types
