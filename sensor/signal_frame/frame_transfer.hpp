#pragma once

#include <nlohmann/json.hpp>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

// How a batch crosses between the worker and the application process: a map
// with its FlatBuffers bytes (a CBOR byte string) under "flatbuffers" and the
// time base the schema lacks under "startTimeStamp", "delay" and
// "startTimeSec".
nlohmann::ordered_json encode_frame_transfer(const SignalFrame& frame);

// Throws FrameCodecError for a missing or mistyped key or a buffer that
// from_flatbuffers rejects.
SignalFrame decode_frame_transfer(const nlohmann::ordered_json& message);

}  // namespace sensor
