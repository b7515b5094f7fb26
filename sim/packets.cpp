/*
 * Turns a sensor's configuration into the bytes of its data packets in two steps. stream_layout
 * reads the profile and fixes a stream's header shape, encoding, channels and rate; build_packet
 * then fills one packet from the signal source by that layout. Nothing is kept between calls: the
 * caller supplies the package index and the first sample number. A changed configuration takes
 * effect only through a newly made layout.
 */
#include "sim/packets.hpp"

#include <stdexcept>

namespace sim {

namespace {

// Adds up by feature: EEG with 8 channels plus ECG gives 9, EMG alone gives 8, and none of the
// three gives 0.
int impedance_channel_count(const Profile& s) {
  int n = 0;
  if (s.has(feature::EEG)) n += s.eeg_cap.channel_count;
  if (s.has(feature::ECG)) n += 1;
  if (s.has(feature::EMG)) n += 8;
  return n;
}

// The single-kind motion and angle streams: one sample per packet.
StreamLayout single_sample(StreamKind kind, std::uint8_t code, int index_bytes, int data_offset, Encoding enc,
                           int channels, double rate) {
  StreamLayout l;
  l.kind = kind;
  l.notify_code = code;
  l.index_bytes = index_bytes;
  l.data_offset = data_offset;
  l.enc = enc;
  l.channels = channels;
  // Sets one low bit per channel, so 3 channels give 0x7; the shift needs fewer than 32 channels.
  l.channel_mask = (1u << channels) - 1;
  l.samples_per_packet = 1;
  l.rate_hz = rate;
  return l;
}

}  // namespace

std::chrono::nanoseconds StreamLayout::packet_period() const {
  // 8 samples at 500 Hz give 16,000,000 ns. A fraction of a nanosecond is cut off, and the rate
  // must be above zero.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * samples_per_packet / rate_hz));
}

StreamLayout stream_layout(StreamKind kind, const Profile& s) {
  const double motion_rate = s.new_generation ? 40.0 : 50.0;
  StreamLayout l;
  l.kind = kind;
  switch (kind) {
    case StreamKind::emg:
      l.notify_code = notify::EMG;
      l.channels = 8;
      l.channel_mask = s.emg.channel_mask;
      l.rate_hz = 500.0;
      if (s.new_generation) {
        l.index_bytes = 2;
        l.enc = {0, true};
        // The configured batch length plays no part here. At 500 Hz, 15 samples last 30 ms and 8
        // last 16 ms.
        l.samples_per_packet = s.has(feature::CONCAT_BLE) ? 15 : 8;
      } else {
        l.index_bytes = 1;
        l.enc = {7, true};
        l.samples_per_packet = s.emg.batch_len;
      }
      l.data_offset = l.index_bytes + 1;
      return l;
    case StreamKind::gesture:
      l.notify_code = notify::GEST;
      l.index_bytes = s.new_generation ? 2 : 1;
      l.data_offset = l.index_bytes + 1;
      l.rate_hz = s.new_generation ? 500.0 / 32.0 : 40.0;
      return l;
    case StreamKind::eeg:
      l.notify_code = notify::EEG;
      l.enc = {s.eeg.resolution, true};
      l.channels = s.eeg_cap.channel_count;
      l.channel_mask = s.eeg.channel_mask;
      l.samples_per_packet = s.eeg.batch_len;
      l.rate_hz = s.eeg.fs;
      return l;
    case StreamKind::ecg:
    case StreamKind::breath: {
      const ChannelConfig& c = kind == StreamKind::ecg ? s.ecg : s.brth;
      l.notify_code = kind == StreamKind::ecg ? notify::ECG : notify::BRTH;
      l.enc = {c.resolution, true};
      l.channels = 1;
      l.channel_mask = c.channel_mask;
      l.samples_per_packet = c.batch_len;
      l.rate_hz = c.fs;
      return l;
    }
    case StreamKind::impedance:
      l.notify_code = s.impedance_kind;
      l.impedance_channels = impedance_channel_count(s);
      l.channels = l.impedance_channels;
      l.rate_hz = s.impedance_rate;
      return l;
    case StreamKind::imu:
      l.notify_code = notify::IMU;
      l.enc = kImuMotionEncoding;
      // Counts the six motion values without the quaternion. The IMU branch of build_packet uses
      // fixed channel ranges and reads neither this count nor the mask.
      l.channels = 6;
      l.channel_mask = 0x3F;
      l.samples_per_packet = s.imu.batch_len;
      l.rate_hz = s.imu.fs;
      l.imu_quaternion = s.imu_cap.has_quaternion();
      return l;
    case StreamKind::ppg:
      l.notify_code = notify::PPG;
      l.enc = {24, false};
      l.channels = 2;
      l.channel_mask = 0x3;
      l.samples_per_packet = s.ppg.batch_len;
      l.rate_hz = s.ppg.fs;
      return l;
    case StreamKind::spo2:
      l = single_sample(kind, notify::SPO2, 2, 3, {17, true}, 2, s.ppg.period);
      return l;
    case StreamKind::euler:
      return single_sample(kind, notify::EULER, 1, 2, {32, false}, 3, motion_rate);
    case StreamKind::quaternion:
      return single_sample(kind, notify::QUATERNION, 1, 2, {32, false}, 4, motion_rate);
    case StreamKind::acc:
      return single_sample(kind, notify::ACC, 1, 2, {31, true}, 3, motion_rate);
    case StreamKind::gyro:
      return single_sample(kind, notify::GYRO, 1, 2, {31, true}, 3, motion_rate);
    case StreamKind::mag_angle:
      // The angle byte sits after one reserved byte.
      return single_sample(kind, notify::MAG_ANGLE, 2, 4, {8, false}, 1, 40.0);
  }
  throw std::invalid_argument("unknown stream kind");
}

Bytes build_packet(const StreamLayout& l, const SignalSource& src, std::uint32_t package_index, std::uint64_t first) {
  // A configured batch length or rate of 0 is stopped here, before any byte is built.
  if (l.samples_per_packet <= 0 || l.rate_hz <= 0) throw std::invalid_argument("stream without samples");
  Bytes out{l.notify_code};
  ByteWriter w(out);
  // Low byte first: index 0x0102 becomes 02 01, and with one index byte just 02, so the index
  // wraps by itself.
  for (int i = 0; i < l.index_bytes; ++i) w.u8(static_cast<std::uint8_t>(package_index >> (8 * i)));
  // Zeroes the gap before the first sample: mag_angle has one kind byte and two index bytes but
  // data offset 4, which leaves one zero byte. An offset smaller than the bytes already written
  // would cut the index off.
  out.resize(static_cast<std::size_t>(l.data_offset), 0);

  switch (l.kind) {
    case StreamKind::impedance: {
      const bool ext = l.notify_code == notify::IMPEDANCE_EXT;
      // All impedances come first, then all saturations, so two channels are sent as i0 i1 s0 s1.
      for (int c = 0; c < l.impedance_channels; ++c) w.f32(src.impedance(c, first).impedance);
      for (int c = 0; c < l.impedance_channels; ++c) {
        const auto sat = src.impedance(c, first).saturation_tenths;
        ext ? static_cast<void>(w.le(sat)) : static_cast<void>(w.f32(static_cast<float>(sat)));
      }
      return out;
    }
    case StreamKind::gesture: {
      const GestureSample g = src.gesture(first);
      w.u8(g.code).u8(g.raw_code).u8(g.impedance).u8(g.saturation).u8(0);
      return out;
    }
    case StreamKind::imu:
      for (int r = 0; r < l.samples_per_packet; ++r) {
        const std::uint64_t n = first + static_cast<std::uint64_t>(r);
        // Runs over channels 0 to 5. The quaternion's channels 10 to 12 follow within the same
        // sample, not after the whole batch.
        for (int c = kImuAccChannel; c < kImuGyroChannel + 3; ++c)
          encode_value(out, kImuMotionEncoding, src.value(l.kind, c, n, kImuMotionEncoding));
        if (l.imu_quaternion)
          for (int c = kImuQuatChannel; c < kImuQuatChannel + 3; ++c)
            encode_value(out, kImuQuatEncoding, src.value(l.kind, c, n, kImuQuatEncoding));
      }
      return out;
    default:
      // Goes sample by sample, not channel by channel: mask 0x05 writes channels 0 and 2 of the
      // first sample, then of the next. The 64-bit one in the test keeps the shift valid for
      // channels from 32 up.
      for (int r = 0; r < l.samples_per_packet; ++r)
        for (int c = 0; c < l.channels; ++c)
          if (l.channel_mask & (std::uint64_t{1} << c))
            encode_value(out, l.enc, src.value(l.kind, c, first + static_cast<std::uint64_t>(r), l.enc));
      return out;
  }
}

}  // namespace sim
