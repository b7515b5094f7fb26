#include "sensor/decode_state/batch_delivery.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/journal/journal.hpp"

namespace sensor {

namespace {

void fill_batch_header(SignalFrame& header, const SampleBatch& batch) {
  const FrameConfig& c = *batch.config;
  header._notifyKind = c._notifyKind;
  header._deviceMac = c._deviceMac;
  header._sampleRate = c._sampleRate;
  header._channelCount = c._channelCount;
  header._minPackageSampleCount = c._minPackageSampleCount;
  header._lostPackageCount = saturate_i32(batch._lostPackageCount);
}

}  // namespace

bool BatchDelivery::_drain_parsed_one() {
  auto parsed = queue_.try_pop();
  if (!parsed) return false;
  // Frames handed over in place are delivered from the batch itself; encodings are rebuilt first.
  FrameList& frames = parsed->empty() ? parsed->frames : rebuild(*parsed);
  const StreamTimeBase time_base = state_.time_base();
  for (auto& frame : frames) {
    frame->_startTimeStamp = time_base.start_ms;
    frame->_startTimeSec = time_base.start_sec;
    frame->_delay = time_base.first_delay_ms;
  }
  deliver(frames);
  for (auto& frame : frames_) pool_.release_signal_frame(std::move(frame));
  frames_.clear();
  recycle(std::move(*parsed));  // with the frames left in it
  return true;
}

FrameList& BatchDelivery::rebuild(ParsedEntry& parsed) {
  for (const auto& bytes : parsed) {
    auto frame = pool_.acquire_signal_frame();
    try {
      SignalFrame::from_flatbuffers_pooled(bytes, *frame, &pool_);
    } catch (const std::exception&) {
      Journal::exception(TAG, "Unexpected error deserializing parsed data", mac_);
      pool_.release_signal_frame(std::move(frame));
      continue;
    }
    frames_.push_back(std::move(frame));
  }
  for (auto& frame : parsed.frames) frames_.push_back(std::move(frame));
  return frames_;
}

void BatchDelivery::deliver(FrameList& frames) {
  if (frames.empty() || !on_data_) return;
  try {
    on_data_(frames);
  } catch (const std::exception&) {
    Journal::exception(TAG, "Unexpected error", mac_);
  }
}

ParsedEntry BatchDelivery::take_batch() {
  if (spare_batches_.empty()) return {};
  ParsedEntry batch = std::move(spare_batches_.back());
  spare_batches_.pop_back();
  return batch;
}

void BatchDelivery::recycle(ParsedEntry&& batch) {
  for (auto& bytes : batch) {
    if (bytes.capacity() > 0) pool_.release_flatbuffer(std::move(bytes));  // not one a publisher took
  }
  batch.clear();
  for (auto& frame : batch.frames) pool_.release_signal_frame(std::move(frame));  // moved-out ones are null
  batch.frames.clear();
  if (spare_batches_.size() < SPARE_BATCHES) spare_batches_.push_back(std::move(batch));
}

bool BatchEmitter::may_deliver() const {
  return state_._is_running.load() && state_._is_data_transfering.load();
}

void BatchEmitter::append_encoding(ParsedEntry& parsed, std::span<const std::uint8_t> bytes) {
  parsed.push_back(delivery_.pool().acquire_flatbuffer());
  parsed.back().assign(bytes.begin(), bytes.end());
}

// The frame the delivery would rebuild from the batch's encoding; a batch whose encoding would not decode
// is skipped as the delivery skips it.
void BatchEmitter::append_frame(ParsedEntry& parsed, const SampleBatch& batch) {
  FramePool& pool = delivery_.pool();
  auto frame = pool.acquire_signal_frame(batch.channels.size());
  if (schema_round_trip(header_, batch.channels, *frame, &pool)) {
    parsed.frames.push_back(std::move(frame));
    return;
  }
  pool.release_signal_frame(std::move(frame));
  Journal::e(TAG, "Unexpected error deserializing parsed data", mac_);
}

void BatchEmitter::encode_frames(ParsedEntry& entry) {
  for (auto& frame : entry.frames) {
    append_encoding(entry, encoder_.encode(*frame));  // cannot fail: the frame holds an encoding's values
    delivery_.pool().release_signal_frame(std::move(frame));
  }
  entry.frames.clear();
}

void BatchEmitter::prepare(std::span<const FrameConfig* const> configs) {
  if (delivery_.form() == ParsedForm::frames) return;  // a callback on this loop takes frames, not encodings
  int longest = 0;
  for (const FrameConfig* c : configs) longest = std::max(longest, c->_minPackageSampleCount);
  const std::vector<Sample> samples(static_cast<std::size_t>(longest));
  std::vector<std::span<const Sample>> channels;
  for (const FrameConfig* c : configs) {
    channels.assign(static_cast<std::size_t>(c->_channelCount),
                    std::span<const Sample>(samples.data(), static_cast<std::size_t>(c->_minPackageSampleCount)));
    fill_batch_header(header_, SampleBatch{c, 0, channels});
    try {
      encoder_.encode(header_, channels);
    } catch (const std::exception&) {
      // A configuration the encoder refuses: its batches report it as they come.
    }
  }
  FramePool& pool = delivery_.pool();
  auto first = pool.acquire_flatbuffer();
  auto second = pool.acquire_flatbuffer();
  pool.release_flatbuffer(std::move(first));
  pool.release_flatbuffer(std::move(second));
}

void BatchEmitter::emit(std::span<const SampleBatch> batches) {
  ParsedEntry parsed = delivery_.take_batch();
  const bool as_frames = delivery_.form() == ParsedForm::frames;
  for (const auto& batch : batches) {
    fill_batch_header(header_, batch);
    try {
      if (as_frames) {
        append_frame(parsed, batch);
      } else {
        append_encoding(parsed, encoder_.encode(header_, batch.channels));
      }
    } catch (const std::exception& e) {
      Journal::e(TAG, std::string("Failed to serialize SignalFrame to FlatBuffers: ") + e.what(), mac_);
    }
  }
  if (parsed.empty() && parsed.frames.empty()) {
    delivery_.recycle(std::move(parsed));
    return;
  }
  // This loop is the queue's only producer and, through the delivery, its only consumer: room seen here
  // stays until the push.
  while (may_deliver()) {
    if (queue_.try_push(std::move(parsed))) return;  // a refused put leaves `parsed` as it was
    if (queue_.closed()) {
      Journal::e(TAG, "Failed to enqueue parsed SignalFrame: queue closed", mac_);
      break;
    }
    // A publishing parse loop empties the queue after every notification, which never fills it.
    if (!delivery_.delivers_inline()) {
      Journal::e(TAG, "Parsed SignalFrame queue full: batch dropped", mac_);
      break;
    }
    delivery_._drain_parsed_one();
    state_.note_progress();
  }
  delivery_.recycle(std::move(parsed));  // not queued: its storage serves the next batch
}

}  // namespace sensor
