// End to end in one process: simulated sensors behind the protocol object, reached directly, through
// BlueZ over D-Bus (our fake BlueZ on a private bus; notifications as PropertiesChanged signals or
// through an acquired socket) or through our host on a simulated dongle, a
// data context on its loops, initialisation, a stream with injected packet faults, and every decoded
// sample compared with what the sensor sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "tests/decode_state/sim_device_fixture.hpp"
#include "tests/support/dongle_front.hpp"
#include "tests/support/private_bus.hpp"

namespace sensor::test {
namespace {

struct StreamCase {
  const char* profile;
  NotifyKind kind;
  sim::StreamKind stream;
  // The new EMG family and the universal stream fill a lost package with placeholders; the older family
  // skips it, so its later samples are numbered one package early.
  bool fills_lost;
};

// How the sensor sent a channel of the delivered frames; none for channels the decoder derives.
std::optional<sim::Encoding> sent_encoding(const sim::StreamLayout& layout, int channel) {
  if (layout.kind == sim::StreamKind::imu) {
    if (channel < 6) return sim::kImuMotionEncoding;
    if (channel >= sim::kImuQuatChannel && channel < sim::kImuQuatChannel + 3) return sim::kImuQuatEncoding;
    return std::nullopt;  // quaternion w and the Euler angles
  }
  if (!(layout.channel_mask >> channel & 1u)) return std::nullopt;
  return layout.enc;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.profile << "/" << sim::to_string(c.stream); }

enum class Radio { sim, bluez, bluez_acquired, dongle };

constexpr std::uint64_t kDropped = 3;
constexpr std::uint64_t kDuplicated = 5;
constexpr std::uint64_t kSwapped = 7;
constexpr int kPackets = 40;

class DecodeEndToEnd : public testing::TestWithParam<std::tuple<StreamCase, Radio>> {};

TEST_P(DecodeEndToEnd, DecodedSamplesEqualWhatTheSensorSent) {
  const auto& [c, radio] = GetParam();
  SimDeviceOptions o;
  if (radio == Radio::bluez || radio == Radio::bluez_acquired)
    o.radio = [acquire = radio == Radio::bluez_acquired](std::shared_ptr<sim::SimBackend> air) { return bluez_front(air, acquire); };
  if (radio == Radio::dongle) o.radio = [](std::shared_ptr<sim::SimBackend> air) { return std::make_shared<DongleFront>(air); };
  o.faults.packets.kind = c.stream;
  o.faults.packets.drop = {kDropped};
  o.faults.packets.duplicate = {kDuplicated};
  o.faults.packets.swap_with_next = {0, kSwapped};  // the stream's first package arrives behind its second
  SimDevice d(c.profile, o);
  ASSERT_TRUE(d.on_command(d.ctx->init(20)));  // batches span packages
  ASSERT_TRUE(d.on_command(d.ctx->start_streaming()));
  const auto layout = d.sensor->layout(c.stream);
  const auto spp = static_cast<std::uint64_t>(layout.samples_per_packet);
  d.sensor->advance(layout.packet_period() * kPackets);

  // Samples of each channel position, as delivered, in order.
  std::map<int, std::vector<Sample>> lanes;
  const auto collect = [&] {
    lanes.clear();
    for (const auto& frame : d.delivered()) {
      if (frame->_notifyKind != c.kind) continue;
      EXPECT_GT(frame->_startTimeSec, 1e9);  // a wall-clock anchor, not 1970
      for (std::size_t ch = 0; ch < frame->_channelSamples.size(); ++ch) {
        for (const auto& s : frame->_channelSamples[ch]) {
          // Absolute time: anchor + first-packet delay + index / rate.
          const double expected_ts =
              (frame->_startTimeSec + static_cast<double>(frame->_delay) / 1000.0) +
              static_cast<double>(s._sampleIndex) / frame->_sampleRate;
          EXPECT_DOUBLE_EQ(s._absTimeStampInSec, expected_ts);
          lanes[static_cast<int>(ch)].push_back(s);
        }
      }
    }
    return !lanes.empty() && lanes.begin()->second.size() >= (kPackets - 8) * spp;
  };
  ASSERT_TRUE(eventually(collect)) << "too few samples delivered";
  ASSERT_TRUE(d.on_command(d.ctx->stop_streaming()));

  const auto dropped_from = static_cast<std::int64_t>(kDropped * spp);
  for (const auto& [ch, samples] : lanes) {
    const auto encoding = sent_encoding(layout, ch);
    std::int64_t expected = 0;
    for (const auto& s : samples) {
      // Every index from 0 on, once and in order, whatever the duplicated and swapped packages did.
      ASSERT_EQ(s._sampleIndex, expected) << "channel " << ch;
      ++expected;
      const bool in_dropped = s._sampleIndex >= dropped_from && s._sampleIndex < dropped_from + std::int64_t(spp);
      EXPECT_EQ(s._isLost, c.fills_lost && in_dropped) << "channel " << ch << " sample " << s._sampleIndex;
      if (s._isLost || !encoding) continue;
      const auto sent = c.fills_lost || s._sampleIndex < dropped_from ? s._sampleIndex : s._sampleIndex + std::int64_t(spp);
      const auto truth = d.sensor->source().value(c.stream, ch, static_cast<std::uint64_t>(sent), *encoding);
      EXPECT_EQ(s._rawData, truth.raw) << "channel " << ch << " sample " << s._sampleIndex;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, DecodeEndToEnd,
    testing::Combine(testing::Values(StreamCase{"qrv-emg", NotifyKind::NTF_EMG, sim::StreamKind::emg, true},
                                     StreamCase{"qrv-velmo", NotifyKind::NTF_EMG, sim::StreamKind::emg, false},
                                     StreamCase{"rfstar", NotifyKind::NTF_EEG, sim::StreamKind::eeg, true},
                                     StreamCase{"rfstar", NotifyKind::NTF_ECG, sim::StreamKind::ecg, true},
                                     StreamCase{"rfstar", NotifyKind::NTF_BRTH, sim::StreamKind::breath, true},
                                     StreamCase{"rfstar", NotifyKind::NTF_PPG, sim::StreamKind::ppg, true},
                                     StreamCase{"rfstar", NotifyKind::NTF_IMU, sim::StreamKind::imu, true}),
                     testing::Values(Radio::sim, Radio::bluez, Radio::bluez_acquired, Radio::dongle)),
    [](const auto& test) {
      const auto& c = std::get<0>(test.param);
      const auto radio = std::get<1>(test.param);
      std::string name = std::string(c.profile) + "_" + std::string(sim::to_string(c.stream)) +
                         (radio == Radio::bluez            ? "_bluez"
                          : radio == Radio::bluez_acquired ? "_bluez_acquired"
                          : radio == Radio::dongle         ? "_dongle"
                                                           : "");
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace sensor::test
