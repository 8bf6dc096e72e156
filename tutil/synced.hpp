// A value of any type that is replaced and read as a whole under its own small lock, with the
// load()/store() calls of std::atomic so that call sites read the same way.
#pragma once

#include <mutex>
#include <utility>

namespace tutil {

// A value of any type that is replaced and read as a whole under its own small lock.
template <typename T>
class Synced {
 public:
  Synced() = default;
  explicit Synced(T v) : v_(std::move(v)) {}
  Synced(const Synced&) = delete;
  Synced& operator=(const Synced&) = delete;

  T load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  // Stores v and returns the previous value.
  T exchange(T v) {
    std::lock_guard lk(mu_);
    std::swap(v_, v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace tutil
