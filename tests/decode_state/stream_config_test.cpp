// Per-kind stream configuration: the single-kind motion streams, an IMU without its capability record, and
// capability reads whose failure the initialisation absorbs.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

constexpr int kSamplesPerPackage = 16;

// The single-kind motion streams send no command: each installs one fixed configuration, one sample a
// package, its rate 40 Hz on the new EMG family and 50 Hz otherwise (the magnetic angle always 40 Hz).
TEST(DecodeStateStreamConfig, SingleKindMotionStreams) {
  struct Case {
    const char* name;
    asio::awaitable<int> (DeviceHandleDataCtx::*init)(int);
    SignalFrameType slot;
    NotifyKind kind;
    double new_rate, older_rate;
    int bits;
    bool is_signed;
    int channels;
    std::uint64_t mask;
    int index_length;
    double K;
  };
  const Case cases[] = {
      {"Euler", &DeviceHandleDataCtx::initEuler, NOTIFY_KIND_EULER, NotifyKind::NTF_EULER_DATA, 40, 50, 32, false, 3, 7,
       1, 1.0},
      {"quaternion", &DeviceHandleDataCtx::initKavrinQuat, NOTIFY_KIND_KAVRIN_QUAT, NotifyKind::NTF_QUATERNION, 40, 50,
       32, false, 4, 15, 1, 1.0},
      {"acceleration", &DeviceHandleDataCtx::initKavrinAcc, NOTIFY_KIND_ACC, NotifyKind::NTF_ACC, 40, 50, 31, true, 3,
       7, 1, 1.0 / 65536},
      {"angular rate", &DeviceHandleDataCtx::initKavrinGyro, NOTIFY_KIND_GYRO, NotifyKind::NTF_GYRO, 40, 50, 31, true,
       3, 7, 1, 1.0 / 65536},
      {"magnetic angle", &DeviceHandleDataCtx::initMagAngle, NOTIFY_KIND_MAG_ANGLE, NotifyKind::NTF_MAG_ANGLE_DATA, 40,
       40, 8, false, 1, 1, 2, 1.0},
  };
  for (const bool new_emg : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (new_emg ? ", new EMG family" : ", older family"));
      DataCtxFixture f;
      f.ctx->state().isNewEMG = new_emg;
      EXPECT_EQ(f.run(((*f.ctx).*c.init)(kSamplesPerPackage)), c.channels);
      const FrameConfig slot = f.run(f.ctx->slot_config(c.slot));
      EXPECT_EQ(slot._deviceMac, f.ctx->deviceMac());
      EXPECT_EQ(slot._notifyKind, c.kind);
      EXPECT_EQ(slot._sampleRate, new_emg ? c.new_rate : c.older_rate);
      EXPECT_EQ(slot._resolutionBits, c.bits);
      EXPECT_EQ(slot._resolutionSigned, c.is_signed);
      EXPECT_EQ(slot._channelCount, c.channels);
      EXPECT_EQ(slot._channelMask, c.mask);
      EXPECT_EQ(slot._packageIndexLength, c.index_length);
      EXPECT_EQ(slot.K, c.K);
      EXPECT_EQ(slot._packageSampleCount, 1);
      EXPECT_EQ(slot._minPackageSampleCount, 1);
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
