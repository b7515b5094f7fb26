// Streams no sensor would send, against configurations no initialisation would make: every frame
// passes its checksum, so the packets reach the decoders. Under the sanitizers nothing may read or
// write out of bounds, and afterwards the pipeline still decodes a sound stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sensor/decode_state/decode_pipeline.hpp"
#include "sensor/decode_state/sample_codec.hpp"
#include "sensor/toolbox/crc.hpp"
#include "tests/decode_state/decoder_fixture.hpp"
#include "tests/support/journal_capture.hpp"

namespace sensor::test {
namespace {

// A packet kind and the slot its samples go to; offset -1 means the slot's index length plus one.
struct Route {
  std::uint8_t code;
  int slot;  // -1: decoded without a sample slot of its own (IMU, impedance)
  int offset;
};
constexpr Route ROUTES[] = {{16, NOTIFY_KIND_EEG, 3},  {17, NOTIFY_KIND_ECG, 3},   {21, NOTIFY_KIND_BRTH, 3},
                            {24, NOTIFY_KIND_PPG, 3},  {23, NOTIFY_KIND_SPO2, 3},  {8, NOTIFY_KIND_EMG, -1},
                            {1, NOTIFY_KIND_ACC, -1},  {2, NOTIFY_KIND_GYRO, -1},  {4, NOTIFY_KIND_EULER, -1},
                            {5, NOTIFY_KIND_KAVRIN_QUAT, -1}, {13, NOTIFY_KIND_MAG_ANGLE, 4}, {19, -1, 0},
                            {18, -1, 0}, {22, -1, 0}, {7, NOTIFY_KIND_GEST, 0}};
constexpr int RESOLUTIONS[] = {0, 7, 8, 12, 16, 17, 24, 31, 32, 3, -1, 64};
constexpr NotifyKind KINDS[] = {NotifyKind::NTF_EEG, NotifyKind::NTF_ECG, NotifyKind::NTF_ACC, NotifyKind::NTF_GYRO,
                                NotifyKind::NTF_BRTH, NotifyKind::NTF_EMG, NotifyKind::NTF_QUATERNION,
                                NotifyKind::NTF_EULER_DATA, NotifyKind::NTF_IMPEDANCE, NotifyKind::NTF_PPG,
                                NotifyKind::NTF_SPO2, NotifyKind::NTF_GEST};

class HostileStream {
 public:
  explicit HostileStream(unsigned seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(pick(0, 255)); }

  // Mostly plausible slots, one round in five anything at all.
  FrameConfig slot_config() {
    const bool wild = pick(0, 4) == 0;
    FrameConfig c;
    c._deviceMac = "AA:BB";
    c._notifyKind = KINDS[pick(0, 11)];
    c._sampleRate = pick(0, 10) == 0 ? 0.0 : pick(1, 4000);
    c._resolutionBits = RESOLUTIONS[pick(0, wild ? 11 : 7)];
    c._resolutionSigned = pick(0, 1);
    c._channelCount = wild ? pick(0, 40) : pick(1, 8);
    c._channelMask = pick(0, 3) == 0 ? (std::uint64_t{rng_()} << 32 | rng_())
                                     : (std::uint64_t{1} << std::min(c._channelCount, 63)) - 1;
    c._packageSampleCount = wild ? pick(0, 20) : pick(1, 5);
    c._minPackageSampleCount = wild ? pick(0, 30) : c._packageSampleCount * pick(1, 3);
    c._packageIndexLength = wild ? pick(0, 3) : pick(1, 2);
    c.K = 0.5;
    return c;
  }

  // One packet: mostly the length its slot expects and the next index, sometimes anything.
  Bytes packet(DeviceDecoder& decoder) {
    const Route& route = ROUTES[pick(0, 14)];
    int& counter = counters_[route.code];
    counter += pick(0, 15) == 0 ? pick(-5, 300) : 1;
    Bytes p{static_cast<std::uint8_t>(pick(0, 20) ? route.code | (pick(0, 10) == 0 ? 0x80 : 0) : byte()),
            static_cast<std::uint8_t>(counter & 0xFF), static_cast<std::uint8_t>((counter >> 8) & 0xFF)};
    int length = pick(3, 60);
    if (route.slot >= 0) {
      const FrameConfig& c = decoder.slot(static_cast<SignalFrameType>(route.slot)).config;
      const long long expected = (route.offset >= 0 ? route.offset : c._packageIndexLength + 1) +
                                 static_cast<long long>(bytes_per_channel(c._resolutionBits)) *
                                     c.present_channel_count() * c._packageSampleCount;
      if (pick(0, 5) != 0 && expected > 0 && expected < 250) length = static_cast<int>(expected);
    } else if (route.code == 19) {
      length = 3 + pick(1, 4) * (pick(0, 1) ? 12 : 20) + pick(-1, 1);
    }
    if (pick(0, 30) == 0) length = pick(1, 252);
    while (static_cast<int>(p.size()) < length) p.push_back(byte());
    p.resize(static_cast<std::size_t>(length));
    return p;
  }

  // Frames the payload with a valid checksum; `damage` adds stray bytes and flipped bits now and then.
  void frame(Bytes& stream, const Bytes& payload, bool universal, bool damage) {
    stream.push_back(universal && pick(0, 8) == 0 ? 0xAA : 0x55);
    stream.push_back(static_cast<std::uint8_t>(payload.size()));
    stream.insert(stream.end(), payload.begin(), payload.end());
    if (universal) {
      const auto crc = crc16_cal(payload, static_cast<std::ptrdiff_t>(payload.size()));
      stream.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      stream.push_back(static_cast<std::uint8_t>(crc >> 8));
    } else {
      stream.push_back(calc_crc8(payload));
    }
    if (!damage) return;
    if (pick(0, 40) == 0) stream.push_back(byte());
    if (pick(0, 60) == 0) stream[static_cast<std::size_t>(pick(0, static_cast<int>(stream.size()) - 1))] ^= 0xFF;
  }

 private:
  std::mt19937 rng_;
  int counters_[256] = {};
};

TEST(DecodeStateHostileStream, NothingOutOfBoundsAndASoundStreamDecodesAfterwards) {
  JournalCapture quiet;  // the hostile stream logs plenty
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    HostileStream h(seed);
    const bool universal = h.pick(0, 1) == 1;
    DecodePipeline pipeline("AA:BB", universal);
    std::size_t delivered = 0;
    pipeline.set_data_callback([&](FrameList& frames) { delivered += frames.size(); });
    DecoderState& state = pipeline.state();
    state._is_running = true;
    state._is_data_transfering = true;
    state.concat_frames = !universal;
    state.isNewEMG = h.pick(0, 1) == 1;
    state.isContainQAT6 = h.pick(0, 1) == 1;
    state.featureMap = h.pick(0, 4) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(h.pick(0, 0x7FFFFFFF));
    state.ppg_switch_on = true;
    state.spo2_switch_on = true;
    for (int slot = 0; slot < NOTIFY_KIND_COUNT; ++slot) {
      if (h.pick(0, 5) != 0) pipeline.decoder().configure_slot(static_cast<SignalFrameType>(slot), h.slot_config());
    }
    Bytes stream;
    for (int k = 0; k < 400; ++k) h.frame(stream, h.packet(pipeline.decoder()), universal, true);
    for (std::size_t at = 0; at < stream.size();) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(h.pick(1, 300)), stream.size() - at);
      pipeline.handle_notification(std::span(stream).subspan(at, n));
      pipeline.deliver_queued();
      at += n;
    }

    // A sound EEG stream on the same pipeline: one 8-bit sample per packet, the value equal to the index.
    pipeline.decoder().configure_slot(NOTIFY_KIND_EEG, slot_config(NotifyKind::NTF_EEG, 8, 1, 1, 1, 1, 1.0, 1));
    pipeline.on_stream_start();
    pipeline.decoder().clear();
    std::vector<std::int64_t> values;
    pipeline.set_data_callback([&](FrameList& frames) {
      for (const auto& f : frames) values.push_back(f->channelSamples().at(0).at(0)._rawData);
    });
    pipeline.decoder().set_universal_stream(false);
    state.concat_frames = true;
    Bytes sound;
    for (std::uint8_t i = 1; i <= 5; ++i) h.frame(sound, Bytes{16, i, 0, i}, false, false);
    for (std::size_t at = 0; at < sound.size(); at += 5) {
      pipeline.handle_notification(std::span(sound).subspan(at, std::min<std::size_t>(5, sound.size() - at)));
    }
    pipeline.deliver_queued();
    EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  }
}

}  // namespace
}  // namespace sensor::test
