#include "sensor/signal_frame/frame_transfer.hpp"

#include <string_view>

#include <fmt/format.h>

namespace sensor {
namespace {

constexpr std::string_view kBytes = "flatbuffers";
constexpr std::string_view kStartTimeStamp = "startTimeStamp";
constexpr std::string_view kDelay = "delay";
constexpr std::string_view kStartTimeSec = "startTimeSec";

const nlohmann::ordered_json& member(const nlohmann::ordered_json& message, std::string_view key,
                                     bool (nlohmann::ordered_json::*is_type)() const noexcept, std::string_view wanted) {
  if (!message.is_object()) throw FrameCodecError("SignalFrame transfer: not a map");
  auto it = message.find(key);
  if (it == message.end()) throw FrameCodecError(fmt::format("SignalFrame transfer: missing \"{}\"", key));
  if (!((*it).*is_type)()) {
    throw FrameCodecError(fmt::format("SignalFrame transfer: \"{}\" is {}, not {}", key, it->type_name(), wanted));
  }
  return *it;
}

}  // namespace

nlohmann::ordered_json encode_frame_transfer(const SignalFrame& frame) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message[kBytes] = nlohmann::ordered_json::binary(frame.to_flatbuffers());
  message[kStartTimeStamp] = frame._startTimeStamp;
  message[kDelay] = frame._delay;
  message[kStartTimeSec] = frame._startTimeSec;
  return message;
}

SignalFrame decode_frame_transfer(const nlohmann::ordered_json& message) {
  using json = nlohmann::ordered_json;
  const auto& bytes = member(message, kBytes, &json::is_binary, "bytes").get_binary();
  const auto start_ms = member(message, kStartTimeStamp, &json::is_number_integer, "an integer").get<std::int64_t>();
  const auto delay = member(message, kDelay, &json::is_number_integer, "an integer").get<std::int64_t>();
  const auto start_sec = member(message, kStartTimeSec, &json::is_number, "a number").get<double>();

  SignalFrame frame = SignalFrame::from_flatbuffers(bytes);
  frame._startTimeStamp = start_ms;
  frame._delay = delay;
  frame._startTimeSec = start_sec;
  return frame;
}

}  // namespace sensor
