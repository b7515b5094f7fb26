/*
 * Resets frames and gives checked access to their samples. The per-sample getters go through
 * getChannelSample, so they share its bounds check and its exception. Indices passed to them are
 * positions within the frame, not absolute stream indices.
 */
#include "sensor/signal_frame/signal_frame.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace sensor {

// Returns every field to its default but keeps the storage of the channel list and the MAC string,
// which are moved out, emptied and put back around the assignment. The channels themselves are
// destroyed, so their sample buffers are not kept here.
void SignalFrame::reset() {
  std::vector<Channel> channels = std::move(_channelSamples);
  std::string mac = std::move(_deviceMac);
  channels.clear();
  mac.clear();
  *this = SignalFrame{};
  _channelSamples = std::move(channels);
  _deviceMac = std::move(mac);
}

// Unlike reset(), leaves the other fields, such as the sample rate and the MAC, as they were.
void SignalFrame::clear() {
  _channelSamples.clear();
  _lastPackageCounter = -1;
  _lastPackageIndex = 0;
  _lostPackageCount = 0;
}

// Reads the first channel only; 0 is returned for no samples as well as for a real index 0.
std::int64_t SignalFrame::startSampleIndex() const {
  if (_channelSamples.empty() || _channelSamples.front().empty()) return 0;
  return _channelSamples.front().front()._sampleIndex;
}

const Sample& SignalFrame::getChannelSample(std::int64_t channelIndex, std::int64_t sampleIndex) const {
  // The sign is tested before the unsigned cast, which would turn -1 into a huge value.
  const bool channel_ok = channelIndex >= 0 && static_cast<std::uint64_t>(channelIndex) < _channelSamples.size();
  if (channel_ok && sampleIndex >= 0) {
    const Channel& channel = _channelSamples[static_cast<std::size_t>(channelIndex)];
    if (static_cast<std::uint64_t>(sampleIndex) < channel.size()) return channel[static_cast<std::size_t>(sampleIndex)];
  }
  throw std::out_of_range(fmt::format("SignalFrame: index out of range ({}, {})", channelIndex, sampleIndex));
}

double SignalFrame::getData(std::int64_t c, std::int64_t s) const { return getChannelSample(c, s)._data; }

std::int64_t SignalFrame::getTimeStampInMs(std::int64_t c, std::int64_t s) const {
  // Looked up before the rate is tested, so a bad index throws even when the rate is unusable.
  const std::int64_t index = getChannelSample(c, s)._sampleIndex;
  if (!(_sampleRate > 0.0)) return 0;  // NaN included
  // Multiply before dividing: index 333 at 333 Hz must give 1000, not 999.
  const double ms = static_cast<double>(index) * 1000.0 / _sampleRate;
  // The rate and the index may come from another process or a file: saturate what int64 cannot hold.
  constexpr double LIMIT = 9223372036854774784.0;  // the largest double below 2^63
  // The cast drops the fraction: index 1 at 333 Hz is 3.003 ms and gives 3. Clamping first matters
  // because converting a double outside the int64 range is undefined; an infinite quotient from a
  // tiny rate is caught too.
  return static_cast<std::int64_t>(std::clamp(ms, -LIMIT, LIMIT));
}

double SignalFrame::getAbsTimeStampInSec(std::int64_t c, std::int64_t s) const {
  return getChannelSample(c, s)._absTimeStampInSec;
}

std::int64_t SignalFrame::getSampleIndex(std::int64_t c, std::int64_t s) const {
  return getChannelSample(c, s)._sampleIndex;
}

std::int64_t SignalFrame::getRawData(std::int64_t c, std::int64_t s) const { return getChannelSample(c, s)._rawData; }

double SignalFrame::getImpedance(std::int64_t c, std::int64_t s) const { return getChannelSample(c, s)._impedance; }

double SignalFrame::getSaturation(std::int64_t c, std::int64_t s) const {
  return getChannelSample(c, s)._saturation;
}

bool SignalFrame::isLost(std::int64_t c, std::int64_t s) const { return getChannelSample(c, s)._isLost; }

SignalFrame SignalFrame::from_flatbuffers(std::span<const std::uint8_t> buf) {
  SignalFrame frame;
  from_flatbuffers_pooled(buf, frame);
  return frame;
}

}  // namespace sensor
