#pragma once
// A kit-side loop that drives simulated clients, and an inbox of the notifications they receive.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <thread>
#include <vector>

#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/backend.hpp"

namespace simtest {

using namespace std::chrono_literals;

struct Note {
  std::string uuid;
  duver::Bytes bytes;
};

// Thread-safe record of notifications and link losses.
class Inbox {
 public:
  duver::NotifyHandler handler(std::string uuid) {
    return [this, uuid](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mutex_);
      notes_.push_back({uuid, duver::Bytes(b.begin(), b.end())});
      cv_.notify_all();
    };
  }
  duver::DisconnectCallback on_disconnect(sensor::EventLoop* expected_loop = nullptr) {
    return [this, expected_loop](duver::Client&) {
      std::lock_guard lock(mutex_);
      ++disconnects_;
      if (expected_loop && !expected_loop->in_loop_thread()) ++disconnects_off_loop_;
      cv_.notify_all();
    };
  }
  bool wait(const std::function<bool(const std::vector<Note>&, int)>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(notes_, disconnects_); });
  }
  std::vector<Note> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notes_.clear();
  }
  int disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  int disconnects_off_loop() const {
    std::lock_guard lock(mutex_);
    return disconnects_off_loop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Note> notes_;
  int disconnects_ = 0;
  int disconnects_off_loop_ = 0;
};

// A fresh copy of a failure, made on the loop that caught it: the original exception object never
// crosses threads (its reference count lives in an uninstrumented library).
inline std::function<void()> replay(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const duver::DiscoveryTimeout& x) {
    return [m = std::string(x.what())] { throw duver::DiscoveryTimeout(m); };
  } catch (const duver::DiscoveryError& x) {
    return [m = std::string(x.what())] { throw duver::DiscoveryError(m); };
  } catch (const duver::BleError& x) {
    return [m = std::string(x.what())] { throw duver::BleError(m); };
  } catch (const std::system_error& x) {
    return [c = x.code()] { throw std::system_error(c); };
  } catch (const std::exception& x) {
    return [m = std::string(x.what())] { throw std::runtime_error(m); };
  }
}

// Runs op on `loop` and returns its outcome on the calling thread; a failure is rethrown.
template <class T>
T run(sensor::EventLoop& loop, asio::awaitable<T> op, std::chrono::seconds limit = 10s) {
  using Outcome = std::variant<std::function<void()>, std::conditional_t<std::is_void_v<T>, std::monostate, T>>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto body = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<Outcome>> p) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      p->set_value(Outcome(std::in_place_index<1>));
    } else {
      p->set_value(Outcome(std::in_place_index<1>, co_await std::move(inner)));
    }
  };
  auto task = loop.spawn(body(std::move(op), promise), [promise](std::exception_ptr e) {
    if (e) promise->set_value(Outcome(std::in_place_index<0>, replay(e)));
  });
  if (!task) throw std::runtime_error("loop closed");
  if (future.wait_for(limit) != std::future_status::ready) {
    task.cancel();
    throw std::runtime_error("operation did not finish");
  }
  auto outcome = future.get();
  if (outcome.index() == 0) std::get<0>(outcome)();
  if constexpr (!std::is_void_v<T>) return std::get<1>(std::move(outcome));
}

// Polls pred until it holds or the (generous) limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline duver::Bytes bytes(std::initializer_list<int> v) {
  duver::Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Concatenation of every notification of one characteristic.
inline duver::Bytes joined(const std::vector<Note>& notes, std::string_view uuid) {
  duver::Bytes out;
  for (const auto& n : notes)
    if (n.uuid == uuid) out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  return out;
}

}  // namespace simtest
