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

 private:
  flatbuffers::FlatBufferBuilder builder_{1024};  // grows to the largest batch and stays
};

}  // namespace sensor
