/*
 * Packs a batch's encoded bytes and its time base into an ordered JSON map, and unpacks them on
 * the receiving side. Reading goes in two steps: the map is first checked and turned into a view
 * that borrows its bytes, then the view is decoded into a frame. Between the two, views can be
 * copied into a reusable batch when their source will not last. A sender can also reuse one map by
 * swapping the next batch's bytes into it.
 */
#include "sensor/signal_frame/frame_transfer.hpp"

#include <string_view>

#include <fmt/format.h>

namespace sensor {
namespace {

constexpr std::string_view kBytes = frame_transfer_keys::BYTES;
constexpr std::string_view kStartTimeStamp = frame_transfer_keys::START_TIME_STAMP;
constexpr std::string_view kDelay = frame_transfer_keys::DELAY;
constexpr std::string_view kStartTimeSec = frame_transfer_keys::START_TIME_SEC;

// Looks a key up and applies the type predicate passed as a member pointer, so callers can read
// the returned value without a further type check. The reference points into the message.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& message, std::string_view key,
                                     bool (nlohmann::ordered_json::*is_type)() const noexcept, std::string_view wanted) {
  // Tested first, as a lookup in a non-object finds nothing and would be reported as a missing
  // key.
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
  return encode_frame_transfer(frame.to_flatbuffers(), frame._startTimeStamp, frame._delay, frame._startTimeSec);
}

nlohmann::ordered_json encode_frame_transfer(std::vector<std::uint8_t>&& flatbuffers, std::int64_t start_time_stamp,
                                             std::int64_t delay, double start_time_sec) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  // The bytes go in last: an ordered map copies its values whenever it grows.
  message[kBytes] = nullptr;
  message[kStartTimeStamp] = start_time_stamp;
  message[kDelay] = delay;
  message[kStartTimeSec] = start_time_sec;
  // Replaces the null stored above: the key keeps its first place and no entry is added, so the
  // map does not grow with the bytes inside.
  message[kBytes] = nlohmann::ordered_json::binary(std::move(flatbuffers));
  return message;
}

bool refill_frame_transfer(nlohmann::ordered_json& message, std::vector<std::uint8_t>& flatbuffers,
                           std::int64_t start_time_stamp, std::int64_t delay, double start_time_sec) {
  if (!message.is_object() || message.size() != 4) return false;
  const auto bytes = message.find(kBytes);
  if (bytes == message.end() || !bytes->is_binary()) return false;
  std::vector<std::uint8_t>& held = bytes->get_binary();
  // Comes after both checks, so a false return leaves the caller's buffer and the map untouched.
  held.swap(flatbuffers);
  message[kStartTimeStamp] = start_time_stamp;
  message[kDelay] = delay;
  message[kStartTimeSec] = start_time_sec;
  return true;
}

void FrameTransferBatch::assign(std::span<const FrameTransferView> batches) {
  // The list never shrinks, which keeps the spare buffers: three batches after five leave five
  // copies, with count_ at 3.
  if (copies_.size() < batches.size()) copies_.resize(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    copies_[i].flatbuffers.assign(batches[i].flatbuffers.begin(), batches[i].flatbuffers.end());
    copies_[i].time_base = batches[i];
    // The copied view still points at the reader's memory, which may be gone later, so that span
    // is dropped.
    copies_[i].time_base.flatbuffers = {};
  }
  count_ = batches.size();
}

// Joins the stored time base with a span over the owned bytes, valid until the next assign. The
// index is not checked and must be below size().
FrameTransferView FrameTransferBatch::operator[](std::size_t i) const {
  FrameTransferView view = copies_[i].time_base;
  view.flatbuffers = copies_[i].flatbuffers;
  return view;
}

FrameTransferView frame_transfer_view(const nlohmann::ordered_json& message) {
  using json = nlohmann::ordered_json;
  // The keys are checked in this order, so the first bad one is the one reported. The start time
  // accepts integers too, so a whole number such as 0 passes.
  return {member(message, kBytes, &json::is_binary, "bytes").get_binary(),
          member(message, kStartTimeStamp, &json::is_number_integer, "an integer").get<std::int64_t>(),
          member(message, kDelay, &json::is_number_integer, "an integer").get<std::int64_t>(),
          member(message, kStartTimeSec, &json::is_number, "a number").get<double>()};
}

SignalFrame& decode_frame_transfer(const FrameTransferView& transfer, SignalFrame& frame, ChannelSource* pool) {
  // Must run before the time base is written, because it resets the frame first.
  SignalFrame::from_flatbuffers_pooled(transfer.flatbuffers, frame, pool);
  frame._startTimeStamp = transfer.start_time_stamp;
  frame._delay = transfer.delay;
  frame._startTimeSec = transfer.start_time_sec;
  return frame;
}

SignalFrame decode_frame_transfer(const nlohmann::ordered_json& message) {
  SignalFrame frame;
  decode_frame_transfer(frame_transfer_view(message), frame);
  return frame;
}

}  // namespace sensor
