#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

// How a batch crosses between the worker and the application process: a map
// with its FlatBuffers bytes (a CBOR byte string) under "flatbuffers" and the
// time base the schema lacks under "startTimeStamp", "delay" and
// "startTimeSec".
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

}  // namespace sensor
