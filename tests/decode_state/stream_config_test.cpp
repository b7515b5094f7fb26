// Per-kind stream configuration: the single-kind motion streams, an IMU without its capability record,
// capability reads whose failure the initialisation absorbs, and configurations scheduled at a position of
// the raw queue.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/replay_config.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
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

// An EEG package of one 8-bit sample on one channel (notification kind, package index, sample), whose
// sample is its index.
Bytes eeg_package(int index) {
  return Bytes{16, static_cast<std::uint8_t>(index), 0, static_cast<std::uint8_t>(index)};
}

// The EEG slot for those packages, scaling each sample by `k`.
FrameConfig eeg_scaled_by(double k) { return slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, k, 1); }

// A streaming pipeline whose EEG slot starts with scale `k`: each delivered package tells the scale it was
// decoded by, its value over its index.
struct ScaleTrace {
  DecodePipeline pipeline{"AA:BB", false};
  RawQueue raw{8};
  std::vector<double> scales;

  explicit ScaleTrace(double k) {
    pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, eeg_scaled_by(k));
    pipeline.state()._is_data_transfering = true;
    pipeline.set_data_callback(
        [this](FrameList& frames) {
          for (const auto& f : frames) {
            const Sample& s = f->channelSamples().at(0).at(0);
            scales.push_back(s._data / static_cast<double>(s._rawData));
          }
        },
        ParsedForm::frames);
  }
  void schedule(std::uint64_t position, double k) {
    pipeline.schedule_slots(position, {{NOTIFY_KIND_EEG, eeg_scaled_by(k)}});
  }
  void queue(int index) { ASSERT_TRUE(raw.try_push(eeg_package(index))); }
  void decode() {
    while (pipeline.step(raw)) {
    }
  }
};

// Configurations scheduled at a position of the raw queue decode every packet after it and none before it,
// also when packets on both sides of it were queued before the parse loop took any.
TEST(DecodeStateStreamConfig, ScheduledConfigurationsTakeEffectAfterTheirPosition) {
  constexpr double OLD_K = 0.5;
  constexpr double NEW_K = 2.0;
  constexpr int PACKETS = 4;
  for (const std::uint64_t position : {0, 1, 2, 4}) {
    SCOPED_TRACE(position);
    ScaleTrace trace(OLD_K);
    for (int i = 1; i <= PACKETS; ++i) trace.queue(i);
    trace.schedule(position, NEW_K);
    trace.decode();
    std::vector<double> want;
    for (int i = 1; i <= PACKETS; ++i) want.push_back(static_cast<std::uint64_t>(i) <= position ? OLD_K : NEW_K);
    EXPECT_EQ(trace.scales, want);
    EXPECT_FALSE(trace.pipeline.slots_scheduled());  // in place once the queue ran empty at the latest
    EXPECT_EQ(trace.pipeline.decoder().slot(NOTIFY_KIND_EEG).config.K, NEW_K);
  }
}

// Two schedules pending at once, as two inits with other arguments while streaming make before the parse loop
// reaches the first record: each takes effect at its own position, whether the packets after them were
// queued together or come one at a time, the queue running empty in between.
TEST(DecodeStateStreamConfig, SchedulesPendingTogetherTakeEffectEachAtItsOwnPosition) {
  constexpr double K0 = 0.5;
  constexpr double K1 = 2.0;
  constexpr double K2 = 4.0;
  for (const bool one_at_a_time : {false, true}) {
    SCOPED_TRACE(one_at_a_time ? "packets one at a time" : "packets queued together");
    ScaleTrace trace(K0);
    trace.schedule(1, K1);
    trace.schedule(3, K2);
    for (int i = 1; i <= 5; ++i) {
      trace.queue(i);
      if (one_at_a_time) trace.decode();
    }
    trace.decode();
    EXPECT_EQ(trace.scales, (std::vector<double>{K0, K1, K1, K2, K2}));
  }
}

}  // namespace
}  // namespace sensor::test
