/*
 * A mutex and condition variables turn two deques into waiting queues that one thread fills and
 * another empties. In the sink, a put waits on room_ and wakes takers through arrived_, and a take
 * does the reverse. In the command source, get_for waits on arrived_, which both push and close
 * signal. Closing either one is permanent, and callers on the worker's side learn of it through
 * ChannelClosedError.
 */
#pragma once
// In-process stand-ins for the worker's queue ends: a sink with a bound that a test drains (or
// leaves full), and a command source a test fills.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sensor/radio_worker/worker_channels.hpp"

namespace sensor::test {

class FakeSink final : public MessageSink {
 public:
  explicit FakeSink(std::size_t capacity = 1'000'000) : capacity_(capacity) {}

  bool put_for(const WireRecord& record, std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    // Closing also ends the wait, so false means that the sink was open and still full when the
    // time ran out.
    if (!room_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) throw ChannelClosedError();
    items_.push_back(record);
    arrived_.notify_all();
    return true;
  }

  // The oldest record, waiting at most `limit`.
  std::optional<WireRecord> take(std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
    // Closing does not end this wait: records put earlier can still be taken, but an empty closed
    // sink costs the full limit.
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    WireRecord record = std::move(items_.front());
    items_.pop_front();
    room_.notify_all();
    return record;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The application is gone: puts throw from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable arrived_;
  std::deque<WireRecord> items_;
  bool closed_ = false;
};

class FakeCommandSource final : public CommandSource {
 public:
  void push(WireRecord cmd) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(cmd));
    arrived_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }
  std::optional<WireRecord> get_for(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    // The items are looked at before closed_, so commands pushed before closing are still handed
    // out and the exception comes once the deque is empty.
    if (items_.empty()) {
      if (closed_) throw ChannelClosedError();
      return std::nullopt;
    }
    WireRecord cmd = std::move(items_.front());
    items_.pop_front();
    return cmd;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<WireRecord> items_;
  bool closed_ = false;
};

}  // namespace sensor::test
