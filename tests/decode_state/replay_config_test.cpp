/*
 * Checks how a decode context loads a replay configuration map and exports it again. Each test
 * loads a map through the fixture, often full_config() or a variation of it, then compares the
 * exported map, the context's getters or the journal. Loads on one context build on each other: a
 * slot that the new map leaves out or gives wrongly keeps its earlier frame, while missing
 * top-level values mostly fall back to defaults. Many tests therefore load a good map first and a
 * changed one second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sensor/trace_store/bin_config.hpp"
#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

// A slot map as a configured EEG frame would export it.
ReplayConfig eeg_slot() {
  // Tests compare this map with the exported one field by field, so the values must also pass slot
  // validation. The mask 255 sets the low eight bits, one for each of the eight channels, and the
  // minimum of 5 samples stays within the package's 10.
  return ReplayConfig{{"type_index", 0},         {"notify_kind", 16},      {"sample_rate", 250.0},
                      {"channel_count", 8},      {"package_sample_count", 10},
                      {"min_package_sample_count", 5}, {"package_index_length", 2}, {"resolution_bits", 24},
                      {"resolution_signed", 1},  {"channel_mask", 255},    {"k", 0.5}};
}

// Differs from the EEG slot in index, kind, resolution and index length, so mixing up two slots
// shows in a comparison. The mask 7 covers three channels, and the minimum equals the package
// size.
ReplayConfig acc_slot() {
  return ReplayConfig{{"type_index", 2},         {"notify_kind", 1},       {"sample_rate", 50.0},
                      {"channel_count", 3},      {"package_sample_count", 4},
                      {"min_package_sample_count", 4}, {"package_index_length", 1}, {"resolution_bits", 16},
                      {"resolution_signed", 1},  {"channel_mask", 7},      {"k", 0.001}};
}

// Baseline that must load without an error; tests copy it and change one part. Both flag words
// have the top bit set, so a value squeezed through a signed 32-bit integer would not compare
// equal.
ReplayConfig full_config() {
  return ReplayConfig{
      {"version", 1},
      {"device_mac", "AA:BB:CC:DD:EE:FF"},
      {"device_name", "Sensor-7"},
      {"chip_type", 1},
      {"is_universal_stream", true},
      {"feature_map", 0x80402040u},
      {"notify_data_flag", 0x80010081u},
      {"is_new_emg", true},
      {"is_contain_qat6", false},
      {"ppg_model", 1},
      {"device_info", {{"DeviceName", "Sensor-7"}, {"EegChannelCount", 8}, {"EegSampleRate", 250.0}}},
      {"signal_frames", ReplayConfig::array({eeg_slot(), acc_slot()})},
  };
}

// Slots that hold no frame are left out of the export, so an unconfigured context gives an empty
// array and positions in the array are not slot indexes.
ReplayConfig slots_of(DataCtxFixture& f) { return f.run(f.ctx->dump_replay_config())["signal_frames"]; }

// The vectors compare in order, so this fixes the sequence of the exported keys as well as their
// names. Adding, renaming or moving a key needs a change here.
TEST(DecodeStateReplayConfig, FreshContextExportsNothingConfigured) {
  DataCtxFixture f(false);
  const auto m = f.run(f.ctx->dump_replay_config());
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "device_mac", "device_name", "chip_type", "is_universal_stream",
                                            "feature_map", "notify_data_flag", "is_new_emg", "is_contain_qat6",
                                            "ppg_model", "device_info", "signal_frames"}));
  EXPECT_EQ(m["chip_type"], -1);
  EXPECT_EQ(m["device_name"], "");
  EXPECT_EQ(m["device_info"], ReplayConfig::object());
  EXPECT_EQ(m["signal_frames"], ReplayConfig::array());
}

// Takes the map through load, export, binary encoding, decoding and a second load on another
// context. The slot maps must survive both the context and the record unchanged.
TEST(DecodeStateReplayConfig, RoundTripThroughTheConfigurationRecord) {
  DataCtxFixture source(false, "11:22:33:44:55:66");
  source.run(source.ctx->load_replay_config(full_config()));
  const auto exported = source.run(source.ctx->dump_replay_config());
  EXPECT_EQ(exported["signal_frames"], ReplayConfig::array({eeg_slot(), acc_slot()}));

  const auto record = trace_store::encode_bin_config(exported);
  const auto decoded = trace_store::decode_bin_config(record);
  ASSERT_TRUE(decoded);

  DataCtxFixture replay(false, "00:00:00:00:00:01");
  replay.run(replay.ctx->load_replay_config(*decoded));
  auto again = replay.run(replay.ctx->dump_replay_config());
  // The address comes from the context, not from the loaded map: the configuration carries another
  // one, yet the replaying context still exports its own. The device name, in contrast, is taken
  // over from the map.
  EXPECT_EQ(again["device_mac"], "00:00:00:00:00:01");
  EXPECT_EQ(again["device_name"], "Sensor-7");
  for (const char* key : {"chip_type", "is_universal_stream", "feature_map", "notify_data_flag", "is_new_emg",
                          "is_contain_qat6", "ppg_model", "signal_frames"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(again[key], exported[key]);
  }
  EXPECT_EQ(again["device_info"]["EegSampleRate"], 250.0);
  // Loading alone puts the context into the state of a running stream, with no start command sent
  // by the test.
  EXPECT_TRUE(replay.ctx->hasInit());
  EXPECT_TRUE(replay.ctx->isDataTransfering());
  EXPECT_TRUE(replay.ctx->isUniversalStream());
  EXPECT_EQ(replay.ctx->getChipType(), BLEChipType::RFSTAR);
  EXPECT_EQ(replay.ctx->state().impedance_channel_count.load(), 8);
}

TEST(DecodeStateReplayConfig, EmptyMapGivesTheDefaults) {
  DataCtxFixture f(false);
  f.run(f.ctx->load_replay_config(full_config()));
  // The second load overwrites the first one's values, which shows that absent keys are reset and
  // not just skipped. The stream flag and the slots are the exceptions checked below.
  f.run(f.ctx->load_replay_config(ReplayConfig::object()));
  const auto m = f.run(f.ctx->dump_replay_config());
  EXPECT_EQ(m["feature_map"], 0);
  EXPECT_EQ(m["notify_data_flag"], 0);
  EXPECT_EQ(m["is_new_emg"], false);
  EXPECT_EQ(m["ppg_model"], 2);
  EXPECT_EQ(m["chip_type"], -1);
  EXPECT_EQ(m["is_universal_stream"], true);  // unchanged
  EXPECT_EQ(m["device_info"]["EegChannelCount"], 0);
  EXPECT_EQ(m["signal_frames"].size(), 2u);  // no slot named, none replaced

  // A number outside the known chip types and a value of the wrong type both end as Unknown,
  // without failing the load.
  for (const ReplayConfig& chip : {ReplayConfig(7), ReplayConfig("RFSTAR")}) {
    f.run(f.ctx->load_replay_config({{"chip_type", chip}}));
    EXPECT_EQ(f.ctx->getChipType(), BLEChipType::Unknown);
  }
}

// The load applies values step by step and does not roll back. Feature map, notify flags and the
// EMG flag are set before the model is checked, while device information, slots and the
// initialised state come later and stay untouched. Reordering the load changes what remains after
// a failure.
TEST(DecodeStateReplayConfig, UnknownPpgModelFailsPartway) {
  DataCtxFixture f(false);
  auto bad = full_config();
  bad["ppg_model"] = 5;
  EXPECT_THROW(f.run(f.ctx->load_replay_config(bad)), std::invalid_argument);
  EXPECT_EQ(f.ctx->featureMap(), 0x80402040u);
  EXPECT_EQ(f.ctx->notifyDataFlag(), 0x80010081u);
  EXPECT_TRUE(f.ctx->isNewEMG());
  EXPECT_FALSE(f.ctx->hasInit());
  EXPECT_FALSE(f.ctx->device_info());
  EXPECT_EQ(slots_of(f), ReplayConfig::array());
}

TEST(DecodeStateReplayConfig, ChangeNoticeOnlyWhenDeviceInformationWasKnown) {
  DataCtxFixture f(false);
  std::vector<ReplayConfig> notices;
  // The callback captures the vector by reference, so notices from later loads gather in the same
  // list.
  f.ctx->on_device_info_changed = [&](const ReplayConfig& changes) { notices.push_back(changes); };
  f.run(f.ctx->load_replay_config(full_config()));
  EXPECT_TRUE(notices.empty());

  auto next = full_config();
  next["device_info"]["EegSampleRate"] = 500.0;
  next["device_info"]["AccSampleRate"] = 50.0;
  f.run(f.ctx->load_replay_config(next));
  ASSERT_EQ(notices.size(), 1u);
  // Only differing values are reported: the EEG rate went from 250 to 500, and the accelerometer
  // rate appeared as 50. The unchanged channel count is absent.
  EXPECT_EQ(notices[0], (ReplayConfig{{"EegSampleRate", 500.0}, {"AccSampleRate", 50.0}}));

  next.erase("device_info");  // a drop to the defaults is a change too
  f.run(f.ctx->load_replay_config(next));
  ASSERT_EQ(notices.size(), 2u);
  // Both rates fall to zero and are listed. The channel count falls from 8 to 0 as well, but the
  // notice does not carry it.
  EXPECT_EQ(notices[1], (ReplayConfig{{"EegSampleRate", 0.0}, {"AccSampleRate", 0.0}}));
}

// Separates two outcomes for odd slot maps: an index outside the range is passed over silently,
// while a missing index or an unknown kind is logged as an error. Neither stops the remaining maps
// from being handled.
TEST(DecodeStateReplayConfig, SlotIndexRules) {
  JournalCapture journal;
  DataCtxFixture f(false);
  auto later = eeg_slot();
  later["sample_rate"] = 500.0;
  auto out_high = eeg_slot();
  out_high["type_index"] = 14;
  auto out_low = eeg_slot();
  out_low["type_index"] = -1;
  auto config = full_config();
  config["signal_frames"] = ReplayConfig::array({eeg_slot(), later, out_high, out_low});
  f.run(f.ctx->load_replay_config(config));
  const auto slots = slots_of(f);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["sample_rate"], 500.0);  // the later of two maps for one slot
  // The text is the part shared by the error and the skip message, so a count of zero rules out
  // both.
  EXPECT_EQ(journal.count_containing("replay sensor data config"), 0u);

  auto no_index = acc_slot();
  no_index.erase("type_index");
  auto bad_kind = acc_slot();
  bad_kind["notify_kind"] = 99;
  config["signal_frames"] = ReplayConfig::array({no_index, bad_kind});
  f.run(f.ctx->load_replay_config(config));
  EXPECT_EQ(journal.count_containing("Unexpected error loading replay sensor data config"), 2u);
  // Slot 0 still holds the 500 Hz frame from the first load, and the rejected accelerometer map
  // leaves its slot empty.
  EXPECT_EQ(slots_of(f), ReplayConfig::array({later}));
}

// Each case spoils one field of a valid EEG map, so the rejection can be traced to that field. The
// rate 1e39 is finite as a double but exceeds the float maximum of about 3.4e38; K at 1e300 does
// too. Kind 17 is a known kind, but does not belong to slot 0.
TEST(DecodeStateReplayConfig, SlotsFromAFileAreValidated) {
  struct Case {
    const char* name;
    const char* key;
    ReplayConfig value;
  };
  const std::vector<Case> cases{
      {"huge package", "package_sample_count", 65535},
      {"too many channels", "channel_count", 255},
      {"unknown resolution code", "resolution_bits", 5},
      {"minimum of zero", "min_package_sample_count", 0},
      {"huge minimum", "min_package_sample_count", DeviceHandleDataCtx::MAX_PACKAGE_SAMPLE_COUNT + 1},
      {"empty package", "package_sample_count", 0},
      {"NaN rate", "sample_rate", std::numeric_limits<double>::quiet_NaN()},
      {"infinite rate", "sample_rate", std::numeric_limits<double>::infinity()},
      {"zero rate", "sample_rate", 0.0},
      {"rate beyond single precision", "sample_rate", 1e39},
      {"kind of another slot", "notify_kind", 17},
      {"index length 3", "package_index_length", 3},
      {"huge K", "k", 1e300},
      {"NaN K", "k", std::numeric_limits<double>::quiet_NaN()},
      {"negative K", "k", -1.0},
      {"zero K", "k", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and context for each case keep the expected count at exactly one.
    JournalCapture journal;
    DataCtxFixture f(false);
    auto config = full_config();
    f.run(f.ctx->load_replay_config(config));
    auto bad = eeg_slot();
    bad[c.key] = c.value;
    config["signal_frames"] = ReplayConfig::array({bad});
    f.run(f.ctx->load_replay_config(config));
    EXPECT_EQ(journal.count_containing("Skip invalid replay sensor data config of slot 0"), 1u);
    EXPECT_EQ(slots_of(f), ReplayConfig::array({eeg_slot(), acc_slot()}));  // the slot keeps its frame
  }
  // The largest sane values pass.
  DataCtxFixture f(false);
  // The limits are inclusive: the maximum sample count passes here, while one more fails as a
  // minimum above. The mask stays at 255 with 64 channels, so it need not cover them all.
  auto edge = eeg_slot();
  edge["package_sample_count"] = DeviceHandleDataCtx::MAX_PACKAGE_SAMPLE_COUNT;
  edge["min_package_sample_count"] = DeviceHandleDataCtx::MAX_PACKAGE_SAMPLE_COUNT;
  edge["channel_count"] = 64;
  auto config = full_config();
  config["signal_frames"] = ReplayConfig::array({edge});
  f.run(f.ctx->load_replay_config(config));
  EXPECT_EQ(slots_of(f), ReplayConfig::array({edge}));
}

}  // namespace
}  // namespace sensor::test
