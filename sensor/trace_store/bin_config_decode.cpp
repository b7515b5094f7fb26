/*
 * Turns the fixed-size binary configuration record into an ordered JSON map. decode_bin_config
 * checks length and magic, then picks a decoder by version from a table; the decoders share
 * decode_layout and differ in the device-information block they pass to it. read_bin_config feeds
 * it the first configuration record of a file. The helpers below rely on the length check having
 * been made, so they must not be called on shorter payloads.
 */
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sensor/journal/journal.hpp"
#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_config_layout.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "sensor/trace_store/little_endian.hpp"
#include "sensor/toolbox/utf8.hpp"

namespace sensor::trace_store {

namespace {

namespace layout = config_layout;

// subspan does no bounds check of its own: offset + size must lie within the payload.
std::string text_at(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t size) {
  return _unpack_cstr(payload.subspan(offset, size));
}

// The map is ordered, so the order of the assignments is the order of the keys when the
// configuration is written out as JSON.
ReplayConfig decode_device_info(std::span<const std::uint8_t> payload, const layout::DeviceInfoLayout& block) {
  ReplayConfig info = ReplayConfig::object();
  info["DeviceName"] = text_at(payload, block.device_name, block.text_size);
  info["ModelName"] = text_at(payload, block.model_name, block.text_size);
  info["HardwareVersion"] = text_at(payload, block.hardware_version, block.text_size);
  info["FirmwareVersion"] = text_at(payload, block.firmware_version, block.text_size);
  info["MTUSize"] = le::get<std::uint16_t>(payload, block.mtu_size);
  for (std::size_t i = 0; i < block.prefixes.size(); ++i) {
    // The key names are built from the block's prefixes: "Ppg" yields "PpgChannelCount" and
    // "PpgSampleRate". Position i in the prefix list also selects the offsets, so reordering the
    // list would attach values to the wrong names.
    const std::string prefix(block.prefixes[i]);
    info[prefix + "ChannelCount"] = le::get<std::uint8_t>(payload, block.channel_count(i));
    info[prefix + "SampleRate"] = le::get<std::uint16_t>(payload, block.sample_rate(i));
  }
  return info;
}

// The slot's map, or absent for an empty slot (no samples per package or no channels).
std::optional<ReplayConfig> decode_slot(std::span<const std::uint8_t> slot) {
  namespace s = layout::slot;
  const auto package_sample_count = le::get<std::uint16_t>(slot, s::package_sample_count);
  const auto channel_count = le::get<std::uint8_t>(slot, s::channel_count);
  // Either count being zero is enough to make the slot empty; its other fields are then not looked
  // at.
  if (package_sample_count == 0 || channel_count == 0) return std::nullopt;
  ReplayConfig frame = ReplayConfig::object();
  frame["type_index"] = le::get<std::uint8_t>(slot, s::type_index);
  frame["notify_kind"] = le::get<std::int32_t>(slot, s::notify_kind);
  frame["sample_rate"] = le::get<double>(slot, s::sample_rate);
  frame["channel_count"] = channel_count;
  frame["package_sample_count"] = package_sample_count;
  frame["min_package_sample_count"] = le::get<std::uint16_t>(slot, s::min_package_sample_count);
  frame["package_index_length"] = le::get<std::uint8_t>(slot, s::package_index_length);
  frame["resolution_bits"] = le::get<std::uint8_t>(slot, s::resolution_bits);
  frame["resolution_signed"] = le::get<std::uint8_t>(slot, s::resolution_signed);
  frame["channel_mask"] = le::get<std::uint64_t>(slot, s::channel_mask);
  frame["k"] = le::get<double>(slot, s::k);
  return frame;
}

// _decode_bin_config_impl: versions differ only in the device-information block.
ReplayConfig decode_layout(std::span<const std::uint8_t> payload, const layout::DeviceInfoLayout& info_block) {
  namespace h = layout::header;
  ReplayConfig config = ReplayConfig::object();
  // Comes from the record itself, so a version 2 record yields 2 here although new records are
  // written as version 3.
  config["version"] = le::get<std::uint32_t>(payload, h::version);
  config["device_mac"] = text_at(payload, h::device_mac, h::device_mac_size);
  config["device_name"] = text_at(payload, h::device_name, h::device_name_size);
  config["chip_type"] = le::get<std::int32_t>(payload, h::chip_type);
  // Any non-zero byte reads as true. The slot's resolution_signed, by contrast, is kept as a
  // number.
  config["is_universal_stream"] = le::get<std::uint8_t>(payload, h::is_universal_stream) != 0;
  config["feature_map"] = le::get<std::int64_t>(payload, h::feature_map);
  config["notify_data_flag"] = le::get<std::int64_t>(payload, h::notify_data_flag);
  config["is_new_emg"] = le::get<std::uint8_t>(payload, h::is_new_emg) != 0;
  config["is_contain_qat6"] = le::get<std::uint8_t>(payload, h::is_contain_qat6) != 0;
  config["ppg_model"] = le::get<std::uint8_t>(payload, h::ppg_model);
  config["device_info"] = decode_device_info(payload, info_block);
  ReplayConfig frames = ReplayConfig::array();
  // Empty slots leave no gap in the array: with only slots 0 and 2 in use, slot 2 becomes element
  // 1. An index into `signal_frames` is therefore not a slot number.
  for (std::size_t i = 0; i < CONFIG_MAX_SIGNAL_FRAMES; ++i) {
    if (auto frame = decode_slot(payload.subspan(layout::slot::at(i), layout::slot::size))) {
      frames.push_back(std::move(*frame));
    }
  }
  config["signal_frames"] = std::move(frames);
  return config;
}

// The version decoders test neither length, magic nor version: decode_bin_config has.
ReplayConfig _decode_bin_config_v2(std::span<const std::uint8_t> payload) {
  return decode_layout(payload, layout::device_info_v2);
}

ReplayConfig _decode_bin_config_v3(std::span<const std::uint8_t> payload) {
  return decode_layout(payload, layout::device_info_v3);
}

using Decoder = ReplayConfig (*)(std::span<const std::uint8_t>);
// Pairs a layout version with its decoder; the lookup needs an exact match, so a newer version is
// refused rather than read with the latest layout.
struct VersionDecoder {
  std::uint32_t version;
  Decoder decode;
};
// _CONFIG_DECODERS, in ascending version order. A new layout adds its entry; old ones stay so
// that older captures remain readable.
const std::array<VersionDecoder, 2> CONFIG_DECODERS{{{2, _decode_bin_config_v2}, {3, _decode_bin_config_v3}}};

}  // namespace

std::optional<ReplayConfig> decode_bin_config(std::span<const std::uint8_t> payload) {
  // A longer payload is accepted; this test is what makes the fixed offsets used from here on
  // valid.
  if (payload.size() < BIN_CONFIG_STRUCT_SIZE) return std::nullopt;
  // Checked before the version, so that foreign data is dropped silently and does not set off the
  // warning about unsupported versions.
  if (le::get<std::uint32_t>(payload, layout::header::magic) != BIN_CONFIG_MAGIC) return std::nullopt;
  const auto version = le::get<std::uint32_t>(payload, layout::header::version);
  for (const auto& entry : CONFIG_DECODERS) {
    if (entry.version == version) return entry.decode(payload);
  }
  std::vector<std::uint32_t> supported;
  // The list is taken from the table, so the message stays right when a decoder is added.
  for (const auto& entry : CONFIG_DECODERS) supported.push_back(entry.version);
  Journal::w(TAG, fmt::format("不支持的 bin 配置版本: {}（当前支持: [{}]）", version, fmt::join(supported, ", ")));
  return std::nullopt;
}

std::optional<ReplayConfig> read_bin_config(const std::filesystem::path& path) {
  try {
    auto records = iter_bin_records(path);
    while (auto record = records.next()) {
      // The first configuration record decides: if it does not decode, the result is absent and
      // later ones are not tried.
      if (record->record_type == BIN_RECORD_CONFIG) return decode_bin_config(record->payload);
    }
  } catch (const std::exception&) {
    // A missing or unreadable file has no configuration.
  }
  return std::nullopt;
}

std::string _unpack_cstr(std::span<const std::uint8_t> raw) {
  // Without a zero byte, find returns the end and the whole field is the text. Bytes after the
  // first zero are ignored: 41 42 00 43 gives "AB".
  const auto zero = std::find(raw.begin(), raw.end(), std::uint8_t{0});
  return decode_utf8_lossy(raw.first(static_cast<std::size_t>(zero - raw.begin())));
}

}  // namespace sensor::trace_store
