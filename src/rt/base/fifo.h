// A first-in first-out queue that allocates nothing while empty and never shrinks its
// storage below what was needed: a vector read from a moving head. std::deque would
// take a 512-byte block and its map for every queue, even an empty one, and a held
// stream keeps two.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace rt::base {

template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  template <typename... Args>
  void emplace_back(Args&&... args) {
    // The consumed front is dropped once it is most of the storage, so a queue that
    // never runs dry does not grow without end.
    if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T item) { emplace_back(std::move(item)); }

  T& front() { return items_[head_]; }
  // Destroys the front item now (it may own a Python object or a large buffer).
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace rt::base
