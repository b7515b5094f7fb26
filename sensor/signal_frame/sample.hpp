#pragma once

#include <cstdint>

namespace sensor {

// One value of one channel. A plain value: frames hold samples by value in
// their per-channel vectors.
struct Sample {
  std::int64_t _rawData = 0;
  double _data = 0.0;
  double _impedance = 0.0;
  double _saturation = 0.0;
  std::int64_t _sampleIndex = 0;  // absolute index in the stream
  bool _isLost = false;           // stands in for a sample of a lost package
  double _absTimeStampInSec = 0.0;
  std::int32_t _channelIndex = 0;

  void reset() { *this = Sample{}; }

  std::int64_t rawData() const { return _rawData; }
  double data() const { return _data; }
  double impedance() const { return _impedance; }
  double saturation() const { return _saturation; }
  std::int64_t sampleIndex() const { return _sampleIndex; }
  bool isLost() const { return _isLost; }
  double absTimeStampInSec() const { return _absTimeStampInSec; }
  std::int32_t channelIndex() const { return _channelIndex; }
};

}  // namespace sensor
