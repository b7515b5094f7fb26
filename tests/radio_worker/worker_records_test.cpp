/*
 * Checks the records a radio worker exchanges as CBOR: building them, encoding and decoding them,
 * and reading their fields with defaults. Commands and messages have separate builders and spec
 * tables, and the tests compare both tables with hand-written sample records, so a type added to a
 * spec needs a sample here too. Most tests build a record, pass it through the wire form and
 * compare it with what went in, while the golden-byte tests pin the encoding itself. Signal frames
 * and device info have converters of their own, which are tested inside the messages that carry
 * them.
 */
#include "sensor/radio_worker/worker_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Through the wire form and back.
WireRecord round_trip(const WireRecord& record) { return WireRecord::from_cbor(WireRecord::to_cbor(record)); }

// Returns the keys in iteration order, so a comparison of two lists also notices a changed order.
std::vector<std::string> keys_of(const WireRecord& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// The type stands apart from the fields because the builders take it as a separate argument and
// put it into the record themselves.
struct TypedFields {
  std::string type;
  WireRecord fields;
};

// One record of every type, every key set, in the order the senders use.
const std::vector<TypedFields> COMMANDS = {
    {"scan_once", {{"period", 3000}}},
    {"start_scan", {{"period", 2500.5}}},
    {"stop_scan", WireRecord::object()},
    {"terminate", WireRecord::object()},
    {"set_log_dir", {{"dir", "/tmp/logs"}, {"enabled", false}, {"controller_log_path", "/tmp/logs/c.txt"}}},
    {"set_debug_enabled", {{"enabled", true}, {"controller_log_path", nullptr}}},
    {"connect",
     {{"device_mac", "0A:1B:2C:3D:4E:5F"}, {"device_address", "E1:E2:E3:E4:E5:E6"}, {"name", "S1"},
      {"service_data", {{"0000ffd0-0000-1000-8000-00805f9b34fb", "0a1b2c3d4e5f"}}},
      {"profile_log_path", "/tmp/p.txt"}, {"_is_reconnect", true}, {"cmd_id", "id-1"}}},
    {"disconnect", {{"device_mac", "AA"}, {"cmd_id", "id-2"}}},
    {"init", {{"device_mac", "AA"}, {"package_sample_count", 32}, {"power_refresh_interval", 60000}}},
    {"start_notification", {{"device_mac", "AA"}}},
    {"stop_notification", {{"device_mac", "AA"}}},
    {"get_battery", {{"device_mac", "AA"}}},
    {"get_param", {{"device_mac", "AA"}, {"key", "FILTER"}}},
    {"set_param", {{"device_mac", "AA"}, {"key", "FILTER"}, {"value", "ON"}}},
    {"set_tavelo_app_control", {{"device_mac", "AA"}, {"open", true}, {"close", false}, {"stop", true}}},
    {"set_tavelo_mode", {{"device_mac", "AA"}, {"mode", 2}}},
    {"cancel_reconnect", {{"device_mac", "AA"}}},
    {"force_link_drop", {{"device_mac", "AA"}}},
    {"replay_bin", {{"device_mac", "AA"}, {"path", "/tmp/a.bin"}, {"realtime", false}}},
    {"pause_replay_bin", {{"device_mac", "AA"}, {"paused", false}}},
    {"stop_replay_bin", {{"device_mac", nullptr}}},
    {"multi_start_notification",
     {{"device_macs", {"AA", "BB"}}, {"max_delay_dispersion_ms", 7.5}, {"max_attempts", 4}, {"cmd_id", "id-3"}}},
    {"multi_stop_notification", {{"device_macs", WireRecord::array()}, {"cmd_id", "id-4"}}},
};

// The command_result sample has no device_info; the device info test further down covers that key,
// both filled and null. The empty lists under "devices" and "data" show that a batch with nothing
// in it is still a valid message.
const std::vector<TypedFields> MESSAGES = {
    {"command_result",
     {{"cmd_id", "id-1"}, {"device_mac", "AA"}, {"success", true}, {"result", true}, {"chip_type", 1}}},
    {"state_changed", {{"device_mac", "AA"}, {"state", "Ready"}}},
    {"scan_once_result",
     {{"devices",
       {{{"address", "E1"}, {"name", "S1"}, {"rssi", -60}, {"mac", "AA"}, {"service_uuids", {"u"}},
         {"service_data", {{"u", "ab01"}}}}}}}},
    {"devices", {{"devices", WireRecord::array()}}},
    {"error", {{"message", "scan_once failed: boom"}}},
    {"device_info_update", {{"device_mac", "AA"}, {"fields", {{"ConnectionIntervalMs", 7.5}, {"MTUSize", 247}}}}},
    {"power_changed", {{"device_mac", "AA"}, {"power", -1}}},
    {"signal_frame", {{"device_mac", "AA"}, {"data", WireRecord::array()}}},
    {"backend_info", {{"backend", "bumble"}, {"transport", "usb:1-2,usb:1-3!"}}},
};

// Checks one built record against the fields it was made from. The expected key list starts with
// "type" and continues in the order the caller gave, so {"device_mac", "cmd_id"} must come back as
// type, device_mac, cmd_id. The keys are compared separately from the values so that a failure
// shows the order that was found.
void expect_round_trip(const WireRecord& built, const std::string& type, const WireRecord& fields) {
  std::vector<std::string> expected_keys{"type"};
  for (const auto& item : fields.items()) expected_keys.push_back(item.key());
  const WireRecord back = round_trip(built);
  EXPECT_EQ(back, built) << type;
  EXPECT_EQ(keys_of(back), expected_keys) << type;
  EXPECT_EQ(back["type"], type);
}

// Works in two directions: the samples must survive the round trip, and then each spec must have
// been met by a sample. The "command " and "message " prefixes keep the two sets of names apart,
// so a command sample cannot satisfy a message spec of the same name.
TEST(WorkerRecords, EveryCommandAndMessageTypeRoundTrips) {
  std::set<std::string> seen;
  for (const auto& [type, fields] : COMMANDS) {
    expect_round_trip(make_command(type, fields), type, fields);
    seen.insert("command " + type);
  }
  for (const auto& [type, fields] : MESSAGES) {
    expect_round_trip(make_message(type, fields), type, fields);
    seen.insert("message " + type);
  }
  for (const auto& spec : command_specs()) EXPECT_TRUE(seen.count("command " + std::string(spec.type))) << spec.type;
  for (const auto& spec : message_specs()) EXPECT_TRUE(seen.count("message " + std::string(spec.type))) << spec.type;
}

// Three states must survive encoding: a key that is missing, a key holding null, and a key holding
// an empty text or map. An encoder that dropped nulls or empty values would merge them.
TEST(WorkerRecords, AbsentNullAndEmptyStayDistinct) {
  const WireRecord cmd = round_trip(make_command("connect", {{"device_mac", "AA"},
                                                         {"device_address", "E1"},
                                                         {"name", ""},
                                                         {"service_data", WireRecord::object()},
                                                         {"cmd_id", nullptr}}));
  // Presence is tested with contains() because command_field() cannot tell the cases apart here:
  // it gives null both for the stored null in cmd_id and for the absent profile_log_path.
  EXPECT_TRUE(cmd.contains("cmd_id"));
  EXPECT_TRUE(cmd["cmd_id"].is_null());
  EXPECT_EQ(cmd["name"], "");
  EXPECT_TRUE(cmd["service_data"].is_object() && cmd["service_data"].empty());
  EXPECT_FALSE(cmd.contains("profile_log_path"));

  // A reader gets the stored value when a key is present, null included, and the fallback otherwise.
  EXPECT_TRUE(command_field(cmd, "cmd_id").is_null());
  EXPECT_EQ(command_field(cmd, "name"), "");
  EXPECT_TRUE(command_field(cmd, "profile_log_path").is_null());
  // The command was built without this key, so the false comes from the reader's fallback and not
  // from the record.
  EXPECT_EQ(command_field(cmd, "_is_reconnect"), false);
}

TEST(WorkerRecords, ReadersTakeTheDefaultsOfAbsentKeys) {
  struct Case {
    const char* type;
    const char* key;
    WireRecord expected;
  };
  // Expected fallback per type and key. The same key can differ between types, so the type is part
  // of the lookup. The last row shows that an unknown type yields null instead of an exception,
  // unlike the builders, which throw for one.
  const std::vector<Case> cases = {
      {"scan_once", "period", 5000},
      {"start_scan", "period", 5000},
      {"set_log_dir", "dir", nullptr},
      {"set_log_dir", "enabled", true},
      {"set_debug_enabled", "enabled", true},
      {"connect", "name", ""},
      {"connect", "service_data", WireRecord::object()},
      {"init", "package_sample_count", 16},
      {"init", "power_refresh_interval", 0},
      {"get_param", "key", ""},
      {"set_param", "value", ""},
      {"set_tavelo_app_control", "stop", false},
      {"set_tavelo_mode", "mode", 0},
      {"force_link_drop", "device_mac", nullptr},
      {"replay_bin", "path", ""},
      {"replay_bin", "realtime", true},
      {"pause_replay_bin", "paused", true},
      {"multi_start_notification", "device_macs", WireRecord::array()},
      {"multi_start_notification", "max_delay_dispersion_ms", 5},
      {"multi_start_notification", "max_attempts", 3},
      {"multi_stop_notification", "device_macs", WireRecord::array()},
      {"no_such_type", "period", nullptr},
  };
  for (const auto& c : cases) {
    // The record is written out directly, with nothing but its type, because make_command() would
    // refuse several of these for their missing required keys, for example connect without
    // device_address.
    EXPECT_EQ(command_field(WireRecord{{"type", c.type}}, c.key), c.expected) << c.type << " " << c.key;
  }
  EXPECT_TRUE(message_field(WireRecord{{"type", "error"}}, "device_mac").is_null());
}

// The rules are set per type and key. A null device_mac is refused for init although the
// stop_replay_bin sample above carries one, and a fraction is refused for package_sample_count
// although start_scan accepts a period of 2500.5.
TEST(WorkerRecords, BuildersRefuseWhatNoSenderMaySend) {
  struct Case {
    const char* what;
    bool command;
    const char* type;
    WireRecord fields;
  };
  // Each row is meant to break one rule, so keep the rest of its fields valid; otherwise the
  // exception could come from a different check than the one named in the label. The command flag
  // picks the builder, which is how "connect" can be tried as a message type.
  const std::vector<Case> cases = {
      {"unknown type", true, "reboot", WireRecord::object()},
      {"unknown key", true, "scan_once", {{"perod", 10}}},
      {"text for a number", true, "scan_once", {{"period", "10"}}},
      {"float for an integer", true, "init", {{"device_mac", "AA"}, {"package_sample_count", 1.5}}},
      {"null for a required text", true, "init", {{"device_mac", nullptr}}},
      {"missing required key", true, "connect", {{"device_mac", "AA"}}},
      {"non-text service data", true, "connect", {{"device_mac", "AA"}, {"device_address", "E"}, {"service_data", {{"u", 1}}}}},
      {"non-text MAC in a list", true, "multi_stop_notification", {{"device_macs", {"AA", 1}}}},
      {"reply without success", false, "command_result", {{"cmd_id", "x"}, {"result", true}}},
      {"reply without cmd_id", false, "command_result", {{"success", true}, {"result", true}}},
      {"message type of a command", false, "connect", WireRecord::object()},
      {"batch list of non-maps", false, "signal_frame", {{"device_mac", "AA"}, {"data", {1, 2}}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.command ? make_command(c.type, c.fields) : make_message(c.type, c.fields), std::invalid_argument)
        << c.what;
  }
}

// CBOR written out by hand: a text of fewer than 24 bytes is 0x60 + length, then its bytes.
void put_text(Bytes& out, std::string_view s) {
  // Longer texts need a separate length byte in CBOR, which this helper does not write. For
  // example, "connect" has 7 bytes and gets the head 0x67. A failed ASSERT leaves just this
  // helper, and the calling test carries on with incomplete bytes.
  ASSERT_LT(s.size(), 24u);
  out.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

TEST(WorkerRecords, ConnectCommandGoldenBytes) {
  // The head of a small map is 0xA0 plus its number of pairs: "type" and the five fields make 6.
  // The nested service_data map counts as one pair here and has its own head.
  Bytes expected{0xA6};  // map of 6
  put_text(expected, "type");
  put_text(expected, "connect");
  put_text(expected, "device_mac");
  put_text(expected, "0A:1B:2C:3D:4E:5F");
  put_text(expected, "device_address");
  put_text(expected, "E1");
  put_text(expected, "name");
  put_text(expected, "S1");
  put_text(expected, "service_data");
  expected.push_back(0xA1);  // map of 1
  // A shortened key, since a full 36-character UUID would exceed the 23 bytes put_text() can
  // write.
  put_text(expected, "0000ffd0");
  put_text(expected, "0a1b");
  put_text(expected, "cmd_id");
  put_text(expected, "c1");

  const WireRecord cmd = make_command("connect", {{"device_mac", "0A:1B:2C:3D:4E:5F"},
                                              {"device_address", "E1"},
                                              {"name", "S1"},
                                              {"service_data", {{"0000ffd0", "0a1b"}}},
                                              {"cmd_id", "c1"}});
  // Both directions are compared with the fixed bytes. A round trip alone would still pass if the
  // encoder and the decoder changed in the same way.
  EXPECT_EQ(WireRecord::to_cbor(cmd), expected);
  EXPECT_EQ(WireRecord::from_cbor(expected), cmd);
}

TEST(WorkerRecords, CommandResultGoldenBytes) {
  Bytes expected{0xA5};  // map of 5
  put_text(expected, "type");
  put_text(expected, "command_result");
  put_text(expected, "cmd_id");
  put_text(expected, "c1");
  put_text(expected, "device_mac");
  // An explicit null takes a byte on the wire and counts among the five pairs; it is not left out.
  expected.push_back(0xF6);  // null
  put_text(expected, "success");
  expected.push_back(0xF4);  // false
  put_text(expected, "result");
  // CBOR stores a negative integer n as -1 - n under the 0x20 head, so -1 becomes 0 and fits in
  // the single byte 0x20. The result field thus carries an integer here, where other samples carry
  // a boolean.
  expected.push_back(0x20);  // -1

  const WireRecord reply =
      make_message("command_result", {{"cmd_id", "c1"}, {"device_mac", nullptr}, {"success", false}, {"result", -1}});
  EXPECT_EQ(WireRecord::to_cbor(reply), expected);
  EXPECT_EQ(WireRecord::from_cbor(expected), reply);
}

// Fills a frame with two channels of three samples, sends it inside a signal_frame message and
// compares what comes back exactly, without a tolerance.
TEST(WorkerRecords, SignalFrameKeepsItsTimeBaseAndFloat32Values) {
  SignalFrame frame;
  frame._deviceMac = "0A:1B:2C:3D:4E:5F";
  frame._notifyKind = NotifyKind::NTF_EEG;
  frame._sampleRate = 250.0;
  frame._channelCount = 2;
  frame._packageSampleCount = 3;
  frame._channelMask = 0b11;
  // Too large for 32 bits, so a narrower integer anywhere on the way would change it. The start
  // time in seconds below likewise needs a double: at that size neighbouring floats lie 128
  // seconds apart.
  frame._startTimeStamp = 1'765'000'000'123;
  frame._delay = 37;
  frame._startTimeSec = 1'765'000'000.123456;
  // Picked to expose a lossy conversion: -0.1 has no exact binary form, 3.4e38 is close to the
  // largest float and 1e-38 is below the smallest normal one.
  const float values[] = {1.5f, -0.1f, 3.4e38f, 1e-38f, 0.0f, -123456.789f};
  for (int c = 0; c < 2; ++c) {
    SignalFrame::Channel channel;
    for (int s = 0; s < 3; ++s) {
      Sample sample;
      // The values are laid out channel by channel. Channel 1, sample 2 takes index 1 * 3 + 2 = 5,
      // which is -123456.789f, and gets raw value -5 and sample index 102.
      sample._data = values[c * 3 + s];
      sample._rawData = -(c * 3 + s);
      sample._sampleIndex = 100 + s;
      sample._channelIndex = c;
      sample._absTimeStampInSec = frame._startTimeSec + s / 250.0;
      // Marks just the middle sample of a channel, so a flag that is shifted or applied to the
      // whole channel shows up.
      sample._isLost = s == 1;
      channel.push_back(sample);
    }
    frame._channelSamples.push_back(std::move(channel));
  }

  // The frame is sent twice and the second copy is the one examined, which proves that a batch of
  // more than one frame is decoded past its first entry.
  const WireRecord msg = round_trip(make_message(
      "signal_frame", {{"device_mac", frame._deviceMac}, {"data", frames_to_wire(std::vector<SignalFrame>{frame, frame})}}));
  const auto frames = frames_from_wire(msg["data"]);
  ASSERT_EQ(frames.size(), 2u);
  const SignalFrame& back = frames[1];
  EXPECT_EQ(back._startTimeStamp, frame._startTimeStamp);
  EXPECT_EQ(back._delay, frame._delay);
  EXPECT_EQ(back._startTimeSec, frame._startTimeSec);
  EXPECT_EQ(back._deviceMac, frame._deviceMac);
  EXPECT_EQ(back._notifyKind, NotifyKind::NTF_EEG);
  // The sizes are asserted, not just expected, because the loops below index into these vectors.
  ASSERT_EQ(back._channelSamples.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(back._channelSamples[c].size(), 3u);
    for (int s = 0; s < 3; ++s) {
      const float got = static_cast<float>(back._channelSamples[c][s]._data);
      // Comparing the bytes is stricter than ==, which would accept -0.0 for 0.0.
      EXPECT_EQ(std::memcmp(&got, &values[c * 3 + s], sizeof got), 0) << c << "," << s;
      EXPECT_EQ(back._channelSamples[c][s]._sampleIndex, 100 + s);
      EXPECT_EQ(back._channelSamples[c][s]._isLost, s == 1);
    }
  }
}

TEST(WorkerRecords, DamagedFrameBytesAreRefused) {
  WireRecord item = frames_to_wire(std::vector<SignalFrame>{SignalFrame{}})[0];
  // A reference into item, so the resize below shortens the stored bytes themselves. This must
  // happen before item is copied into the array that is decoded.
  auto& bytes = item["flatbuffers"].get_binary();
  bytes.resize(bytes.size() / 2);
  EXPECT_THROW(frames_from_wire(WireRecord::array({item})), FrameCodecError);
  // The outer shape is checked as well: a map in place of the list of frames gives the same error
  // type as damaged bytes.
  EXPECT_THROW(frames_from_wire(WireRecord::object()), FrameCodecError);
}

TEST(WorkerRecords, DeviceInfoTravelsWithAllItsFields) {
  DeviceInfo info;
  // A distinct, non-default value in every field, of the field's own type.
  int n = 1;
  // The default object's own JSON serves as the template, so a field added to DeviceInfo and its
  // to_json() is covered without editing this test.
  WireRecord fields = info.to_json();
  for (auto& [key, value] : fields.items()) {
    // The default's type decides the new value: the third field would become "v3", 1003 or 3.25.
    // The running number makes two swapped fields visible, and .25 is exact in binary, so equality
    // is reliable.
    if (value.is_string()) value = "v" + std::to_string(n);
    else if (value.is_number_integer()) value = 1000 + n;
    else value = n + 0.25;
    ++n;
  }
  // Guards the template: a field counted in kFieldCount but missing from to_json() would otherwise
  // go unnoticed by the comparison below.
  ASSERT_EQ(fields.size(), DeviceInfo::kFieldCount);
  info.apply(fields);

  const WireRecord reply = round_trip(make_message("command_result", {{"cmd_id", "c"},
                                                                  {"device_mac", "AA"},
                                                                  {"success", true},
                                                                  {"result", true},
                                                                  {"device_info", device_info_to_wire(info)}}));
  const auto back = device_info_from_wire(reply["device_info"]);
  ASSERT_TRUE(back);
  // Comparing with fields rather than with info also checks that apply() took over all the values.
  EXPECT_EQ(back->to_json(), fields);

  // Without device info the key is still sent, holding a value that decodes to an empty optional.
  // That is a valid outcome, whereas a text in its place is an error.
  const WireRecord failed = round_trip(make_message(
      "command_result",
      {{"cmd_id", "c"}, {"success", false}, {"result", false}, {"device_info", device_info_to_wire(std::nullopt)}}));
  EXPECT_TRUE(failed.contains("device_info"));
  EXPECT_FALSE(device_info_from_wire(failed["device_info"]));
  EXPECT_THROW(device_info_from_wire(WireRecord("text")), std::invalid_argument);
  // A wrong value that is no valid UTF-8 still fails with the codec's own error, not the JSON library's.
  EXPECT_THROW(device_info_from_wire(WireRecord{{"EmgChannelCount", "\xff\xfe"}}), std::invalid_argument);
}

TEST(WorkerRecords, DroppableTypesAndQueues) {
  std::vector<std::string> droppable;
  for (const auto& spec : message_specs()) {
    if (spec.droppable) droppable.emplace_back(spec.type);
    // Holds both ways: signal_frame must use the data queue, and no other message type may.
    EXPECT_EQ(spec.queue == MessageQueue::data, spec.type == "signal_frame") << spec.type;
  }
  const std::set<std::string> expected(std::begin(DROPABLE_MSG_TYPES), std::end(DROPABLE_MSG_TYPES));
  // Compared as sets, so the order of the specs does not have to match the order of the constant
  // list.
  EXPECT_EQ(std::set<std::string>(droppable.begin(), droppable.end()), expected);
  // The sets above lose the order, so the first position is pinned separately.
  EXPECT_EQ(DROPABLE_MSG_TYPES[0], "signal_frame");
}

}  // namespace
}  // namespace sensor
