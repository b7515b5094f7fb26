#pragma once
// Byte fixtures built from the frame and packet layouts, with checksums computed bit by bit from their
// definitions, and a sink that keeps copies of emitted batches.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sensor/decode_state/device_decoder.hpp"

namespace sensor::test {

using Bytes = std::vector<std::uint8_t>;

// A feature map with every bit set.
inline constexpr std::uint32_t ALL_FEATURES = 0xFFFFFFFF;

// CRC-8: polynomial 0x07, initial 0, no reflection, no final XOR.
inline std::uint8_t crc8_bitwise(const Bytes& data) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
inline std::uint16_t modbus_bitwise(const Bytes& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

// 0x55, n, payload, CRC-8.
inline Bytes concat_frame(const Bytes& payload) {
  Bytes f;
  f.reserve(payload.size() + 3);
  f.push_back(0x55);
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(crc8_bitwise(payload));
  return f;
}

// type, n, payload, CRC-16/MODBUS high byte first.
inline Bytes universal_frame(std::uint8_t type, const Bytes& payload) {
  Bytes f{type, static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t crc = modbus_bitwise(payload);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return f;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void put_f32(Bytes& b, float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
inline void put_i16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void put_i32(Bytes& b, std::int64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

struct CopiedBatch {
  FrameConfig config;
  std::int64_t _lostPackageCount = 0;
  std::vector<std::vector<Sample>> channels;
};

class RecordingSink final : public BatchSink {
 public:
  // One entry per emission, holding its batches.
  std::vector<std::vector<CopiedBatch>> emissions;

  void emit(std::span<const SampleBatch> batches) override {
    auto& out = emissions.emplace_back();
    for (const auto& b : batches) {
      CopiedBatch copy{*b.config, b._lostPackageCount, {}};
      for (auto ch : b.channels) copy.channels.emplace_back(ch.begin(), ch.end());
      out.push_back(std::move(copy));
    }
  }
  std::vector<CopiedBatch> all() const {
    std::vector<CopiedBatch> out;
    for (const auto& e : emissions) out.insert(out.end(), e.begin(), e.end());
    return out;
  }
};

}  // namespace sensor::test
