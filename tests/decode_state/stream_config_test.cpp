// Per-kind stream configuration: the single-kind motion streams, an IMU without its capability record, and
// capability reads whose failure the initialisation absorbs.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sensor/decode_state/replay_config.hpp"
#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

constexpr int kSamplesPerPackage = 16;

// The single-kind motion streams send no command: each installs one fixed configuration, one sample a
// package, its rate 40 Hz on the new EMG family and 50 Hz otherwise (the magnetic angle always 40 Hz).
TEST(DecodeStateStreamConfig, SingleKindMotionStreams) {
  constexpr double Q16 = 1.0 / 65536;
  struct Case {
    const char* name;
    asio::awaitable<int> (DeviceHandleDataCtx::*init)(int);
    SignalFrameType slot;
    FrameConfig want;  // on the new EMG family
    double older_rate;
  };
  const Case cases[] = {
      {"Euler", &DeviceHandleDataCtx::initEuler, NOTIFY_KIND_EULER,
       {._notifyKind = NotifyKind::NTF_EULER_DATA, ._sampleRate = 40, ._resolutionBits = 32, ._channelCount = 3,
        ._channelMask = 7, ._packageSampleCount = 1, ._minPackageSampleCount = 1, ._packageIndexLength = 1, .K = 1},
       50},
      {"quaternion", &DeviceHandleDataCtx::initKavrinQuat, NOTIFY_KIND_KAVRIN_QUAT,
       {._notifyKind = NotifyKind::NTF_QUATERNION, ._sampleRate = 40, ._resolutionBits = 32, ._channelCount = 4,
        ._channelMask = 15, ._packageSampleCount = 1, ._minPackageSampleCount = 1, ._packageIndexLength = 1, .K = 1},
       50},
      {"acceleration", &DeviceHandleDataCtx::initKavrinAcc, NOTIFY_KIND_ACC,
       {._notifyKind = NotifyKind::NTF_ACC, ._sampleRate = 40, ._resolutionBits = 31, ._resolutionSigned = true,
        ._channelCount = 3, ._channelMask = 7, ._packageSampleCount = 1, ._minPackageSampleCount = 1,
        ._packageIndexLength = 1, .K = Q16},
       50},
      {"angular rate", &DeviceHandleDataCtx::initKavrinGyro, NOTIFY_KIND_GYRO,
       {._notifyKind = NotifyKind::NTF_GYRO, ._sampleRate = 40, ._resolutionBits = 31, ._resolutionSigned = true,
        ._channelCount = 3, ._channelMask = 7, ._packageSampleCount = 1, ._minPackageSampleCount = 1,
        ._packageIndexLength = 1, .K = Q16},
       50},
      {"magnetic angle", &DeviceHandleDataCtx::initMagAngle, NOTIFY_KIND_MAG_ANGLE,
       {._notifyKind = NotifyKind::NTF_MAG_ANGLE_DATA, ._sampleRate = 40, ._resolutionBits = 8, ._channelCount = 1,
        ._channelMask = 1, ._packageSampleCount = 1, ._minPackageSampleCount = 1, ._packageIndexLength = 2, .K = 1},
       40},
  };
  for (const bool new_emg : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (new_emg ? ", new EMG family" : ", older family"));
      DataCtxFixture f;
      f.ctx->state().isNewEMG = new_emg;
      EXPECT_EQ(f.run(((*f.ctx).*c.init)(kSamplesPerPackage)), c.want._channelCount);
      const FrameConfig got = f.run(f.ctx->slot_config(c.slot));
      FrameConfig want = c.want;
      if (!new_emg) want._sampleRate = c.older_rate;
      EXPECT_EQ(slot_map(c.slot, got), slot_map(c.slot, want));
      EXPECT_EQ(got._deviceMac, f.ctx->deviceMac());
    }
  }
}

// An IMU capability answered too short counts as absent: no configuration is written, and the IMU stream
// carries no quaternion.
TEST(DecodeStateStreamConfig, ImuWithoutItsCapability) {
  SimDeviceOptions o;
  o.faults.replies[0xAB] = sim::ReplyFault{sim::ReplyMode::wrong_length, {}, -1};
  SimDevice d("rfstar", o);
  ASSERT_TRUE(d.on_command(d.ctx->init(kSamplesPerPackage)));
  for (const Bytes& command : d.new_commands()) EXPECT_NE(command.at(0), 0xAD);
  EXPECT_FALSE(d.ctx->isContainQAT6());
  const auto info = *d.ctx->device_info();
  EXPECT_EQ(info.ImuChannelCount, 6);
  EXPECT_EQ(info.QuatChannelCount, 0);
  EXPECT_EQ(d.slot(NOTIFY_KIND_QUATERNION)._channelCount, 0);
  const auto acc = d.slot(NOTIFY_KIND_ACC);
  EXPECT_EQ(acc._channelCount, 3);
  EXPECT_EQ(acc._minPackageSampleCount, 1);
}

// A capability the sensor does not support leaves its kind configured as usual, with no maximum rate.
TEST(DecodeStateStreamConfig, UnsupportedCapabilityReadsAreAbsorbed) {
  struct Case {
    const char* profile;
    std::uint8_t command;
    const char* line;
    std::function<double(const DeviceInfo&)> max_rate;
    SignalFrameType slot;
    int channels;
  };
  const Case cases[] = {
      {"qrv-emg", 0x3E, "get_emg_raw_data_cap not supported", [](const DeviceInfo& i) { return i.EmgMaxSampleRate; },
       NOTIFY_KIND_EMG, 8},
      {"rfstar", 0xA7, "get_ecg_raw_data_cap not supported", [](const DeviceInfo& i) { return i.EcgMaxSampleRate; },
       NOTIFY_KIND_ECG, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JournalCapture journal;
    SimDeviceOptions o;
    o.faults.replies[c.command] = sim::ReplyFault{sim::ReplyMode::not_support, {}, -1};
    SimDevice d(c.profile, o);
    ASSERT_TRUE(d.on_command(d.ctx->init(kSamplesPerPackage)));
    EXPECT_EQ(journal.count_containing(c.line), 1u);
    EXPECT_EQ(c.max_rate(*d.ctx->device_info()), 0.0);
    const auto slot = d.slot(c.slot);
    EXPECT_EQ(slot._channelCount, c.channels);
    EXPECT_EQ(slot._minPackageSampleCount, kSamplesPerPackage);
  }
}

}  // namespace
}  // namespace sensor::test
