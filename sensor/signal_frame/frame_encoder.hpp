#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

// Encodes frames into their schema form (as SignalFrame::to_flatbuffers) with one builder kept from call
// to call, so that a steady stream of batches is encoded without allocating.
class FrameEncoder {
 public:
  // The encoding, valid until the next call. Throws FrameCodecError as to_flatbuffers does.
  std::span<const std::uint8_t> encode(const SignalFrame& frame);
  // The same for samples that lie elsewhere: `header` gives every field but the channel lists, which
  // it leaves unread. Spares the decoding path a copy of every sample.
  std::span<const std::uint8_t> encode(const SignalFrame& header, std::span<const std::span<const Sample>> channels);

 private:
  template <class Channels>
  std::span<const std::uint8_t> encode_channels(const SignalFrame& header, const Channels& channels);

  flatbuffers::FlatBufferBuilder builder_{1024};  // grows to the largest batch and stays
};

// What FrameEncoder::encode(header, channels) and then SignalFrame::from_flatbuffers_pooled would give,
// without the bytes, for a consumer in the same process: every field of `frame` is set, to the header's
// fields, but no time base, and the samples, their floats rounded to the schema's single precision; the
// 64-bit fields stay exact, as the wide slots carry them. The frame's own channel vectors hold the samples,
// as many as there are channels, and `pool` gives the rest. Throws FrameCodecError where the encoding
// would; false, leaving `frame` reset, where decoding the encoding would fail.
bool schema_round_trip(const SignalFrame& header, std::span<const std::span<const Sample>> channels,
                       SignalFrame& frame, ChannelSource* pool);

}  // namespace sensor
