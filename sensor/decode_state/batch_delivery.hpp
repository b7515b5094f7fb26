#pragma once
// The two ends of a device's parsed-result queue, both on the device's data loop: BatchEmitter turns cut
// batches into one parsed batch, as their encodings or, for a data callback on this loop, as pooled frames
// in the form the encodings would decode to; BatchDelivery takes parsed batches off, rebuilds pooled frames
// from the encodings, stamps them with the stream time base and hands them to the data callback on the
// same thread, so a slow consumer slows decoding instead of losing batches. Frames, their channels, the
// encodings and the batch vectors circulate through the pool, so a steady stream is decoded and delivered
// without allocating.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/device_decoder.hpp"
#include "sensor/frame_pool/frame_pool.hpp"
#include "sensor/signal_frame/frame_encoder.hpp"
#include "sensor/signal_frame/signal_frame.hpp"
#include "sensor/toolbox/bounded_queue.hpp"

namespace sensor {

// The FlatBuffers encodings of the batches of one emission, in order.
using ParsedBatch = std::vector<std::vector<std::uint8_t>>;
using FrameList = std::vector<std::unique_ptr<SignalFrame>>;
// The batches of one emission, in order: as their encodings (the batch itself), which every consumer
// takes, or as `frames`, for a data callback on the decoding loop, which are spared the encoding's round
// trip and hold exactly what it would give.
struct ParsedEntry : ParsedBatch {
  ParsedEntry() = default;
  ParsedEntry(ParsedBatch encodings) : ParsedBatch(std::move(encodings)) {}
  FrameList frames;
};
using ParsedQueue = BoundedQueue<ParsedEntry>;
// How batches travel to a data callback: as encodings, or as frames for a callback on the decoding loop.
enum class ParsedForm { encodings, frames };
// Receives the rebuilt frames of one parsed batch. A frame the receiver moves out of the list is its own;
// the frames left in it go back to the pool when the call returns.
using DataCallback = std::function<void(FrameList&)>;
// Receives one parsed batch as it is, with the stream time base, and hands it on: at once (nullopt), or
// through the returned wait for room, which the caller awaits before the next batch. An encoding the
// receiver moves out of the batch is its own; the rest go back to the pool. A publisher that is no
// coroutine itself hands a batch on at once without a coroutine frame.
using BatchPublisher = std::function<std::optional<asio::awaitable<void>>(ParsedBatch&, StreamTimeBase)>;

class BatchDelivery {
 public:
  BatchDelivery(std::string device_mac, const DecoderState& state, ParsedQueue& queue, FramePool& pool)
      : mac_(std::move(device_mac)), state_(state), queue_(queue), pool_(pool) {}

  // Later deliveries, of batches queued before included, go to the callback set last; batches queued from
  // now on take `form` (encodings when no callback is set).
  void set_data_callback(DataCallback callback, ParsedForm form = ParsedForm::encodings) {
    on_data_ = std::move(callback);
    form_ = on_data_ ? form : ParsedForm::encodings;
  }
  // True while a data callback is set: a full queue can then be made room in on the emitting thread.
  bool delivers_inline() const { return static_cast<bool>(on_data_); }
  ParsedForm form() const { return form_; }
  // Delivers one parsed batch; false when the queue was empty.
  bool _drain_parsed_one();

  // An empty batch for the emitting end, the pool its encodings and frames come from, and the return of a
  // spent batch.
  ParsedEntry take_batch();
  FramePool& pool() { return pool_; }
  void recycle(ParsedEntry&& batch);

 private:
  // Spent batch vectors kept for reuse: as many as a burst of notifications leaves queued before the
  // loop delivers them (the frame pool keeps as many encoding buffers).
  static constexpr std::size_t SPARE_BATCHES = 32;

  // The batch's encodings rebuilt into pooled frames, followed by the frames it holds, in frames_.
  FrameList& rebuild(ParsedEntry& parsed);
  void deliver(FrameList& frames);

  std::string mac_;
  const DecoderState& state_;
  ParsedQueue& queue_;
  FramePool& pool_;
  DataCallback on_data_;
  ParsedForm form_ = ParsedForm::encodings;
  FrameList frames_;
  std::vector<ParsedEntry> spare_batches_;
};

class BatchEmitter final : public BatchSink {
 public:
  BatchEmitter(std::string device_mac, DecoderState& state, ParsedQueue& queue, BatchDelivery& delivery)
      : mac_(std::move(device_mac)), state_(state), queue_(queue), delivery_(delivery) {}

  // Queues the batches as one parsed batch. A full queue is made room in by delivering its oldest batch on
  // this thread; the batch is dropped only when the stream or the parse loop stops.
  void emit(std::span<const SampleBatch> batches) override;
  // Turns frames queued for a data callback on this loop into the encodings another consumer takes.
  void encode_frames(ParsedEntry& entry);
  // For batches that travel as encodings: grows the encoder to a full batch of each configuration and
  // puts the encoding buffers of a stream's first two batches (two circulate once it runs) in the pool,
  // touched. Emits nothing.
  void prepare(std::span<const FrameConfig* const> configs);

 private:
  bool may_deliver() const;
  void append_encoding(ParsedEntry& parsed, std::span<const std::uint8_t> bytes);
  void append_frame(ParsedEntry& parsed, const SampleBatch& batch);

  std::string mac_;
  DecoderState& state_;
  ParsedQueue& queue_;
  BatchDelivery& delivery_;
  // The fields of the batch being encoded; its samples are encoded from where the decoder keeps them.
  SignalFrame header_;
  FrameEncoder encoder_;
};

}  // namespace sensor
