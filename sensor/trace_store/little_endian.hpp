#pragma once
// Little-endian fields at fixed offsets of a byte buffer. Capture layouts are packed (u64 and u16
// fields sit at odd offsets), so native structs would depend on padding and host byte order.

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace sensor::trace_store::le {

namespace detail {
template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> {
  using type = std::uint8_t;
};
template <>
struct UintOf<2> {
  using type = std::uint16_t;
};
template <>
struct UintOf<4> {
  using type = std::uint32_t;
};
template <>
struct UintOf<8> {
  using type = std::uint64_t;
};
}  // namespace detail

template <class T>
concept Scalar = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <Scalar T>
void put(std::span<std::uint8_t> buf, std::size_t offset, T value) {
  assert(offset + sizeof(T) <= buf.size());
  using U = typename detail::UintOf<sizeof(T)>::type;
  const U bits = std::bit_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(buf.data() + offset, &bits, sizeof(U));  // one store, where bytes shifted one by one took dozens
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) buf[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

template <Scalar T>
T get(std::span<const std::uint8_t> buf, std::size_t offset) {
  assert(offset + sizeof(T) <= buf.size());
  using U = typename detail::UintOf<sizeof(T)>::type;
  U bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, buf.data() + offset, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) bits = static_cast<U>(bits | U(buf[offset + i]) << (8 * i));
  }
  return std::bit_cast<T>(bits);
}

}  // namespace sensor::trace_store::le
