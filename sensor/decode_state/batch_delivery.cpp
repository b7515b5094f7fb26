#include "sensor/decode_state/batch_delivery.hpp"

#include <exception>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

namespace {

void fill_batch_frame(SignalFrame& frame, const SampleBatch& batch) {
  const FrameConfig& c = *batch.config;
  frame._notifyKind = c.notify_kind;
  frame._deviceMac = c.device_mac;
  frame._sampleRate = c.sample_rate;
  frame._channelCount = c.channel_count;
  frame._minPackageSampleCount = c.min_package_sample_count;
  frame._lostPackageCount = static_cast<std::int32_t>(batch.lost_package_count);
  frame._channelSamples.resize(batch.channels.size());
  for (std::size_t ch = 0; ch < batch.channels.size(); ++ch)
    frame._channelSamples[ch].assign(batch.channels[ch].begin(), batch.channels[ch].end());
}

}  // namespace

bool BatchDelivery::drain_parsed_one() {
  auto parsed = queue_.try_pop();
  if (!parsed) return false;
  FrameList frames;
  frames.reserve(parsed->size());
  for (const auto& bytes : *parsed) {
    auto frame = pool_.acquire_signal_frame();
    try {
      SignalFrame::from_flatbuffers_pooled(bytes, *frame);
    } catch (const std::exception&) {
      Journal::exception(TAG, "Unexpected error deserializing parsed data", mac_);
      pool_.release_signal_frame(std::move(frame));
      continue;
    }
    frame->_startTimeStamp = state_.stream_start_ts_ms.load();
    frame->_startTimeSec = state_.stream_start_ts_sec.load();
    frame->_delay = state_.stream_first_delay_ms.load();
    frames.push_back(std::move(frame));
  }
  if (!_terminated.load() && !frames.empty() && on_data_) {
    try {
      on_data_(std::move(frames));
    } catch (const std::exception&) {
      Journal::exception(TAG, "Unexpected error", mac_);
    }
  }
  return true;
}

bool BatchEmitter::may_deliver() const {
  return state_.running.load() && state_.streaming.load() && !_terminated.load();
}

void BatchEmitter::emit(std::span<const SampleBatch> batches) {
  ParsedBatch parsed;
  parsed.reserve(batches.size());
  for (const auto& batch : batches) {
    auto frame = pool_.acquire_signal_frame();
    fill_batch_frame(*frame, batch);
    try {
      parsed.push_back(frame->to_flatbuffers());
    } catch (const std::exception& e) {
      Journal::e(TAG, std::string("Failed to serialize SignalFrame to FlatBuffers: ") + e.what(), mac_);
    }
    pool_.release_signal_frame(std::move(frame));
  }
  if (parsed.empty()) return;
  // This loop is the queue's only producer and, through the delivery, its only consumer: room seen here
  // stays until the push.
  while (may_deliver()) {
    if (queue_.size() < queue_.capacity()) {
      if (queue_.try_push(std::move(parsed))) {
        state_.note_progress();
      } else {
        Journal::e(TAG, "Failed to enqueue parsed SignalFrame: queue closed", mac_);
      }
      return;
    }
    delivery_.drain_parsed_one();
    state_.note_progress();
  }
}

}  // namespace sensor
