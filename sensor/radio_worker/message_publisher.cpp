/*
 * Moves messages from producers on many threads to two sinks. A message is built, staged on its
 * lane, and taken by that lane's thread, which puts it into the sink in bounded steps so that it
 * can notice the exit. A sample batch from a coroutine may skip the staging while the data lane is
 * idle. Both threads share the staging queue and the warning throttle. The recycler has to be set
 * before start(), and finish() ends the threads, at the latest from the destructor.
 */
#include "sensor/radio_worker/message_publisher.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/wake_signal.hpp"

namespace sensor {

MessagePublisher::MessagePublisher(MessageSink& results, MessageSink& data, Timings timings)
    : results_(results), data_(data), timings_(timings) {}

// With the default timings the lanes get 4 s (2 x 2000 ms) to drain before they are told to give
// up.
MessagePublisher::~MessagePublisher() { finish(timings_.exit_put_limit * 2); }

void MessagePublisher::publish_droppable(std::string_view type, const WireRecord& fields) noexcept {
  stage_built(type, fields, true);
}

void MessagePublisher::publish(std::string_view type, const WireRecord& fields) noexcept {
  stage_built(type, fields, std::nullopt);
}

void MessagePublisher::stage_built(std::string_view type, const WireRecord& fields,
                                   std::optional<bool> droppable) noexcept {
  // The function is noexcept, so an exception that got past this block would end the process.
  try {
    WireRecord message = make_message(type, fields);
    if (lane_of(message) == Lane::data) {
      // Caught below: asking for a droppable batch costs that batch and a log line, and the caller
      // is not told.
      if (droppable) throw std::invalid_argument("sample batches are never dropped");
      staging_.stage_data(std::move(message));
    } else if (droppable) {
      staging_.stage_result(std::move(message), *droppable);
    } else {
      staging_.stage_result(std::move(message));
    }
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Unexpected error");
  }
}

asio::awaitable<void> MessagePublisher::publish_data(WireRecord fields) {
  WireRecord message;
  try {
    message = make_message("signal_frame", fields);
  } catch (...) {
    Journal::exception(RADIO_WORKER_TAG, "Unexpected error");
    co_return;
  }
  if (auto waiting = stage_data(std::move(message))) co_await std::move(*waiting);
}

void MessagePublisher::set_data_recycler(std::function<void(WireRecord&&)> recycler) {
  // The lane thread reads the recycler without a lock, so it may not change once that thread
  // exists.
  if (data_thread_.joinable()) throw std::logic_error("the data recycler is set before the publisher starts");
  data_recycler_ = std::move(recycler);
}

std::optional<asio::awaitable<void>> MessagePublisher::stage_data(WireRecord message) {
  // The order matters: direct delivery is tried first, and each attempt leaves the message intact
  // when it returns false, so the next one can still use it.
  if (deliver_directly(message) || staging_.try_stage_data(message)) return std::nullopt;
  return wait_to_stage(std::move(message));
}

asio::awaitable<void> MessagePublisher::wait_to_stage(WireRecord message) {
  WakeSignal room;
  WakeSignal::Watch watch(co_await asio::this_coro::executor, room);
  // The staging queue keeps a bare pointer to `room`. Declared last, this guard runs first, also
  // when the coroutine is destroyed while asleep, so the pointer is gone before `room` is.
  struct Disarm {
    StagingQueue& staging;
    WakeSignal& room;
    ~Disarm() { staging.disarm_data_room(room); }
  } const armed{staging_, room};
  while (!staging_.try_stage_data(message)) {
    // False means that room appeared, or the exit began, since the failed attempt. Sleeping now
    // would miss a wake that has already happened, so it tries again at once.
    if (!staging_.arm_data_room(room)) continue;
    // A wake reserves nothing: another producer may fill the room first, hence the loop. The time
    // limit only bounds one sleep.
    auto woken = watch.wait_until(std::chrono::steady_clock::now() + timings_.producer_wait_step);
    co_await std::move(woken);
  }
}

bool MessagePublisher::deliver_directly(WireRecord& message) {
  if (!started_.load() || !staging_.data_lane_idle()) return false;
  try {
    // A zero wait, because this runs on the producer's event loop, which must not block.
    if (!data_.put_for(message, std::chrono::nanoseconds::zero())) return false;
  } catch (const std::exception&) {
    return false;  // the lane meets the failure again and deals with it
  }
  if (data_recycler_) data_recycler_(std::move(message));
  return true;
}

void MessagePublisher::start() {
  if (result_thread_.joinable()) throw std::logic_error("publisher already started");
  result_thread_ = NamedThread("RadioWorkerPublisher", [this] { run_lane(Lane::result, results_); });
  data_thread_ = NamedThread("RadioWorkerDataPublisher", [this] { run_lane(Lane::data, data_); });
  started_.store(true);
}

void MessagePublisher::begin_exit() { staging_.set_exiting(); }

bool MessagePublisher::finish(std::chrono::nanoseconds limit) {
  staging_.close();
  // Both waits share one deadline: with a limit of 4 s, a result lane that needs 3 s leaves the
  // data lane about 1 s, and one that uses it all leaves zero, never a negative wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool results_done = result_thread_.wait_for(limit);
  const bool data_done = data_thread_.wait_for(std::max(deadline - std::chrono::steady_clock::now(),
                                                        std::chrono::steady_clock::duration::zero()));
  if (!results_done || !data_done) {
    // The lanes work on this object's state: they give up what is left and end within the put under way.
    staging_.give_up();
    // Counted after give_up(), when no lane takes messages any more. A message already in a lane's
    // hands is not included.
    const std::size_t left = staging_.size(Lane::result) + staging_.size(Lane::data);
    if (left > 0)
      Journal::w(RADIO_WORKER_TAG, fmt::format("publisher gave up at exit: {} staged message(s) not delivered", left));
  }
  result_thread_.join();
  data_thread_.join();
  // Tells whether the lanes ended in time; it stays false although the joins above have ended them
  // since.
  return results_done && data_done;
}

void MessagePublisher::run_lane(Lane lane, MessageSink& sink) {
  const std::string_view queue = lane == Lane::data ? "data" : "result";
  bool reader_gone = false;
  std::size_t undelivered = 0;
  while (auto taken = staging_.take(lane)) {
    WireRecord& message = taken->message;
    // Until this message is done with, producers stage their batches behind it.
    struct Done {
      StagingQueue& staging;
      Lane lane;
      // Runs on every way out of the iteration, `continue` and exceptions included. If the mark
      // stayed set, the lane would not count as idle and direct delivery would stop.
      ~Done() {
        if (lane == Lane::data) staging.delivered_data();
      }
    } const done{staging_, lane};
    // Keeps taking without putting, so blocked producers get room and the exit stays short: five
    // results left for a dead reader cost one exit wait of 2 s, not five.
    if (reader_gone) {
      ++undelivered;
      continue;
    }
    try {
      if (!deliver(lane, sink, message, taken->droppable)) {
        ++undelivered;
        // A result that found no room within the exit limit: nobody reads any more.
        reader_gone = lane == Lane::result && staging_.exiting() && !taken->droppable;
      }
      if (lane == Lane::data && data_recycler_) data_recycler_(std::move(message));
    } catch (const ChannelClosedError&) {
      reader_gone = true;
      ++undelivered;
      Journal::w(RADIO_WORKER_TAG, fmt::format("{} queue closed by the application, publishing stops", queue));
    } catch (const std::exception& e) {
      // Only this message is lost; the lane goes on with the next.
      ++undelivered;
      warn_throttled(Journal::ERROR, fmt::format("Error in publisher_loop: {}", e.what()));
    }
  }
  if (undelivered > 0) {
    Journal::w(RADIO_WORKER_TAG, fmt::format("{} message(s) for the {} queue not delivered", undelivered, queue));
  }
}

bool MessagePublisher::deliver(Lane lane, MessageSink& sink, const WireRecord& message, bool droppable) {
  return lane == Lane::data ? deliver_data(sink, message) : deliver_result(sink, message, droppable);
}

bool MessagePublisher::deliver_data(MessageSink& sink, const WireRecord& message) {
  for (;;) {
    // Checked before each put, so a batch that is waiting when the exit begins finishes its
    // current step (500 ms by default), gets one last try and is then dropped.
    if (staging_.exiting()) return sink.put_for(message, std::chrono::nanoseconds::zero());
    if (sink.put_for(message, timings_.data_put_step)) return true;
  }
}

bool MessagePublisher::deliver_result(MessageSink& sink, const WireRecord& message, bool droppable) {
  if (droppable) {
    if (sink.put_for(message, std::chrono::nanoseconds::zero())) return true;
    warn_throttled(Journal::WARNING, "Result queue is full, dropping message: ");
    return false;
  }
  for (;;) {
    // Read once per round, so the same value picks the wait and decides on giving up. If the exit
    // begins just after a normal put started, that put runs out its 2 s and a full exit wait of 2
    // s follows.
    const bool exiting = staging_.exiting();
    if (sink.put_for(message, exiting ? timings_.exit_put_limit : timings_.result_put_step)) return true;
    if (exiting) return false;
    warn_throttled(Journal::WARNING, "Result queue is full, waiting to send: " + std::string(record_type(message)));
  }
}

void MessagePublisher::warn_throttled(int level, std::string_view text) {
  {
    // Both lanes share one timestamp, whatever the text or level: after a line at 0 ms, one at
    // 1999 ms is swallowed and one at 2000 ms is written. The lock ends before the journal call,
    // so a slow write does not hold up the other lane here.
    std::lock_guard lock(throttle_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < timings_.warning_throttle) return;
    last_warning_ = now;
  }
  if (level >= Journal::ERROR) {
    Journal::e(RADIO_WORKER_TAG, text);
  } else {
    Journal::w(RADIO_WORKER_TAG, text);
  }
}

}  // namespace sensor
