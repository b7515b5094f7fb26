/*
 * Keeps one table of commands and one of messages, and builds, checks and reads records against
 * them. Senders go through make_command() or make_message(), which share make_record() and throw
 * on anything the type's row does not allow. Readers go through command_field() or
 * message_field(), which check no kinds and fill an absent key from the same row. The remaining
 * functions render values as Python-style text and convert frames and device info to and from
 * their wire form.
 */
#include "sensor/radio_worker/worker_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "sensor/signal_frame/frame_transfer.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor {
namespace {

using K = ValueKind;

// Shorthands for the tables: required, optional with a fallback, optional that may be the empty value.
FieldSpec required(std::string_view key, ValueKind kind) { return {key, kind, true, false, nullptr}; }
// The fallback serves readers only: make_record() leaves an absent key absent, and
// field_or_fallback() supplies the value later. An explicit null is refused for these fields,
// because nullable is false.
FieldSpec optional(std::string_view key, ValueKind kind, WireRecord fallback) {
  return {key, kind, false, false, std::move(fallback)};
}
// A reader gets null both for an absent key and for a stored null; only the record itself tells
// them apart.
FieldSpec nullable(std::string_view key, ValueKind kind) { return {key, kind, false, true, nullptr}; }

FieldSpec cmd_id() { return nullable("cmd_id", K::text); }
FieldSpec device_mac() { return required("device_mac", K::text); }

// "deadline_ms": when the sender stops waiting for the answer, on the machine's monotonic clock.
FieldSpec deadline() { return nullable("deadline_ms", K::integer); }

// Puts the three shared keys ahead of the command's own, so "connect" ends with 3 + 5 = 8 fields.
// Of the shared three, only "device_mac" must be given. The order here does not shape the record,
// which follows the sender's order.
RecordSpec device_command(std::string_view type, std::vector<FieldSpec> extra = {}) {
  std::vector<FieldSpec> fields{cmd_id(), device_mac(), deadline()};
  for (auto& f : extra) fields.push_back(std::move(f));
  return {type, std::move(fields)};
}

// The tables are never destroyed: threads still building or reading records while the process exits
// (a loop finishing its work) must not find them gone.
const std::vector<RecordSpec>& commands() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it. Afterwards the vector is const, so lookups need no lock, and pointers and spans
  // into it stay valid until the process is gone.
  static const std::vector<RecordSpec>& specs = *new std::vector<RecordSpec>([] {
    std::vector<RecordSpec> v;
    // The table asks only that "period" be a number: -1 passes make_command(), and it takes
    // scan_period_refusal() to turn it down.
    v.push_back({"scan_once", {cmd_id(), optional("period", K::number, 5000), deadline()}});
    // There is no "deadline_ms" in this row, so make_command() refuses one as an unknown key.
    v.push_back({"start_scan", {cmd_id(), optional("period", K::number, 5000)}});
    v.push_back({"stop_scan", {cmd_id()}});
    v.push_back({"terminate", {cmd_id()}});
    v.push_back({"set_log_dir",
                 {cmd_id(), nullable("dir", K::text), optional("enabled", K::boolean, true),
                  nullable("controller_log_path", K::text)}});
    v.push_back({"set_debug_enabled",
                 {cmd_id(), optional("enabled", K::boolean, true), nullable("controller_log_path", K::text)}});
    v.push_back(device_command("connect", {required("device_address", K::text), optional("name", K::text, ""),
                                           optional("service_data", K::text_map, WireRecord::object()),
                                           nullable("profile_log_path", K::text),
                                           optional("_is_reconnect", K::boolean, false)}));
    v.push_back(device_command("disconnect"));
    v.push_back(device_command("init", {optional("package_sample_count", K::integer, 16),
                                        optional("power_refresh_interval", K::integer, 0)}));
    v.push_back(device_command("start_notification"));
    v.push_back(device_command("stop_notification"));
    v.push_back(device_command("get_battery"));
    v.push_back(device_command("get_param", {optional("key", K::text, "")}));
    // "value" is a text field, so a number has to travel as "1"; a bare 1 is refused.
    v.push_back(device_command("set_param", {optional("key", K::text, ""), optional("value", K::text, "")}));
    // The table treats the three flags as independent: none of them, or several at once, still
    // make a valid record.
    v.push_back(device_command("set_tavelo_app_control", {optional("open", K::boolean, false),
                                                          optional("close", K::boolean, false),
                                                          optional("stop", K::boolean, false)}));
    v.push_back(device_command("set_tavelo_mode", {optional("mode", K::integer, 0)}));
    v.push_back(device_command("cancel_reconnect"));
    // Written out instead of using device_command(), because here "device_mac" may be absent or
    // null and no deadline is taken. The pause and stop rows for replay below follow the same
    // pattern.
    v.push_back({"force_link_drop", {cmd_id(), nullable("device_mac", K::text)}});
    v.push_back(device_command("replay_bin", {optional("path", K::text, ""), optional("realtime", K::boolean, true)}));
    v.push_back({"pause_replay_bin",
                 {cmd_id(), nullable("device_mac", K::text), optional("paused", K::boolean, true)}});
    v.push_back({"stop_replay_bin", {cmd_id(), nullable("device_mac", K::text)}});
    // "max_attempts" is an integer field, so 3.0 is refused, while the dispersion takes 5 as well
    // as 5.5.
    v.push_back({"multi_start_notification",
                 {cmd_id(), optional("device_macs", K::text_list, WireRecord::array()),
                  optional("max_delay_dispersion_ms", K::number, 5), optional("max_attempts", K::integer, 3),
                  deadline()}});
    v.push_back({"multi_stop_notification",
                 {cmd_id(), optional("device_macs", K::text_list, WireRecord::array()), deadline()}});
    return v;
  }());
  return specs;
}

// A row with just a type and fields takes the header's defaults: result queue, not droppable. The
// four rows marked droppable are the types named in DROPABLE_MSG_TYPES, a separate list that has
// to change together with them.
const std::vector<RecordSpec>& messages() {
  static const std::vector<RecordSpec>& specs = *new std::vector<RecordSpec>([] {
    const auto mac = [] { return nullable("device_mac", K::text); };
    std::vector<RecordSpec> v;
    // "cmd_id" is spelled out because no shorthand gives both required and nullable: the sender
    // must put the key in, though its value may be null. "result" may be null too, since its kind
    // accepts any value.
    v.push_back({"command_result",
                 {{"cmd_id", K::text, true, true, nullptr}, mac(), required("success", K::boolean),
                  required("result", K::any), nullable("chip_type", K::integer),
                  nullable("device_info", K::device_info), nullable("published_data_msgs", K::integer),
                  // The stream generation a confirmed start began or a stop ended: of "start_notification" and
                  // "stop_notification", and per MAC of the synchronised ones; 0 or absent when not known.
                  // A stop names with it the sample messages the ended stream published ("published_data_msgs",
                  // per MAC "published_data_msgs_per_device").
                  optional("stream_generation", K::integer, 0),
                  optional("stream_generations", K::map, WireRecord::object()),
                  optional("published_data_msgs_per_device", K::map, WireRecord::object())}});
    v.push_back({"state_changed", {mac(), required("state", K::text)}});
    // The droppable flag comes after the queue in RecordSpec, so the queue has to be named here
    // even though it is the default.
    v.push_back({"scan_once_result", {required("devices", K::record_list), nullable("cmd_id", K::text)},
                 MessageQueue::result, true});
    // A continuous pass carries back the "cmd_id" of the scanning session that asked for it.
    v.push_back({"devices", {required("devices", K::record_list), nullable("cmd_id", K::text)}, MessageQueue::result, true});
    // "stream_ended": the error ended the device's stream, which the handle then counts off.
    v.push_back({"error", {mac(), required("message", K::text), optional("stream_ended", K::boolean, false)},
                 MessageQueue::result, true});
    v.push_back({"device_info_update", {mac(), required("fields", K::map)}});
    v.push_back({"power_changed", {mac(), required("power", K::integer)}});
    // "stream_generation": the start the batches are of (0: not known).
    v.push_back({"signal_frame", {mac(), optional("stream_generation", K::integer, 0), required("data", K::frame_list)},
                 MessageQueue::data, true});
    // "error": why no back end can serve scans and connects (absent while one can).
    v.push_back({"backend_info", {required("backend", K::text), required("transport", K::text), nullable("error", K::text)}});
    return v;
  }());
  return specs;
}

const RecordSpec* find_spec(const std::vector<RecordSpec>& specs, std::string_view type) {
  const auto it = std::find_if(specs.begin(), specs.end(), [&](const RecordSpec& s) { return s.type == type; });
  return it == specs.end() ? nullptr : &*it;
}

// An empty list or map passes, as there is no item to fail. For a map the loop visits the values,
// so keys are not looked at.
bool all_of_items(const WireRecord& value, bool (WireRecord::*is_kind)() const noexcept) {
  return std::all_of(value.begin(), value.end(), [&](const WireRecord& item) { return (item.*is_kind)(); });
}

// Null fails each kind except "any"; make_record() lets it through for nullable fields before
// asking here. Lists and maps are checked one level deep, so what a record or a frame holds is
// left to whoever decodes it.
bool has_kind(const WireRecord& value, ValueKind kind) {
  switch (kind) {
    case K::text: return value.is_string();
    // Signed and unsigned integers both pass, but 5.0 does not, and no range is checked.
    case K::integer: return value.is_number_integer();
    case K::number: return value.is_number();
    case K::boolean: return value.is_boolean();
    case K::text_list: return value.is_array() && all_of_items(value, &WireRecord::is_string);
    case K::text_map: return value.is_object() && all_of_items(value, &WireRecord::is_string);
    case K::map:
    case K::device_info: return value.is_object();
    case K::record_list:
    case K::frame_list: return value.is_array() && all_of_items(value, &WireRecord::is_object);
    case K::any: return true;
  }
  // Each enumerator returns above, so this is reached only by a value outside the enum.
  return false;
}

// Throws at the first mismatch, so a caller never gets a half-built record. For example,
// "start_scan" with "period" given as the text "5" fails with: command "start_scan": "period"
// cannot be string.
WireRecord make_record(const RecordSpec* spec, std::string_view what, std::string_view type, const WireRecord& fields) {
  if (!spec) throw std::invalid_argument(fmt::format("unknown {} type \"{}\"", what, type));
  if (!fields.is_object()) throw std::invalid_argument(fmt::format("{} \"{}\": fields must be a map", what, type));
  WireRecord record = WireRecord::object();
  record["type"] = type;
  for (const auto& [key, value] : fields.items()) {
    // No row lists "type" as a field, so a sender who passes it among the fields is refused and
    // cannot overwrite the one set above.
    const FieldSpec* field = spec->field(key);
    if (!field) throw std::invalid_argument(fmt::format("{} \"{}\" has no key \"{}\"", what, type, key));
    if (!(value.is_null() && field->nullable) && !has_kind(value, field->kind)) {
      throw std::invalid_argument(
          fmt::format("{} \"{}\": \"{}\" cannot be {}", what, type, key, value.is_null() ? "null" : value.type_name()));
    }
    record[key] = value;
  }
  // The loop above sees only the keys that were given, so missing ones need this pass over the
  // row. Presence is enough here: a null "cmd_id" in "command_result" was already accepted.
  for (const auto& field : spec->fields) {
    if (field.required && !record.contains(field.key)) {
      throw std::invalid_argument(fmt::format("{} \"{}\" needs \"{}\"", what, type, field.key));
    }
  }
  return record;
}

// A stored value comes back as it is, even when null or of the wrong kind; the fallback is for
// absence alone. So "scan_once" without "period" reads as 5000. With no row for the type, stored
// keys can still be read and absent ones give null.
WireRecord field_or_fallback(const RecordSpec* spec, const WireRecord& record, std::string_view key) {
  if (record.is_object()) {
    const auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  const FieldSpec* field = spec ? spec->field(key) : nullptr;
  return field ? field->fallback : WireRecord(nullptr);
}

}  // namespace

const FieldSpec* RecordSpec::field(std::string_view key) const {
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.key == key; });
  return it == fields.end() ? nullptr : &*it;
}

const RecordSpec* command_spec(std::string_view type) { return find_spec(commands(), type); }
const RecordSpec* message_spec(std::string_view type) { return find_spec(messages(), type); }
std::span<const RecordSpec> command_specs() { return commands(); }
std::span<const RecordSpec> message_specs() { return messages(); }

WireRecord make_command(std::string_view type, const WireRecord& fields) {
  return make_record(command_spec(type), "command", type, fields);
}

WireRecord make_message(std::string_view type, const WireRecord& fields) {
  return make_record(message_spec(type), "message", type, fields);
}

std::optional<std::string> scan_period_refusal(const WireRecord& period) {
  if (period.is_number()) {
    // Reading as double lets integers and fractions share one test. Both ends pass, so 0 and
    // 86400000 are accepted and 86400001 is refused; NaN fails the comparisons and is refused too.
    const double ms = period.get<double>();
    if (ms >= 0 && ms <= static_cast<double>(MAX_SCAN_PERIOD_MS)) return std::nullopt;
  }
  return fmt::format("period must be a number of milliseconds from 0 to {}, got {}", MAX_SCAN_PERIOD_MS, py_repr(period));
}

// The view points at the string stored inside the record, so it must not outlive the record or a
// change to its "type".
std::string_view record_type(const WireRecord& record) {
  if (!record.is_object()) return {};
  const auto it = record.find("type");
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

WireRecord command_field(const WireRecord& command, std::string_view key) {
  return field_or_fallback(command_spec(record_type(command)), command, key);
}

WireRecord message_field(const WireRecord& message, std::string_view key) {
  return field_or_fallback(message_spec(record_type(message)), message, key);
}

// Calls itself for nested values, so a map holding a list of 1, 2.0 and null under "a" becomes
// {'a': [1, 2.0, None]}.
std::string py_repr(const WireRecord& value) {
  switch (value.type()) {
    case WireRecord::value_t::null: return std::string(py_none);
    case WireRecord::value_t::boolean: return py_bool(value.get<bool>());
    case WireRecord::value_t::string: return py_str_repr(value.get_ref<const std::string&>());
    case WireRecord::value_t::number_integer:
    case WireRecord::value_t::number_unsigned: return value.dump();
    case WireRecord::value_t::number_float: return py_float(value.get<double>());
    case WireRecord::value_t::array: {
      std::string out = "[";
      for (const auto& item : value) {
        // More than the opening bracket in the text means an item is already there, so the
        // separator goes between items only.
        if (out.size() > 1) out += ", ";
        out += py_repr(item);
      }
      return out + "]";
    }
    case WireRecord::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : value.items()) {
        if (out.size() > 1) out += ", ";
        out += py_str_repr(key) + ": " + py_repr(item);
      }
      return out + "}";
    }
    default: return value.dump();  // byte strings do not appear in texts
  }
}

// No frames give an empty list, not null, which frame_views_from_wire() would refuse.
WireRecord frames_to_wire(std::span<const SignalFrame> frames) {
  WireRecord list = WireRecord::array();
  for (const auto& frame : frames) list.push_back(encode_frame_transfer(frame));
  return list;
}

// Views of all items are taken before the first frame is decoded. The views refer to bytes in
// `data`, which therefore has to stay unchanged until the loop is done. A failure in either step
// throws and no frames are returned.
std::vector<SignalFrame> frames_from_wire(const WireRecord& data) {
  std::vector<FrameTransferView> views;
  frame_views_from_wire(data, views);
  std::vector<SignalFrame> frames(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) decode_frame_transfer(views[i], frames[i]);
  return frames;
}

// Emptying comes before the check, so a refused `data` leaves no views from an earlier call. If a
// later item throws, `out` keeps those before it: a bad third item leaves two. A vector reused
// between calls keeps its capacity.
void frame_views_from_wire(const WireRecord& data, std::vector<FrameTransferView>& out) {
  out.clear();
  if (!data.is_array()) throw FrameCodecError("signal_frame data: not a list");
  for (const auto& item : data) out.push_back(frame_transfer_view(item));
}

WireRecord device_info_to_wire(const std::optional<DeviceInfo>& info) { return info ? info->to_json() : WireRecord(nullptr); }

std::optional<DeviceInfo> device_info_from_wire(const WireRecord& value) {
  // Null has to be handled before the map test below, which would otherwise throw for it.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw std::invalid_argument(fmt::format("device_info cannot be {}", value.type_name()));
  return DeviceInfo::from_json(value);
}

}  // namespace sensor
