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

}  // namespace sensor
