#pragma once
// Test support: a batch decoded again (a replay) held against the batch delivered first, field by field.

#include <gtest/gtest.h>

#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor::test {

enum class TimeBase { compared, ignored };

// Kind, losses and every sample's value, index and loss flag alike; with the time base compared, also
// the stream's start and first-packet delay and every sample's time stamp.
inline void expect_same_frame(const SignalFrame& first, const SignalFrame& again,
                              TimeBase time_base = TimeBase::compared) {
  const bool timed = time_base == TimeBase::compared;
  EXPECT_EQ(again._notifyKind, first._notifyKind);
  EXPECT_EQ(again._lostPackageCount, first._lostPackageCount);
  if (timed) {
    EXPECT_EQ(again._startTimeStamp, first._startTimeStamp);
    EXPECT_EQ(again._startTimeSec, first._startTimeSec);
    EXPECT_EQ(again._delay, first._delay);
  }
  ASSERT_EQ(again.channelSamples().size(), first.channelSamples().size());
  for (std::size_t ch = 0; ch < first.channelSamples().size(); ++ch) {
    ASSERT_EQ(again.channelSamples()[ch].size(), first.channelSamples()[ch].size());
    for (std::size_t k = 0; k < first.channelSamples()[ch].size(); ++k) {
      const Sample& x = first.channelSamples()[ch][k];
      const Sample& y = again.channelSamples()[ch][k];
      ASSERT_EQ(y._rawData, x._rawData) << "channel " << ch << " sample " << k;
      ASSERT_EQ(y._data, x._data) << "channel " << ch << " sample " << k;
      ASSERT_EQ(y._sampleIndex, x._sampleIndex) << "channel " << ch << " sample " << k;
      ASSERT_EQ(y._isLost, x._isLost) << "channel " << ch << " sample " << k;
      if (timed) {
        ASSERT_EQ(y._absTimeStampInSec, x._absTimeStampInSec) << "channel " << ch << " sample " << k;
      }
    }
  }
}

}  // namespace sensor::test
