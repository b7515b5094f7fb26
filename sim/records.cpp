/*
 * Turns configuration and capability records into the byte bodies of a simulated sensor's commands
 * and replies, and turns written bodies back into records. encode() lays the fields out in a fixed
 * order, and decode() reads them in that same order once require_length() has checked the exact
 * size, so the reads stay within the body. Field order and widths are the wire format: a change on
 * one side has to be made on the other and in the length constant.
 */
#include "sim/records.hpp"

#include <stdexcept>

namespace sim {

namespace {
// The size must match exactly, so surplus bytes are refused just like missing ones.
void require_length(std::span<const std::uint8_t> body, std::size_t n) {
  if (body.size() != n) throw std::length_error("record body of wrong length");
}
}  // namespace

Bytes EmgConfig::encode() const {
  Bytes out;
  ByteWriter(out).le(fs).le(channel_mask).u8(batch_len).u8(resolution);
  return out;
}

EmgConfig EmgConfig::decode(std::span<const std::uint8_t> body) {
  require_length(body, 6);
  ByteReader r(body);
  EmgConfig c;
  c.fs = r.le<std::uint16_t>();
  c.channel_mask = r.le<std::uint16_t>();
  c.batch_len = r.le<std::uint8_t>();
  c.resolution = r.le<std::uint8_t>();
  return c;
}

Bytes EegConfig::encode() const {
  Bytes out;
  ByteWriter(out).le(fs).le(channel_mask).u8(batch_len).u8(resolution).f64(K);
  return out;
}

EegConfig EegConfig::decode(std::span<const std::uint8_t> body) {
  // 2 + 8 + 1 + 1 + 8 bytes. The 64-bit channel mask makes this body 6 bytes longer than
  // ChannelConfig's 14.
  require_length(body, 20);
  ByteReader r(body);
  EegConfig c;
  c.fs = r.le<std::uint16_t>();
  c.channel_mask = r.le<std::uint64_t>();
  c.batch_len = r.le<std::uint8_t>();
  c.resolution = r.le<std::uint8_t>();
  c.K = r.f64();
  return c;
}

Bytes ChannelConfig::encode() const {
  Bytes out;
  ByteWriter(out).le(fs).le(channel_mask).u8(batch_len).u8(resolution).f64(K);
  return out;
}

ChannelConfig ChannelConfig::decode(std::span<const std::uint8_t> body) {
  require_length(body, 14);
  ByteReader r(body);
  ChannelConfig c;
  c.fs = r.le<std::uint16_t>();
  c.channel_mask = r.le<std::uint16_t>();
  c.batch_len = r.le<std::uint8_t>();
  c.resolution = r.le<std::uint8_t>();
  c.K = r.f64();
  return c;
}

Bytes RateCap::encode() const { return Bytes{fs_mask, channel_count, batch_len, resolution}; }

Bytes ImuCap::encode() const {
  Bytes out;
  ByteWriter(out).le(channel_mask).le(samp_rate).u8(sample_count);
  return out;
}

Bytes ImuConfig::encode() const {
  Bytes out;
  ByteWriter(out).le(channel_count).le(fs).u8(batch_len).f64(accK).f64(gyroK);
  return out;
}

void ImuConfig::apply_written(std::span<const std::uint8_t> body) {
  require_length(body, 7);
  ByteReader r(body);
  channel_count = r.le<std::int32_t>();
  fs = r.le<std::uint16_t>();
  batch_len = r.le<std::uint8_t>();
}

Bytes PpgConfig::encode() const {
  Bytes out;
  ByteWriter w(out);
  w.u8(mode).le(period).le(fs).u8(batch_len);
  for (auto b : reserved) w.u8(b);
  // The twelfth byte, after 6 bytes of fields and 5 reserved ones. decode() counts it in the
  // length but does not read it, so any value is accepted there.
  w.u8(0);
  return out;
}

PpgConfig PpgConfig::decode(std::span<const std::uint8_t> body) {
  require_length(body, 12);
  ByteReader r(body);
  PpgConfig c;
  c.mode = r.le<std::uint8_t>();
  c.period = r.le<std::uint16_t>();
  c.fs = r.le<std::uint16_t>();
  c.batch_len = r.le<std::uint8_t>();
  for (auto& b : c.reserved) b = r.le<std::uint8_t>();
  return c;
}

}  // namespace sim
