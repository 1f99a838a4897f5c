// Channel<T>: a bounded queue with close, standing in for Go channels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace kelvo {

template <class T>
class Channel {
 public:
  // capacity 0 is treated as 1: sends never rendezvous with receivers.
  explicit Channel(std::size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False when the channel is closed (the value is dropped).
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Like send, but gives up when ctx ends first.
  bool send(const Context& ctx, T v) {
    auto stop = ctx.afterFunc([this] { wake(); });
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    bool ok = !closed_ && q_.size() < cap_;
    if (ok) {
      q_.push_back(std::move(v));
      notEmpty_.notify_one();
    }
    lk.unlock();
    stop();
    return ok;
  }

  // Never blocks. False when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }

  // Like recv, but nullopt also when ctx ends first.
  std::optional<T> recv(const Context& ctx) {
    auto stop = ctx.afterFunc([this] { wake(); });
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.done(); });
    auto v = popLocked();
    lk.unlock();
    stop();
    return v;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // True once closed and drained: a receive would not block and yield nothing.
  bool drained() const {
    std::lock_guard lk(mu_);
    return closed_ && q_.empty();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void wake() {
    std::lock_guard lk(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
};

}  // namespace kelvo
