/*
 * Checks how feature bits and ON/OFF switches combine into the mask of subscribed streams. A table
 * drives build_notify_data_flag directly, then two tests go through a context, where the feature
 * map and switches are set first and the mask is rebuilt from them. Cases start from the default
 * switches and change only what they name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sensor/decode_state/stream_switches.hpp"
#include "tests/decode_state/data_ctx_fixture.hpp"
#include "tests/decode_state/decode_fixtures.hpp"

namespace sensor::test {
namespace {

// An empty value erases its key instead of storing an empty string, which is how a case expresses
// a missing switch.
SwitchMap with(std::vector<std::pair<std::string, std::string>> changes) {
  SwitchMap m = default_notify_map();
  for (auto& [key, value] : changes) {
    if (value.empty()) {
      m.erase(key);
    } else {
      m[key] = value;
    }
  }
  return m;
}

SwitchMap all_off() {
  SwitchMap m = default_notify_map();
  // Binding by reference makes the write land in m; the keys stay, so this differs from missing
  // switches.
  for (auto& [key, value] : m.items()) value = "OFF";
  return m;
}

// Features and mask number their bits differently: 0x2000 is EMG as a feature but magnetic angle
// in the mask.
struct MaskCase {
  const char* name;
  std::uint32_t features;
  SwitchMap switches;
  std::uint32_t mask;
};

TEST(DecodeStateSubscriptionMask, TableOverSwitchesAndFeatures) {
  // The first mask is the union of the single-stream rows: for example, its low byte 0x9B is EMG's
  // 0x80 plus 0x1B from the motion streams.
  const std::vector<MaskCase> cases{
      {"everything on", ALL_FEATURES, default_notify_map(), 0x806F309B},
      {"no features", 0, default_notify_map(), 0},
      {"concat alone needs no switch", 0x80000000, all_off(), 0x80000000},
      {"EMG", 0x2000, default_notify_map(), 0x80},
      {"gesture", 0x1000, default_notify_map(), 0x1000},
      {"EEG and ECG", 0x400000 | 0x800000, default_notify_map(), 0x10000 | 0x20000},
      {"impedance", 0x1000000, default_notify_map(), 0x40000},
      {"breathing", 0x8000000, default_notify_map(), 0x200000},
      {"IMU", 0x2000000, default_notify_map(), 0x80000},
      {"motion streams", 0x40 | 0x80 | 0x200 | 0x400, default_notify_map(), 0x1 | 0x2 | 0x8 | 0x10},
      {"magnetic angle", 0x80000, default_notify_map(), 0x2000},
      {"ADS has no stream", 0x4000000, default_notify_map(), 0},
      {"SpO2 switch carries PPG", 0x10000000, with({{"NTF_PPG", "OFF"}}), 0x400000},
      {"PPG and SpO2 off", 0x10000000, with({{"NTF_PPG", "OFF"}, {"NTF_SPO2", "OFF"}}), 0},
      {"lower-case on is off", 0x2000, with({{"NTF_EMG", "on"}}), 0},
      {"other text is off", 0x2000, with({{"NTF_EMG", "ON "}}), 0},
      {"missing key is off", 0x2000, with({{"NTF_EMG", ""}}), 0},
      {"unknown key has no effect", 0x2000, with({{"NTF_OTHER", "ON"}}), 0x80},
      {"IMU switch off keeps the Kavrin streams", 0x2000000 | 0x40, with({{"NTF_IMU", "OFF"}}), 0x1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_notify_data_flag(c.features, c.switches), c.mask);
  }
}

TEST(DecodeStateSubscriptionMask, ContextRebuildsTheWholeMaskFromItsSwitches) {
  DataCtxFixture f(false);
  f.ctx->set_feature_map(0x80000000 | 0x2000000);
  f.ctx->set_notify_data_flag(0x80000 | 0x80);  // e.g. bits added by an initialisation
  f.ctx->set_notify_map(with({{"NTF_IMU", "OFF"}}));
  f.ctx->_buildNotifyDataFlag();
  // IMU is switched off and 0x80 has no EMG feature behind it, so both preset bits must go; OR-ing
  // into the old mask would keep them.
  EXPECT_EQ(f.ctx->notifyDataFlag(), 0x80000000u);
  EXPECT_TRUE(f.ctx->state().concat_frames.load());
  f.ctx->_buildNotifyDataFlag();
  EXPECT_EQ(f.ctx->notifyDataFlag(), 0x80000000u);
}

TEST(DecodeStateSubscriptionMask, SwitchesReachTheDecoder) {
  DataCtxFixture f(false);
  f.ctx->set_notify_map(with({{"NTF_PPG", "OFF"}}));
  // No rebuild is called here: setting the map alone must update these flags.
  EXPECT_FALSE(f.ctx->state().ppg_switch_on.load());
  EXPECT_TRUE(f.ctx->state().spo2_switch_on.load());
  EXPECT_EQ(f.ctx->notify_map()->at("NTF_PPG"), "OFF");
}

}  // namespace
}  // namespace sensor::test
