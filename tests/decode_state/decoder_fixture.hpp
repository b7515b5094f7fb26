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
  c.device_mac = "AA:BB";
  c.notify_kind = kind;
  c.sample_rate = 100;
  c.resolution_bits = resolution;
  c.resolution_signed = true;
  c.channel_count = channels;
  c.channel_mask = mask;
  c.package_sample_count = samples;
  c.min_package_sample_count = min_samples;
  c.package_index_length = index_length;
  c.k = k;
  return c;
}

struct DecoderFixture {
  DecoderState state;
  RecordingSink sink;
  std::vector<std::string> errors;
  std::vector<Bytes> responses;
  DeviceDecoder decoder;

  explicit DecoderFixture(bool universal = false)
      : decoder("AA:BB", universal, state, sink,
                [this](std::span<const std::uint8_t> r) { responses.emplace_back(r.begin(), r.end()); }) {
    decoder.set_error_callback([this](std::string_view e) { errors.emplace_back(e); });
    state.streaming = true;
  }
};

}  // namespace sensor::test
