#pragma once
// Helpers for work handed from one loop to another: an outcome fit to cross (its value, or a
// thrower of a fresh copy of its failure, see failure_copier), and an owner kept alive for as long
// as the work runs.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "sensor/kavrin/errors.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor::kavrin {

template <class T>
using Carried = std::variant<std::function<void()>, ValueOf<T>>;

template <class T>
asio::awaitable<Carried<T>> carry_outcome(asio::awaitable<T> op) {
  std::function<void()> thrower;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Carried<T>(std::in_place_index<1>);
    } else {
      co_return Carried<T>(std::in_place_index<1>, co_await std::move(op));
    }
  } catch (...) {
    thrower = failure_copier(std::current_exception());
  }
  co_return Carried<T>(std::in_place_index<0>, std::move(thrower));
}

// Runs `op` holding `owner`, so that the work outlives a caller that has stopped waiting for it.
template <class T, class Owner>
asio::awaitable<T> kept_alive([[maybe_unused]] std::shared_ptr<Owner> owner, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}

// The value, or the failure thrown anew on the calling thread.
template <class T>
T unwrap(Carried<T>&& outcome) {
  if (outcome.index() == 0) std::get<0>(outcome)();
  if constexpr (!std::is_void_v<T>) return std::get<1>(std::move(outcome));
}

}  // namespace sensor::kavrin
