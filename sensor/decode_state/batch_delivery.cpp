#include "sensor/decode_state/batch_delivery.hpp"

#include <exception>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/settings.hpp"

namespace sensor {

namespace {

void fill_batch_frame(SignalFrame& frame, const SampleBatch& batch) {
  const FrameConfig& c = *batch.config;
  frame._notifyKind = c._notifyKind;
  frame._deviceMac = c._deviceMac;
  frame._sampleRate = c._sampleRate;
  frame._channelCount = c._channelCount;
  frame._minPackageSampleCount = c._minPackageSampleCount;
  frame._lostPackageCount = saturate_i32(batch._lostPackageCount);
  frame._channelSamples.resize(batch.channels.size());
  for (std::size_t ch = 0; ch < batch.channels.size(); ++ch)
    frame._channelSamples[ch].assign(batch.channels[ch].begin(), batch.channels[ch].end());
}

}  // namespace

bool BatchDelivery::_drain_parsed_one() {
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
    frame->_startTimeStamp = state_._stream_start_ts_ms.load();
    frame->_startTimeSec = state_._stream_start_ts_sec.load();
    frame->_delay = state_._stream_first_delay_ms.load();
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
  return state_._is_running.load() && state_._is_data_transfering.load() && !_terminated.load();
}

void BatchEmitter::emit(std::span<const SampleBatch> batches) {
  ParsedBatch parsed;
  parsed.reserve(batches.size());
  for (const auto& batch : batches) {
    fill_batch_frame(scratch_, batch);
    try {
      parsed.push_back(scratch_.to_flatbuffers());
    } catch (const std::exception& e) {
      Journal::e(TAG, std::string("Failed to serialize SignalFrame to FlatBuffers: ") + e.what(), mac_);
    }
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
    delivery_._drain_parsed_one();
    state_.note_progress();
  }
}

}  // namespace sensor
