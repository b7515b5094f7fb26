#pragma once
// Worker commands and Worker messages: the self-describing records on the three queues between the
// application and the radio worker. A record is an ordered map whose first key is "type"; the other
// keys follow in the order the sender gives them. Absent, null (the empty value) and empty texts,
// lists and maps are distinct values and stay so on the wire.
//
// The tables here name every type with its keys, value kinds and the value a reader takes for an
// absent key. Builders refuse unknown keys, mistyped values and missing required keys, so a sender's
// mistake shows where it is made.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/peer_record/device_info.hpp"
#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {

using WireRecord = nlohmann::ordered_json;

enum class ValueKind {
  text,
  integer,
  number,        // integer or floating point
  boolean,
  text_list,
  text_map,      // map of texts ("service_data": service UUID to hexadecimal text)
  map,           // any map ("fields", a multi-device stream result inside "result")
  record_list,   // list of maps (scan result records)
  device_info,   // a DeviceInfo as the map of its fields
  frame_list,    // SignalFrame batches in their transfer form
  any,           // "result": boolean, integer, text or map
};

struct FieldSpec {
  std::string_view key;
  ValueKind kind;
  bool required = false;  // the sender always puts it in
  bool nullable = false;  // the empty value is a valid value
  WireRecord fallback;        // what a reader takes when the key is absent; null: the empty value
};

enum class MessageQueue { result, data };

struct RecordSpec {
  std::string_view type;
  std::vector<FieldSpec> fields;
  MessageQueue queue = MessageQueue::result;  // messages only
  bool droppable = false;                     // messages only: may give way under back-pressure

  const FieldSpec* field(std::string_view key) const;
};

// The message types that may be discarded under back-pressure, in this order.
inline constexpr std::string_view DROPABLE_MSG_TYPES[] = {"signal_frame", "devices", "scan_once_result", "error"};

// Null for a type that is not a Worker command / Worker message.
const RecordSpec* command_spec(std::string_view type);
const RecordSpec* message_spec(std::string_view type);
std::span<const RecordSpec> command_specs();
std::span<const RecordSpec> message_specs();

// {"type": type, then `fields` in their order}. Throws std::invalid_argument for an unknown type,
// an unknown key, a value of the wrong kind or a missing required key.
WireRecord make_command(std::string_view type, const WireRecord& fields = WireRecord::object());
WireRecord make_message(std::string_view type, const WireRecord& fields = WireRecord::object());

// The longest pass a "scan_once" or "start_scan" command may ask for: a day, in milliseconds.
inline constexpr std::int64_t MAX_SCAN_PERIOD_MS = 86'400'000;
// Why a scan command's "period" will not do; nullopt for a number of milliseconds from 0 to
// MAX_SCAN_PERIOD_MS.
std::optional<std::string> scan_period_refusal(const WireRecord& period);

// The record's "type"; empty when missing or not a text.
std::string_view record_type(const WireRecord& record);

// The value under `key`: the stored one (null included) when present, else the fallback that the
// record's type gives for an absent key (null when it gives none or the type is unknown).
WireRecord command_field(const WireRecord& command, std::string_view key);
WireRecord message_field(const WireRecord& message, std::string_view key);

// A value as the kit's result texts and log lines show it: 'text', True and False, None, decimal
// integers, shortest floats with a point (2.0), [lists] and {maps} in their order.
std::string py_repr(const WireRecord& value);

// Objects of the kit inside messages.
WireRecord frames_to_wire(std::span<const SignalFrame> frames);
// Throws FrameCodecError when an item is not a well-formed batch (the FlatBuffers verifier runs on
// each).
std::vector<SignalFrame> frames_from_wire(const WireRecord& data);
// The batches of `data` as they are, into `out` (emptied first; its bytes stay in `data`). Throws
// FrameCodecError when `data` is not a list of transfer maps.
void frame_views_from_wire(const WireRecord& data, std::vector<FrameTransferView>& out);
// Null (the empty value) when `info` is empty.
WireRecord device_info_to_wire(const std::optional<DeviceInfo>& info);
// Empty for null; throws std::invalid_argument for anything but null or a map of DeviceInfo fields.
std::optional<DeviceInfo> device_info_from_wire(const WireRecord& value);

}  // namespace sensor
