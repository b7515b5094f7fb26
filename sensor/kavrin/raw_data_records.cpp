/*
 * Converts the sensors' configuration and capability records to and from packed byte layouts.
 * Layouts shared by several records live in templates that the member functions call with their
 * own type; the EEG, IMU and PPG configurations are spelled out. The bytes carry no field tags, so
 * a reader must take the same widths in the same order as its writer. Most decoders pass one fixed
 * size to exact_bytes, while ImuCap and PpgRawDataConfig check a minimum themselves and accept
 * longer input.
 */
#include "sensor/kavrin/raw_data_records.hpp"

#include "sensor/kavrin/byte_codec.hpp"

namespace sensor::kavrin {

namespace {

// fs u16, channel_mask u16, batch_len u8, resolution u8: the EMG records, and the ECG and
// breathing records before their scale factor.
template <class R>
ByteWriter& put_rate_mask_batch(ByteWriter& out, const R& r) {
  // Writes 2 + 2 + 1 + 1 = 6 bytes and returns the writer, so that scaled_layout_bytes can append
  // K before taking the result.
  return out.uint("fs", r.fs, 2)
      .uint("channel_mask", r.channel_mask, 2)
      .uint("batch_len", r.batch_len, 1)
      .uint("resolution", r.resolution, 1);
}

template <class R>
R read_rate_mask_batch(ByteReader& in) {
  R r;
  r.fs = in.u(2);
  r.channel_mask = in.u(2);
  r.batch_len = in.u(1);
  r.resolution = in.u(1);
  return r;
}

template <class R>
Bytes emg_layout_bytes(const R& r) {
  ByteWriter out;
  return put_rate_mask_batch(out, r).take();
}

template <class R>
R emg_layout_from(const std::optional<Bytes>& data, std::string_view name) {
  ByteReader in(exact_bytes(data, R::kSize, name));
  return read_rate_mask_batch<R>(in);
}

template <class R>
Bytes scaled_layout_bytes(const R& r) {
  ByteWriter out;
  return put_rate_mask_batch(out, r).f64(r.K).take();
}

template <class R>
R scaled_layout_from(const std::optional<Bytes>& data, std::string_view name) {
  ByteReader in(exact_bytes(data, R::kSize, name));
  R r = read_rate_mask_batch<R>(in);
  r.K = in.f64();
  return r;
}

// fs u8 (rate bit mask), channel_count u8, batch_len u8, resolution u8: the EEG and ECG capability.
template <class R>
Bytes cap_layout_bytes(const R& r) {
  // Here fs is a mask, not a rate: 3 offers both 250 and 500 by CAP_FS_BITMASK_RATES.
  return ByteWriter()
      .uint("fs", r.fs, 1)
      .uint("channel_count", r.channel_count, 1)
      .uint("batch_len", r.batch_len, 1)
      .uint("resolution", r.resolution, 1)
      .take();
}

template <class R>
R cap_layout_from(const std::optional<Bytes>& data, std::string_view name) {
  ByteReader in(exact_bytes(data, R::kSize, name));
  R r;
  r.fs = in.u(1);
  r.channel_count = in.u(1);
  r.batch_len = in.u(1);
  r.resolution = in.u(1);
  return r;
}

}  // namespace

// The channel mask takes 8 bytes here against 2 in the shared layout, so this record cannot go
// through scaled_layout_bytes.
Bytes EegRawDataConfig::to_bytes() const {
  return ByteWriter()
      .uint("fs", fs, 2)
      .u64(channel_mask)
      .uint("batch_len", batch_len, 1)
      .uint("resolution", resolution, 1)
      .f64(K)
      .take();
}

EegRawDataConfig EegRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  ByteReader in(exact_bytes(data, kSize, "EegRawDataConfig"));
  EegRawDataConfig r;
  r.fs = in.u(2);
  r.channel_mask = in.uint(8);
  r.batch_len = in.u(1);
  r.resolution = in.u(1);
  r.K = in.f64();
  return r;
}

Bytes EcgRawDataConfig::to_bytes() const { return scaled_layout_bytes(*this); }
EcgRawDataConfig EcgRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  return scaled_layout_from<EcgRawDataConfig>(data, "EcgRawDataConfig");
}

Bytes BrthRawDataConfig::to_bytes() const { return scaled_layout_bytes(*this); }
BrthRawDataConfig BrthRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  return scaled_layout_from<BrthRawDataConfig>(data, "BrthRawDataConfig");
}

Bytes EegRawDataCap::to_bytes() const { return cap_layout_bytes(*this); }
EegRawDataCap EegRawDataCap::from_bytes(const std::optional<Bytes>& data) {
  return cap_layout_from<EegRawDataCap>(data, "EegRawDataCap");
}

Bytes EcgRawDataCap::to_bytes() const { return cap_layout_bytes(*this); }
EcgRawDataCap EcgRawDataCap::from_bytes(const std::optional<Bytes>& data) {
  return cap_layout_from<EcgRawDataCap>(data, "EcgRawDataCap");
}

Bytes EmgRawDataConfig::to_bytes() const { return emg_layout_bytes(*this); }
EmgRawDataConfig EmgRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  return emg_layout_from<EmgRawDataConfig>(data, "EmgRawDataConfig");
}

// The EMG capability shares the configuration's layout, so its fs takes two bytes, unlike the
// one-byte mask of the EEG and ECG capabilities.
Bytes EmgRawDataCap::to_bytes() const { return emg_layout_bytes(*this); }
EmgRawDataCap EmgRawDataCap::from_bytes(const std::optional<Bytes>& data) {
  return emg_layout_from<EmgRawDataCap>(data, "EmgRawDataCap");
}

// Writes 4 + 2 + 1 = 7 bytes and leaves out accK and gyroK. from_bytes reads those two factors
// after the same fields, so it needs more bytes than this method produces.
Bytes ImuRawDataConfig::to_bytes() const {
  return ByteWriter().bits32("channel_count", channel_count).uint("fs", fs, 2).uint("batch_len", batch_len, 1).take();
}

ImuRawDataConfig ImuRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  ByteReader in(exact_bytes(data, kReadSize, "ImuRawDataConfig"));
  ImuRawDataConfig r;
  r.channel_count = in.i32();
  r.fs = in.u(2);
  r.batch_len = in.u(1);
  r.accK = in.f64();
  r.gyroK = in.f64();
  return r;
}

// A missing or short reply gives nothing instead of an exception, so the caller has to test the
// result. kMinSize must cover the 4 + 2 + 1 = 7 bytes read; what follows them is ignored.
std::optional<ImuCap> ImuCap::from_reply(const std::optional<Bytes>& data) {
  if (!data || data->size() < kMinSize) return std::nullopt;
  ByteReader in(*data);
  ImuCap cap;
  cap.channel_mask = static_cast<std::uint32_t>(in.uint(4));
  cap.samp_rate = static_cast<int>(in.uint(2));
  cap.sample_count = static_cast<int>(in.uint(1));
  return cap;
}

Bytes PpgRawDataConfig::to_bytes() const {
  ByteWriter out;
  out.uint("mode", mode, 1).uint("period", period, 2).uint("fs", fs, 2).uint("batch_len", batch_len, 1);
  // Writes exactly kReservedBytes bytes: a shorter reserved is filled up with zeros, and entries
  // past the count are dropped.
  for (std::size_t i = 0; i < kReservedBytes; ++i) out.uint("reserved", i < reserved.size() ? reserved[i] : 0, 1);
  return out.uint("padding", 0, 1).take();
}

// Absent and short data throw different types, so callers can tell them apart. The closing padding
// byte is not read back.
PpgRawDataConfig PpgRawDataConfig::from_bytes(const std::optional<Bytes>& data) {
  if (!data) throw MissingDataError("PpgRawDataConfig: no data to decode");
  if (data->size() < kSize)
    throw InvalidValueError(fmt::format("PPG config data too short: {} bytes, expected 12", data->size()));
  ByteReader in(*data);
  PpgRawDataConfig r;
  r.mode = in.u(1);
  r.period = in.u(2);
  r.fs = in.u(2);
  r.batch_len = in.u(1);
  // The reserved bytes are kept so that to_bytes can write them out again.
  for (std::size_t i = 0; i < kReservedBytes; ++i) r.reserved[i] = in.u(1);
  return r;
}

}  // namespace sensor::kavrin
