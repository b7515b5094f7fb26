#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

// How a batch crosses between the worker and the application process: a map
// with its FlatBuffers bytes (a CBOR byte string) under "flatbuffers" and the
// time base the schema lacks under "startTimeStamp", "delay" and
// "startTimeSec".
namespace frame_transfer_keys {
inline constexpr std::string_view BYTES = "flatbuffers";
inline constexpr std::string_view START_TIME_STAMP = "startTimeStamp";
inline constexpr std::string_view DELAY = "delay";
inline constexpr std::string_view START_TIME_SEC = "startTimeSec";
}  // namespace frame_transfer_keys

// A batch in that form as read, its bytes wherever the reader holds them.
struct FrameTransferView {
  std::span<const std::uint8_t> flatbuffers;
  std::int64_t start_time_stamp = 0;
  std::int64_t delay = 0;
  double start_time_sec = 0;
};

// The batches of one message copied out of where they were read, into buffers that are kept: refilled
// message after message, a steady stream of them allocates nothing.
class FrameTransferBatch {
 public:
  void assign(std::span<const FrameTransferView> batches);
  std::size_t size() const { return count_; }
  FrameTransferView operator[](std::size_t i) const;

 private:
  struct Copy {
    std::vector<std::uint8_t> flatbuffers;
    FrameTransferView time_base;  // its bytes unused
  };
  std::vector<Copy> copies_;
  std::size_t count_ = 0;
};

nlohmann::ordered_json encode_frame_transfer(const SignalFrame& frame);
// The same from a batch's encoding, which the map takes over without copying, and its time base.
nlohmann::ordered_json encode_frame_transfer(std::vector<std::uint8_t>&& flatbuffers, std::int64_t start_time_stamp,
                                             std::int64_t delay, double start_time_sec);
// Makes a map of that form carry another batch, in place: `flatbuffers` and the map's bytes change
// places (the caller gets the old buffer back for reuse) and the time base is replaced. False, with
// nothing changed, when `message` is not such a map.
bool refill_frame_transfer(nlohmann::ordered_json& message, std::vector<std::uint8_t>& flatbuffers,
                           std::int64_t start_time_stamp, std::int64_t delay, double start_time_sec);

// Throws FrameCodecError for a missing or mistyped key or a buffer that
// from_flatbuffers rejects.
SignalFrame decode_frame_transfer(const nlohmann::ordered_json& message);
// The map's fields, its bytes left in the map. Throws FrameCodecError for a missing or mistyped key.
FrameTransferView frame_transfer_view(const nlohmann::ordered_json& message);
// Fills `frame` as SignalFrame::from_flatbuffers_pooled does, then writes the time base into it.
SignalFrame& decode_frame_transfer(const FrameTransferView& transfer, SignalFrame& frame, ChannelSource* pool = nullptr);

}  // namespace sensor
