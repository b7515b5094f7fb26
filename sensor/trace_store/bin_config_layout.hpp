#pragma once
// Byte offsets of the configuration record, shared by the encoder and the decoders. All fields are
// little-endian and packed; the reserved runs between them are zero when written and never read.

#include <cstddef>
#include <span>
#include <string_view>

#include "sensor/trace_store/bin_config.hpp"

namespace sensor::trace_store::config_layout {

// Header block (_CONFIG_HEADER_STRUCT, "<II18s4B2xi4xqq32s"), record offsets 0..87.
namespace header {
inline constexpr std::size_t magic = 0;  // with `version`: _CONFIG_MAGIC_VERSION_STRUCT, kept by every version
inline constexpr std::size_t version = 4;
inline constexpr std::size_t device_mac = 8;
inline constexpr std::size_t device_mac_size = 18;
inline constexpr std::size_t is_universal_stream = 26;
inline constexpr std::size_t is_new_emg = 27;
inline constexpr std::size_t is_contain_qat6 = 28;
inline constexpr std::size_t ppg_model = 29;
inline constexpr std::size_t chip_type = 32;  // 30..31 reserved
inline constexpr std::size_t feature_map = 40;  // 36..39 reserved
inline constexpr std::size_t notify_data_flag = 48;
inline constexpr std::size_t device_name = 56;
inline constexpr std::size_t device_name_size = 32;
inline constexpr std::size_t size = 88;
static_assert(device_mac + device_mac_size == is_universal_stream);
static_assert(notify_data_flag + 8 == device_name && device_name + device_name_size == size);
}  // namespace header

// Device-information block BinDeviceInfo at record offset 88: four 32-byte texts, the MTU, one u8
// channel count per kind, then one u16 sample rate per kind (unaligned in version 3), then reserved.
struct DeviceInfoLayout {
  static constexpr std::size_t offset = header::size;
  static constexpr std::size_t text_size = 32;
  static constexpr std::size_t device_name = offset + 0;
  static constexpr std::size_t model_name = offset + 32;
  static constexpr std::size_t hardware_version = offset + 64;
  static constexpr std::size_t firmware_version = offset + 96;
  static constexpr std::size_t mtu_size = offset + 128;
  static constexpr std::size_t size = 200;

  std::span<const std::string_view> prefixes;  // the kinds, in field order

  constexpr std::size_t channel_count(std::size_t i) const { return offset + 130 + i; }
  constexpr std::size_t sample_rate(std::size_t i) const { return offset + 130 + prefixes.size() + 2 * i; }
  constexpr std::size_t reserved() const { return sample_rate(prefixes.size()); }
};
// _CONFIG_DEVICE_INFO_STRUCT, "<32s32s32s32sH12B12H34x"; _CONFIG_DEVICE_INFO_STRUCT_V3, "<32s32s32s32sH13B13H31x".
inline constexpr DeviceInfoLayout device_info_v2{CONFIG_DEVICE_INFO_PREFIXES};
inline constexpr DeviceInfoLayout device_info_v3{CONFIG_DEVICE_INFO_PREFIXES_V3};
static_assert(device_info_v2.sample_rate(0) == 230 && device_info_v2.reserved() + 34 == 288);
static_assert(device_info_v3.sample_rate(0) == 231 && device_info_v3.reserved() + 31 == 288);

// Per-kind slot BinSignalFrameConfig (_CONFIG_SIGNAL_FRAME_STRUCT, "<ddQi5B3x2H8x"), 48 bytes each
// from record offset 288; offsets within the slot.
namespace slot {
inline constexpr std::size_t first = DeviceInfoLayout::offset + DeviceInfoLayout::size;
inline constexpr std::size_t size = 48;
inline constexpr std::size_t sample_rate = 0;
inline constexpr std::size_t k = 8;
inline constexpr std::size_t channel_mask = 16;
inline constexpr std::size_t notify_kind = 24;
inline constexpr std::size_t type_index = 28;
inline constexpr std::size_t channel_count = 29;
inline constexpr std::size_t package_index_length = 30;
inline constexpr std::size_t resolution_bits = 31;
inline constexpr std::size_t resolution_signed = 32;  // 33..35 reserved
inline constexpr std::size_t package_sample_count = 36;
inline constexpr std::size_t min_package_sample_count = 38;  // 40..47 reserved
constexpr std::size_t at(std::size_t index) { return first + size * index; }
static_assert(first == 288 && at(CONFIG_MAX_SIGNAL_FRAMES - 1) == 912);
}  // namespace slot

// Everything decoded lies before the 64-byte tail.
inline constexpr std::size_t decoded_size = slot::at(CONFIG_MAX_SIGNAL_FRAMES);
static_assert(decoded_size == 960 && decoded_size + 64 == BIN_CONFIG_STRUCT_SIZE);

}  // namespace sensor::trace_store::config_layout
