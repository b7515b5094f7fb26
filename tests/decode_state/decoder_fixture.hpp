#pragma once
// A decoder with a recording sink and slot configurations as the initialisation would set them.

#include <string>
#include <vector>

#include "sensor/decode_state/device_decoder.hpp"
#include "tests/decode_state/decode_fixtures.hpp"

namespace sensor::test {

inline FrameConfig slot_config(NotifyKind kind, int resolution, int channels, std::uint32_t mask, int samples,
                               int min_samples, double k = 1.0, int index_length = 2) {
  FrameConfig c;
  c._deviceMac = "AA:BB";
  c._notifyKind = kind;
  c._sampleRate = 100;
  c._resolutionBits = resolution;
  c._resolutionSigned = true;
  c._channelCount = channels;
  c._channelMask = mask;
  c._packageSampleCount = samples;
  c._minPackageSampleCount = min_samples;
  c._packageIndexLength = index_length;
  c.K = k;
  return c;
}

// The kind's stream is under way, its next package `next_index`: for a case about anything but a stream's
// first packages, each package is decoded as it comes instead of its first being held for the one after it.
inline void under_way(FrameSlot& slot, int next_index = 1) {
  PackageSequencer::start_numbering(slot, next_index, slot.config._packageIndexLength == 1 ? 255 : 65535);
}

struct DecoderFixture {
  DecoderState state;
  RecordingSink sink;
  std::vector<std::string> errors;
  std::vector<Bytes> responses;
  DeviceDecoder decoder;

  explicit DecoderFixture(bool universal = false, SupervisionClock clock = monotonic_seconds)
      : state(std::move(clock)),
        decoder("AA:BB", universal, state, sink,
                [this](std::span<const std::uint8_t> r) { responses.emplace_back(r.begin(), r.end()); }) {
    decoder.set_error_callback([this](std::string_view e) { errors.emplace_back(e); });
    state._is_data_transfering = true;
  }
};

}  // namespace sensor::test
