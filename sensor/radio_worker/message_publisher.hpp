#pragma once
// Every message the worker sends passes through here: producers on any thread stage it, and two
// publisher threads move the staged messages to the inter-process queues, one per lane, so a full
// data queue never holds up a command result and a full result queue never holds up sample data.
//
// A coroutine producer whose batch finds the data lane idle puts it on the data queue itself when
// the queue has room at once, one thread hand-off less on the way of every sample; otherwise the batch
// is staged for the lane. Each device's batches keep their order either way.
//
// While the worker runs, a sample batch and every non-droppable result wait for room as long as it
// takes (re-checking the exit flag); a droppable result that meets a full queue is dropped. Once the
// worker exits, a batch that meets a full data queue is dropped, and a result lane whose queue stays
// full for `exit_put_limit` gives up what it still holds: the application has stopped reading.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "sensor/radio_worker/message_staging.hpp"
#include "sensor/radio_worker/worker_channels.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace sensor {

inline constexpr std::string_view RADIO_WORKER_TAG = "RadioWorker";

struct PublisherTimings {
  std::chrono::milliseconds producer_wait_step{500};  // a coroutine producer's longest sleep; room wakes it
  std::chrono::milliseconds data_put_step{500};      // a waiting batch re-checks the exit flag
  std::chrono::milliseconds result_put_step{2000};   // a waiting result re-checks and warns
  std::chrono::milliseconds exit_put_limit{2000};    // after exit: the longest wait for room
  std::chrono::milliseconds warning_throttle{2000};  // one full-queue or failure line per period
};

class MessagePublisher {
 public:
  using Timings = PublisherTimings;

  MessagePublisher(MessageSink& results, MessageSink& data, Timings timings = {});
  ~MessagePublisher();  // finish(), bounded
  MessagePublisher(const MessagePublisher&) = delete;
  MessagePublisher& operator=(const MessagePublisher&) = delete;

  // Builds {"type": type, fields...} and stages it; from any thread, before start() too. Never
  // throws: a message that cannot be built is logged. A "signal_frame" blocks the calling thread
  // while the data lane is above its bound; coroutines use publish_data instead.
  void publish(std::string_view type, const WireRecord& fields = WireRecord::object()) noexcept;
  // A result that may give way when the application stops reading, whatever its kind: one of many
  // alike (a device's error for each malformed packet), which must not grow the lane without bound.
  void publish_droppable(std::string_view type, const WireRecord& fields) noexcept;
  // A "signal_frame" from a coroutine: sleeps on its own loop (never blocking the loop) while the
  // data lane is above its bound, until a take makes room. Returns once the batch is staged, from when it is the
  // publisher's to deliver.
  asio::awaitable<void> publish_data(WireRecord fields);
  // The same for a message its producer built whole: {"type": "signal_frame", "device_mac",
  // "stream_generation", "data"}, staged at once (nullopt) while the lane is within its bound, else by the
  // returned wait, which its coroutine awaits. Not a coroutine itself: a batch staged at once costs no
  // coroutine frame.
  std::optional<asio::awaitable<void>> stage_data(WireRecord message);
  // Receives every sample batch message once it is delivered or given up, on the lane's thread or the
  // producer's that delivered it, so its producer can use the message's storage again. Before start().
  void set_data_recycler(std::function<void(WireRecord&&)> recycler);

  // Starts both publisher threads; once.
  void start();
  // Producers stop waiting and the exit rules apply from now on.
  void begin_exit();
  // begin_exit(), then lets both threads deliver what is staged under the exit rules and waits for
  // them at most `limit`; true when both ended (or never started). Past the limit they give up what is
  // left and are waited for once more, until each has ended the put under way (at most the exit limit).
  bool finish(std::chrono::nanoseconds limit);

  StagingQueue& staging() { return staging_; }

 private:
  // Builds the message and stages it on its lane; a result may give way when `droppable`, which
  // overrides its kind.
  void stage_built(std::string_view type, const WireRecord& fields, std::optional<bool> droppable) noexcept;
  // Sleeps while the data lane is above its bound, until a take makes room or the worker exits, and
  // stages the batch.
  asio::awaitable<void> wait_to_stage(WireRecord message);
  void run_lane(Lane lane, MessageSink& sink);
  // True when delivered; false when dropped.
  bool deliver(Lane lane, MessageSink& sink, const WireRecord& message, bool droppable);
  bool deliver_result(MessageSink& sink, const WireRecord& message, bool droppable);
  bool deliver_data(MessageSink& sink, const WireRecord& message);
  // Puts a batch on the data queue from the producer's thread while the lane is idle and the queue has
  // room at once; false leaves it, untouched, to be staged.
  bool deliver_directly(WireRecord& message);
  // Writes the line unless one of these lines was written within the throttle period.
  void warn_throttled(int level, std::string_view text);

  MessageSink& results_;
  MessageSink& data_;
  const Timings timings_;
  StagingQueue staging_;
  std::mutex throttle_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::function<void(WireRecord&&)> data_recycler_;  // set before the threads start
  std::atomic<bool> started_{false};                 // direct delivery only once the lanes run
  NamedThread result_thread_;
  NamedThread data_thread_;
};

}  // namespace sensor
