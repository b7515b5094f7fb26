#pragma once

#include "sensor/toolbox/needs_cxx20.hpp"  // first

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/signal_frame/notify_kind.hpp"
#include "sensor/signal_frame/sample.hpp"

namespace sensor {

// A batch that cannot be encoded (a value beyond its slot's range) or a buffer
// that cannot be decoded (malformed, unknown kind, MAC not UTF-8).
class FrameCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hands out empty per-channel sample vectors, possibly with capacity left from earlier batches, so that
// decoding a batch need not allocate its channels (the record pool is one).
class ChannelSource {
 public:
  virtual std::vector<Sample> acquire_channel() = 0;

 protected:
  ~ChannelSource() = default;
};

// One batch of samples of one data kind from one device. The kit's decoding
// path writes the underscore fields directly; applications read through the
// get.../is... accessors.
struct SignalFrame {
  using Channel = std::vector<Sample>;

  std::string _deviceMac;
  NotifyKind _notifyKind = NotifyKind::NTF_EEG;
  double _sampleRate = 0.0;  // Hz; 0 or less: no rate set
  std::int32_t _channelCount = 0;
  std::int32_t _packageSampleCount = 0;
  std::int32_t _packageIndexLength = 2;
  std::vector<Channel> _channelSamples;  // channel-major
  std::int64_t _lastPackageCounter = 0;  // -1: nothing counted since clear()
  std::int32_t _lastPackageIndex = 0;
  std::int32_t _lostPackageCount = 0;
  std::int32_t _resolutionBits = 0;
  std::int32_t _resolutionSigned = 0;
  std::uint64_t _channelMask = 0;
  std::int32_t _minPackageSampleCount = 0;
  double K = 0.0;
  std::int64_t _startTimeStamp = 0;  // ms
  std::int64_t _delay = 0;           // ms, stream start to first packet
  double _startTimeSec = 0.0;        // Unix seconds; 0 when unknown

  // Every field back to its default; the channel vector and the MAC are
  // emptied in place and keep their storage for reuse.
  void reset();
  // New counting window: drops the samples and the package bookkeeping, keeps
  // the configuration and the time base.
  void clear();
  // Deep copy (a frame is a value; this is the copy spelled out for callers).
  SignalFrame clone() const { return *this; }

  // Read interface.
  const std::string& getDeviceMac() const { return _deviceMac; }
  NotifyKind getNotifyKind() const { return _notifyKind; }
  std::int32_t getLostPackageCount() const { return _lostPackageCount; }
  double getSampleRate() const { return _sampleRate; }
  std::int32_t getChannelCount() const { return _channelCount; }
  // Both 0 on a batch the kit delivers (onDataCallback, live or replayed), which carries no package sample
  // count, channel mask or scale factor (K is 0 too): its sample count is the size of its channel lists,
  // channelSamples()[c].size().
  std::uint64_t getChannelMask() const { return _channelMask; }
  std::int32_t getSampleCount() const { return _packageSampleCount; }
  std::int64_t getStartTimeStamp() const { return _startTimeStamp; }
  std::int64_t getDelay() const { return _delay; }
  double getStartTimeSec() const { return _startTimeSec; }
  const std::vector<Channel>& channelSamples() const { return _channelSamples; }
  // sampleIndex of channel 0's first sample; 0 when there is none.
  std::int64_t startSampleIndex() const;

  // The stored sample; throws std::out_of_range
  // "SignalFrame: index out of range (c, s)" for a pair outside the channel
  // vectors (negative indexes never count from the end).
  const Sample& getChannelSample(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  double getData(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  // sampleIndex * 1000 / sampleRate, truncated; 0 when no rate is set.
  std::int64_t getTimeStampInMs(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  double getAbsTimeStampInSec(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  std::int64_t getSampleIndex(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  std::int64_t getRawData(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  double getImpedance(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  double getSaturation(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  bool isLost(std::int64_t channelIndex, std::int64_t sampleIndex) const;
  // A frame has no invalid state: always true.
  bool isDataValid(std::int64_t = 0, std::int64_t = 0) const { return true; }

  // Schema form: a finished FlatBuffers buffer with root table
  // sensor.fb.SignalFrame. The time base (_startTimeStamp, _delay,
  // _startTimeSec) is not carried. Throws FrameCodecError for a value beyond
  // its slot (a float field beyond single-precision range).
  std::vector<std::uint8_t> to_flatbuffers() const;
  // Resets `data` and fills it from `buf`, which is verified before anything
  // is read; channel vectors come from `pool` when one is given. Throws
  // FrameCodecError; `data` is then left reset (it may hold the MAC).
  // Returns `data`.
  static SignalFrame& from_flatbuffers_pooled(std::span<const std::uint8_t> buf, SignalFrame& data,
                                              ChannelSource* pool = nullptr);
  static SignalFrame from_flatbuffers(std::span<const std::uint8_t> buf);
};

}  // namespace sensor
