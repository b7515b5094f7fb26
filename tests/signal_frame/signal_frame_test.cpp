// The record fields, reset/clear/clone and the read interface.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <limits>

#include "sensor/signal_frame/signal_frame.hpp"

using sensor::NotifyKind;
using sensor::Sample;
using sensor::SignalFrame;

namespace {

// Sets only the index and the value; the other fields keep their defaults.
Sample sample(std::int64_t index, double value = 0.0) {
  Sample s;
  s._sampleIndex = index;
  s._data = value;
  return s;
}

// Each field differs from its default, so one that reset() forgets or clone() drops shows up in
// the checks. The channels also differ in length, 2 and 1.
SignalFrame configured_frame() {
  SignalFrame f;
  f._deviceMac = "AA:BB:CC:DD:EE:FF";
  f._notifyKind = NotifyKind::NTF_EMG;
  f._sampleRate = 500.0;
  f._channelCount = 2;
  f._packageSampleCount = 10;
  f._packageIndexLength = 1;
  f._channelSamples = {{sample(1200), sample(1201)}, {sample(1200)}};
  f._lastPackageCounter = 7;
  f._lastPackageIndex = 9;
  f._lostPackageCount = 3;
  f._resolutionBits = 24;
  f._resolutionSigned = 1;
  f._channelMask = 3;
  f._minPackageSampleCount = 5;
  f.K = 0.25;
  f._startTimeStamp = 1000;
  f._delay = 12;
  f._startTimeSec = 1.7e9;
  return f;
}

// Leaves out the channels and the three package counters, because clear() changes those.
void expect_time_base_and_config_kept(const SignalFrame& f) {
  EXPECT_EQ(f._deviceMac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(f._notifyKind, NotifyKind::NTF_EMG);
  EXPECT_EQ(f._sampleRate, 500.0);
  EXPECT_EQ(f._channelCount, 2);
  EXPECT_EQ(f._packageSampleCount, 10);
  EXPECT_EQ(f._packageIndexLength, 1);
  EXPECT_EQ(f._resolutionBits, 24);
  EXPECT_EQ(f._resolutionSigned, 1);
  EXPECT_EQ(f._channelMask, 3u);
  EXPECT_EQ(f._minPackageSampleCount, 5);
  EXPECT_EQ(f.K, 0.25);
  EXPECT_EQ(f._startTimeStamp, 1000);
  EXPECT_EQ(f._delay, 12);
  EXPECT_EQ(f._startTimeSec, 1.7e9);
}

// Not everything is zero: the kind starts as NTF_EEG and the package index length as 2.
void expect_defaults(const SignalFrame& f) {
  EXPECT_EQ(f._deviceMac, "");
  EXPECT_EQ(f._notifyKind, NotifyKind::NTF_EEG);
  EXPECT_EQ(f._sampleRate, 0.0);
  EXPECT_EQ(f._channelCount, 0);
  EXPECT_EQ(f._packageSampleCount, 0);
  EXPECT_EQ(f._packageIndexLength, 2);
  EXPECT_TRUE(f._channelSamples.empty());
  EXPECT_EQ(f._lastPackageCounter, 0);
  EXPECT_EQ(f._lastPackageIndex, 0);
  EXPECT_EQ(f._lostPackageCount, 0);
  EXPECT_EQ(f._resolutionBits, 0);
  EXPECT_EQ(f._resolutionSigned, 0);
  EXPECT_EQ(f._channelMask, 0u);
  EXPECT_EQ(f._minPackageSampleCount, 0);
  EXPECT_EQ(f.K, 0.0);
  EXPECT_EQ(f._startTimeStamp, 0);
  EXPECT_EQ(f._delay, 0);
  EXPECT_EQ(f._startTimeSec, 0.0);
}

}  // namespace

TEST(SignalFrameRecord, NewAndResetFramesHoldDefaults) {
  expect_defaults(SignalFrame{});

  SignalFrame f = configured_frame();
  // Taken before the reset, so that the last check sees whether the old reference still shows the
  // current content.
  const auto& channels = f.channelSamples();
  f.reset();
  expect_defaults(f);
  EXPECT_TRUE(channels.empty());  // the holder's view is the frame's own vector
}

TEST(SignalFrameRecord, ClearStartsCountingAndKeepsConfiguration) {
  SignalFrame f = configured_frame();
  f.clear();
  EXPECT_TRUE(f._channelSamples.empty());
  // Here clear() differs from reset(): the counter becomes -1, where a new frame has 0, so it
  // cannot be mistaken for package 0.
  EXPECT_EQ(f._lastPackageCounter, -1);
  EXPECT_EQ(f._lastPackageIndex, 0);
  EXPECT_EQ(f._lostPackageCount, 0);
  expect_time_base_and_config_kept(f);
}

TEST(SignalFrameRecord, SampleResetAndCloneIndependence) {
  // No member is zero or false, so any that reset() skips is noticed.
  Sample s{5, 1.5, 2.5, 3.5, 6, true, 7.5, 8};
  s.reset();
  EXPECT_EQ(s._rawData, 0);
  EXPECT_EQ(s._data, 0.0);
  EXPECT_EQ(s._impedance, 0.0);
  EXPECT_EQ(s._saturation, 0.0);
  EXPECT_EQ(s._sampleIndex, 0);
  EXPECT_FALSE(s._isLost);
  EXPECT_EQ(s._absTimeStampInSec, 0.0);
  EXPECT_EQ(s._channelIndex, 0);

  SignalFrame source = configured_frame();
  source._channelSamples.emplace_back();  // an empty channel stays empty in the copy
  SignalFrame copy = source.clone();
  expect_time_base_and_config_kept(copy);
  ASSERT_EQ(copy._channelSamples.size(), 3u);
  EXPECT_TRUE(copy._channelSamples[2].empty());
  // Changes a value in one channel and the length of another, since a shared buffer and a shared
  // list would show in different ways.
  copy._channelSamples[0][0]._data = 99.0;
  copy._channelSamples[1].push_back(sample(5));
  EXPECT_EQ(source._channelSamples[0][0]._data, 0.0);
  EXPECT_EQ(source._channelSamples[1].size(), 1u);
}

TEST(SignalFrameRecord, NotifyKindCodes) {
  EXPECT_EQ(sensor::notify_kind_code(NotifyKind::NTF_PPG), 24);
  EXPECT_EQ(sensor::to_string(NotifyKind::NTF_EEG), "NTF_EEG");
  EXPECT_EQ(sensor::to_string(NotifyKind::NTF_QUATERNION), "NTF_QUATERNION");
  // These codes round-trip through the enum; the numbering has gaps, so a simple range check would
  // not do.
  for (int code : {1, 2, 4, 5, 7, 8, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24}) {
    const auto kind = sensor::notify_kind_from_code(code);
    // Fatal, because the optional is dereferenced next.
    ASSERT_TRUE(kind.has_value()) << code;
    EXPECT_EQ(sensor::notify_kind_code(*kind), code);
  }
  // Covers gaps between valid codes, the first code past 24, a negative number and one that does
  // not fit in 32 bits, which must not be cut down before the lookup.
  for (long long code : {0LL, 3LL, 6LL, 9LL, 12LL, 14LL, 15LL, 25LL, 255LL, -1LL, 1LL << 40}) {
    EXPECT_FALSE(sensor::notify_kind_from_code(code).has_value()) << code;
  }
}

TEST(SignalFrameRead, GettersReturnStoredFields) {
  SignalFrame f = configured_frame();
  f._channelCount = 8;  // disagrees with the two stored channels: reported as stored
  EXPECT_EQ(f.getDeviceMac(), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(f.getNotifyKind(), NotifyKind::NTF_EMG);
  EXPECT_EQ(f.getLostPackageCount(), 3);
  EXPECT_EQ(f.getSampleRate(), 500.0);
  EXPECT_EQ(f.getChannelCount(), 8);
  EXPECT_EQ(f.getChannelMask(), 3u);
  // Reports the configured package sample count of 10, not the 2 and 1 samples actually stored.
  EXPECT_EQ(f.getSampleCount(), 10);
  EXPECT_EQ(f.getStartTimeStamp(), 1000);
  EXPECT_EQ(f.getDelay(), 12);
  EXPECT_EQ(f.getStartTimeSec(), 1.7e9);
  // Equal addresses show that the getter returns a reference to the stored sample, not a copy.
  EXPECT_EQ(&f.getChannelSample(1, 0), &f.channelSamples()[1][0]);
  EXPECT_THROW(f.getChannelSample(5, 0), std::out_of_range);
}

TEST(SignalFrameRead, IndexErrorsNameThePair) {
  SignalFrame f;
  f._channelSamples = {SignalFrame::Channel(10), SignalFrame::Channel(10)};
  // The last valid pair; one step further in either index is among the errors below.
  f._channelSamples[1][9]._rawData = 42;
  EXPECT_EQ(f.getRawData(1, 9), 42);

  // The text repeats both indices as the caller gave them, negative ones included, and the last
  // case has both out of range.
  const struct {
    std::int64_t channel, sample;
    const char* text;
  } bad[] = {
      {2, 0, "SignalFrame: index out of range (2, 0)"},
      {0, 10, "SignalFrame: index out of range (0, 10)"},
      {-1, 0, "SignalFrame: index out of range (-1, 0)"},
      {0, -1, "SignalFrame: index out of range (0, -1)"},
      {4, -1, "SignalFrame: index out of range (4, -1)"},
  };
  for (const auto& c : bad) {
    // Caught by hand because the message is compared as well as the type; the failure line is
    // reached only if nothing was thrown.
    try {
      f.getChannelSample(c.channel, c.sample);
      ADD_FAILURE() << c.text;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_THROW(f.getData(c.channel, c.sample), std::out_of_range);
    EXPECT_THROW(f.isLost(c.channel, c.sample), std::out_of_range);
  }

  const SignalFrame empty;
  try {
    empty.getTimeStampInMs(0, 0);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SignalFrame: index out of range (0, 0)");
  }
  // Unlike the getters, isDataValid does not throw for indices an empty frame lacks; it returns
  // true.
  EXPECT_TRUE(empty.isDataValid());
  EXPECT_TRUE(empty.isDataValid(5, 9));
}

// The largest double below 2^63, the saturated time of a sample.
constexpr std::int64_t INT64_SATURATED = 9223372036854774784;

TEST(SignalFrameRead, TimeStampInMsMultipliesBeforeDividing) {
  // The time is index * 1000 / rate, cut to whole milliseconds: 7 * 1000 / 500 = 14, and 2 * 1000
  // / 300 = 6.67 gives 6. Multiplying first keeps 333 at 333 Hz at exactly 1000, where a rounded
  // sample period could fall just short. A rate of zero or less gives 0.
  const struct {
    std::int64_t index;
    double rate;
    std::int64_t ms;
  } cases[] = {{7, 500.0, 14},
               {2, 300.0, 6},
               {333, 333.0, 1000},
               {5, 0.0, 0},
               {5, -1.0, 0},
               // a rate or index that came from elsewhere: no rate gives 0, a time beyond int64 saturates
               {5, std::numeric_limits<double>::quiet_NaN(), 0},
               {5, 1e-40, INT64_SATURATED},
               {std::numeric_limits<std::int64_t>::max(), 1e-3, INT64_SATURATED},
               {std::numeric_limits<std::int64_t>::min(), 1e-3, -INT64_SATURATED}};
  for (const auto& c : cases) {
    SignalFrame f;
    f._sampleRate = c.rate;
    f._channelSamples = {{sample(c.index)}};
    EXPECT_EQ(f.getTimeStampInMs(0, 0), c.ms) << c.index << " @ " << c.rate;
  }
  // The rate is 0 here, which would give a time of 0 for a stored sample, but the index check
  // comes first and throws.
  SignalFrame no_rate;
  EXPECT_THROW(no_rate.getTimeStampInMs(0, 0), std::out_of_range);
}

TEST(SignalFrameRead, StartSampleIndexLooksAtChannelZeroOnly) {
  SignalFrame f;
  EXPECT_EQ(f.startSampleIndex(), 0);
  // Samples in channel 1 do not stand in for an empty channel 0, so the result is 0 and not 1200.
  f._channelSamples = {{}, {sample(1200)}};
  EXPECT_EQ(f.startSampleIndex(), 0);
  f._channelSamples = {{sample(1200), sample(1201)}, {}};
  EXPECT_EQ(f.startSampleIndex(), 1200);
}
