#pragma once
// An operation's outcome made fit to cross to another loop: its value, or a thrower of a fresh copy
// of its failure (see failure_copier).

#include <asio/awaitable.hpp>

#include <functional>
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

// The value, or the failure thrown anew on the calling thread.
template <class T>
T unwrap(Carried<T>&& outcome) {
  if (outcome.index() == 0) std::get<0>(outcome)();
  if constexpr (!std::is_void_v<T>) return std::get<1>(std::move(outcome));
}

}  // namespace sensor::kavrin
