#pragma once
// The completion of an Asio initiating function as a plain std::function, so that the work behind it
// can live in a non-template core that completes from any thread.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

// Wraps an Asio handler of signature void(Args...). The wrapper must be called exactly once, from
// any thread. An event loop's executor gets the completion posted, so it never runs inside the
// initiation or a cancellation; any other executor (the system executor of a handler without one, a
// future's) gets it dispatched, which runs it inline.
//
// A handler initiated on the kit's loop that runs it (a coroutine's, or a callback started there) is
// completed through that loop's presence: the loop may run the call and be destroyed at once, and the
// post must have left it by then. Otherwise the executor's context is kept busy by a work guard,
// which ends on its own thread, in the call; its owner must keep it alive until the completion ran.
template <class... Args, class Handler>
std::function<void(Args...)> completion_for(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  using Executor = decltype(ex);
  constexpr bool posted =
      std::is_same_v<Executor, asio::any_io_executor> || std::is_same_v<Executor, asio::io_context::executor_type>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto held = std::make_shared<Handler>(std::move(handler));
  if constexpr (posted) {
    const ResumePoint caller = ResumePoint::here(asio::any_io_executor(ex));
    if (caller.on_event_loop()) {
      return [held, slot, caller](Args... args) mutable {
        caller.post([held = std::move(held), slot, tuple = std::make_tuple(std::move(args)...)]() mutable {
          if (slot.is_connected()) slot.clear();
          std::apply(*held, std::move(tuple));
        });
      };
    }
    auto work = std::make_shared<asio::executor_work_guard<Executor>>(ex);
    return [held, slot, work](Args... args) mutable {
      const auto executor = work->get_executor();
      asio::post(executor, [held = std::move(held), slot, work = std::move(work),
                            tuple = std::make_tuple(std::move(args)...)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::apply(*held, std::move(tuple));
      });
    };
  } else {
    return [held, ex](Args... args) mutable {
      asio::dispatch(ex, [held = std::move(held), tuple = std::make_tuple(std::move(args)...)]() mutable {
        std::apply(*held, std::move(tuple));
      });
    };
  }
}

}  // namespace sensor
