#pragma once
// Everything one device's data loop needs to turn raw notifications into delivered SignalFrame batches,
// in the order it must be built: shared state, parsed-result queue, frame pool, delivery, emission and the
// decoder. The data context owns one and calls it only from its data loop, except for state(), whose fields
// are atomic, and parsed_queue(), which is thread-safe.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sensor/decode_state/batch_delivery.hpp"
#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/frame_pool/frame_pool.hpp"
#include "sensor/toolbox/raw_queue.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/toolbox/wake_broadcast.hpp"
#include "sensor/toolbox/wake_signal.hpp"

namespace sensor {

// Slot configurations, in the order they are put in place.
using SlotConfigs = std::vector<std::pair<SignalFrameType, FrameConfig>>;

class DecodePipeline {
 public:
  static constexpr std::size_t FRAME_POOL_SLOTS = 32;
  static constexpr std::size_t CHANNEL_POOL_SLOTS = 256;
  static constexpr std::size_t BUFFER_POOL_SLOTS = 32;
  static constexpr std::size_t BUFFER_SIZE = 8192;

  DecodePipeline(const std::string& device_mac, bool universal_stream, DeviceDecoder::ResponseCallback on_response = {},
                 std::size_t parsed_queue_capacity = DUVER_RESULT_QUEUE_MAXSIZE, SupervisionClock clock = monotonic_seconds);

  DecoderState& state() { return state_; }
  const DecoderState& state() const { return state_; }
  DeviceDecoder& decoder() { return decoder_; }
  ParsedQueue& parsed_queue() { return parsed_queue_; }
  void set_data_callback(DataCallback callback, ParsedForm form = ParsedForm::encodings) {
    delivery_.set_data_callback(std::move(callback), form);
  }

  // One raw notification, then one parsed batch delivered while streaming, so delivery keeps pace with
  // decoding under sustained load.
  void handle_notification(std::span<const std::uint8_t> notification);
  // Delivers queued batches while the loop runs and the stream is on; returns how many.
  std::size_t deliver_queued();
  // A stream starts: batches and frame bytes left from the previous stream are not its data.
  void on_stream_start();
  // A sensor's stream is about to start: the storage its first batches would otherwise grow into and
  // first touch on their way is made now, on this loop. Not for a capture decoded again, whose slots
  // hold what a file says and which has no first-batch latency to spare.
  void prepare_stream() { emitter_.prepare(decoder_.reserve_lanes()); }
  // A slot takes a configuration (DeviceDecoder::configure_slot); a batch it handed out is delivered at the
  // parse loop's next turn.
  void configure_slot(SignalFrameType type, FrameConfig config);
  // Each slot takes its configuration unless it holds it already: a kind configured as it was goes on.
  void reconfigure_slots(const SlotConfigs& slots);
  // The slots take these configurations once the parse loop has taken the raw queue's first `position`
  // packets (RawQueue::items_taken): those are decoded as before, every later one with these.
  // slots_applied() is woken once they are in place. Any thread; a later schedule waits behind those not
  // applied yet, each taking effect at its own position.
  void schedule_slots(std::uint64_t position, SlotConfigs slots);
  bool slots_scheduled() const { return slots_scheduled_.load(std::memory_order_acquire); }
  WakeBroadcast& slots_applied() { return slots_applied_; }
  // Puts the scheduled changes in place now, in order, wherever the raw queue stands. On the parse loop's loop.
  void apply_scheduled_slots();
  // The stream ended (DeviceDecoder::end_of_stream), and the parse loop is woken to deliver the batches
  // that lets out.
  void end_of_stream();

  // The parse loop, run on the device's data loop until stop() or the task is cancelled: takes raw
  // notifications off raw_queue, delivering one batch after each, delivers the rest while the queue is
  // idle, and then sleeps until a notification comes. The callbacks replace any earlier ones before
  // anything else; batches travel to on_data as frames.
  asio::awaitable<void> run(RawQueue& raw_queue, DataCallback on_data, DeviceDecoder::ErrorCallback on_error = {});
  // The parse loop of a publishing consumer (the worker's data pump): the same, except that each parsed
  // batch goes to `publish` as its encodings (frames queued for an earlier callback are encoded), awaited
  // before the next notification is taken, so nothing is rebuilt and a publisher that waits for room holds
  // decoding back without blocking the loop.
  asio::awaitable<void> run_publishing(RawQueue& raw_queue, BatchPublisher publish,
                                       DeviceDecoder::ErrorCallback on_error = {});
  // One turn of the parse loop: decodes one raw notification, else delivers one queued batch; false when
  // there was nothing to do. While a stream's start holds its data (state().first_delay), a universal
  // stream is still read up to its first data frame, for the command answers it carries.
  bool step(RawQueue& raw_queue);
  // Clears state()._is_running and wakes the parse loop, which ends. Any thread.
  void stop();
  // Wakes the parse loop to look again, as when state().first_delay changed. Any thread.
  void wake() { wake_.wake(); }
  // True while the parse loop holds nothing: each notification it took was decoded and its batches handed
  // on (true before it first runs). Any thread.
  bool idle() const { return idle_.load(); }
  // Woken whenever the parse loop runs out of work; null for nobody. Set and cleared on the loop the parse
  // loop runs on, so a cleared waker is never woken afterwards.
  void set_idle_waker(QueueWaker* waker) { idle_waker_.store(waker); }

 private:
  bool delivering() const { return state_._is_running.load() && state_._is_data_transfering.load(); }
  // Batches emitted outside the parse loop's turns wait for it: it is woken, and not idle until it has run.
  void wake_for_emitted();
  // Nothing more is decoded until the stream's first delay is known or its hold ends.
  bool holding() const;
  // Decodes what waited behind a hold that has ended, else one raw notification; false when neither was there.
  bool decode_one(RawQueue& raw_queue);
  // Puts the scheduled changes in place whose position the raw queue's first `taken` packets reach.
  void apply_slots_after(std::uint64_t taken);
  // With nothing to do: idle (the idle waker told) until a notification comes or wake(); while the data
  // is held, until wake() or the hold's deadline, which ends it.
  asio::awaitable<void> sleep(RawQueue& raw_queue, WakeSignal::Watch& watch);

  struct ScheduledSlots {
    std::uint64_t position = 0;
    SlotConfigs slots;
  };

  WakeSignal wake_;
  mutable std::mutex scheduled_mutex_;  // guards scheduled_
  std::deque<ScheduledSlots> scheduled_;      // in position order
  std::atomic<bool> slots_scheduled_{false};  // scheduled_ holds any: read without the lock per packet
  WakeBroadcast slots_applied_;
  std::atomic<bool> idle_{true};
  std::atomic<QueueWaker*> idle_waker_{nullptr};
  DecoderState state_;
  ParsedQueue parsed_queue_;
  FramePool pool_;
  BatchDelivery delivery_;
  BatchEmitter emitter_;
  DeviceDecoder decoder_;
};

}  // namespace sensor
