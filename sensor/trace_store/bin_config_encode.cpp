/*
 * Turns a replay configuration map into the fixed-size binary configuration record.
 * `encode_bin_config` checks the outer shapes and allocates a zeroed buffer, which the header,
 * device-information and slot encoders then fill at offsets taken from `config_layout`. The zeroed
 * start matters: the encoders write just the fields they know, so reserved runs, absent texts and
 * unfilled slots are zero because nothing touches them. Missing keys fall back to defaults, while
 * a container of the wrong shape raises `std::invalid_argument`.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "sensor/trace_store/bin_config.hpp"
#include "sensor/trace_store/bin_config_layout.hpp"
#include "sensor/trace_store/config_values.hpp"
#include "sensor/trace_store/format_mac.hpp"
#include "sensor/trace_store/little_endian.hpp"

namespace sensor::trace_store {

namespace {

namespace layout = config_layout;
using config_values::truthy;

// The result points into `map`, so it is valid only while that map lives unchanged. A key that is
// present with a null value still gives a non-null pointer; callers that treat null as missing
// must test for it.
const ReplayConfig* find(const ReplayConfig& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The field of integer type T under `key`, clamped to [lo, hi]; `fallback` when the key is missing.
template <class T>
T int_field(const ReplayConfig& map, const std::string& key, T fallback, T lo = std::numeric_limits<T>::min(),
            T hi = std::numeric_limits<T>::max()) {
  const ReplayConfig* value = find(map, key);
  // The limits apply to a present value only; `fallback` is returned as given.
  return value ? _clamp_int<T>(*value, lo, hi) : fallback;
}

// T sets both the accepted range and the type handed to `le::put`, so the type named at each call
// must match the width of the field in the layout, or a neighbouring field is overwritten.
template <class T>
void put_int_field(std::span<std::uint8_t> out, std::size_t offset, const ReplayConfig& map, const std::string& key,
                   T fallback = 0) {
  le::put(out, offset, int_field<T>(map, key, fallback));
}

// The copy takes its length from the packed text and does not compare it with `size` again, so it
// relies on `_pack_cstr` returning at most `size` bytes. A null `value` copies nothing.
void put_text(std::span<std::uint8_t> out, std::size_t offset, std::size_t size, const ReplayConfig* value) {
  const std::string bytes = value ? _pack_cstr(*value, size) : std::string();
  std::memcpy(out.data() + offset, bytes.data(), bytes.size());  // the rest of the field stays zero
}

// A missing key and a falsy value both store 0, so a reader cannot tell them apart.
void put_flag(std::span<std::uint8_t> out, std::size_t offset, const ReplayConfig& map, const std::string& key) {
  const ReplayConfig* value = find(map, key);
  le::put(out, offset, static_cast<std::uint8_t>(value && truthy(*value) ? 1 : 0));
}

double float_field(const ReplayConfig& element, const std::string& key) {
  const ReplayConfig* value = find(element, key);
  return value ? config_values::to_double(*value, key) : 0.0;
}

void encode_header(std::span<std::uint8_t> out, const ReplayConfig& config) {
  le::put(out, layout::header::magic, BIN_CONFIG_MAGIC);
  le::put(out, layout::header::version, BIN_CONFIG_VERSION);
  const ReplayConfig* mac = find(config, "device_mac");
  // A null address is handled like a missing one, as empty text, instead of being formatted from
  // the text form of null.
  const ReplayConfig formatted_mac = format_mac(mac && !mac->is_null() ? config_values::text_form(*mac) : "");
  put_text(out, layout::header::device_mac, layout::header::device_mac_size, &formatted_mac);
  put_flag(out, layout::header::is_universal_stream, config, "is_universal_stream");
  put_flag(out, layout::header::is_new_emg, config, "is_new_emg");
  put_flag(out, layout::header::is_contain_qat6, config, "is_contain_qat6");
  put_int_field<std::uint8_t>(out, layout::header::ppg_model, config, "ppg_model");
  // The fallback of -1 keeps a missing chip type distinct from a stored 0.
  put_int_field<std::int32_t>(out, layout::header::chip_type, config, "chip_type", -1);
  put_int_field<std::int64_t>(out, layout::header::feature_map, config, "feature_map");
  put_int_field<std::int64_t>(out, layout::header::notify_data_flag, config, "notify_data_flag");
  put_text(out, layout::header::device_name, layout::header::device_name_size, find(config, "device_name"));
}

// The offsets in `block` count from the start of the record, not of the block, so `out` must be
// the whole record.
void encode_device_info(std::span<std::uint8_t> out, const ReplayConfig& info) {
  constexpr auto& block = layout::device_info_v3;
  put_text(out, block.device_name, block.text_size, find(info, "DeviceName"));
  put_text(out, block.model_name, block.text_size, find(info, "ModelName"));
  put_text(out, block.hardware_version, block.text_size, find(info, "HardwareVersion"));
  put_text(out, block.firmware_version, block.text_size, find(info, "FirmwareVersion"));
  put_int_field<std::uint16_t>(out, block.mtu_size, info, "MTUSize");
  // All the one-byte counts come before the two-byte rates. With the 13 kinds of version 3, kind 2
  // has its count at 88 + 130 + 2 = 220 and its rate at 88 + 130 + 13 + 4 = 235.
  for (std::size_t i = 0; i < block.prefixes.size(); ++i) {
    const std::string prefix(block.prefixes[i]);
    put_int_field<std::uint8_t>(out, block.channel_count(i), info, prefix + "ChannelCount");
    put_int_field<std::uint16_t>(out, block.sample_rate(i), info, prefix + "SampleRate");
  }
}

// The slot an element of `signal_frames` belongs to; absent for an element that fills none.
std::optional<std::size_t> slot_index(const ReplayConfig& element) {
  if (!element.is_object()) return std::nullopt;
  const ReplayConfig* type_index = find(element, "type_index");
  if (!type_index) return std::nullopt;
  const auto index = config_values::to_integer(*type_index);
  if (!index) return std::nullopt;
  return std::visit(
      [](auto x) -> std::optional<std::size_t> {
        // The `std::cmp_*` functions compare by value whatever the signedness of `x`, so -1 is
        // rejected rather than becoming a huge unsigned index. The accepted range is 0 to 13.
        if (std::cmp_less(x, 0) || std::cmp_greater_equal(x, CONFIG_MAX_SIGNAL_FRAMES)) return std::nullopt;
        return static_cast<std::size_t>(x);
      },
      *index);
}

// Here offsets count from the start of the slot, so `slot` must be the 48-byte part of the record
// that belongs to `index`.
void encode_slot(std::span<std::uint8_t> slot, std::size_t index, const ReplayConfig& element) {
  std::fill(slot.begin(), slot.end(), std::uint8_t{0});  // a repeated index replaces the earlier element
  le::put(slot, layout::slot::sample_rate, float_field(element, "sample_rate"));
  le::put(slot, layout::slot::k, float_field(element, "k"));
  put_int_field<std::uint64_t>(slot, layout::slot::channel_mask, element, "channel_mask");
  put_int_field<std::int32_t>(slot, layout::slot::notify_kind, element, "notify_kind");
  // The narrowing loses nothing, as `slot_index` lets through only indexes below
  // `CONFIG_MAX_SIGNAL_FRAMES`.
  le::put(slot, layout::slot::type_index, static_cast<std::uint8_t>(index));
  put_int_field<std::uint8_t>(slot, layout::slot::channel_count, element, "channel_count");
  put_int_field<std::uint8_t>(slot, layout::slot::package_index_length, element, "package_index_length");
  put_int_field<std::uint8_t>(slot, layout::slot::resolution_bits, element, "resolution_bits");
  put_int_field<std::uint8_t>(slot, layout::slot::resolution_signed, element, "resolution_signed");
  put_int_field<std::uint16_t>(slot, layout::slot::package_sample_count, element, "package_sample_count");
  put_int_field<std::uint16_t>(slot, layout::slot::min_package_sample_count, element, "min_package_sample_count");
}

void encode_slots(std::span<std::uint8_t> out, const ReplayConfig* frames) {
  // This test comes before the shape checks, so a falsy value that is no sequence leaves the slots
  // zero instead of throwing.
  if (!frames || !truthy(*frames)) return;
  // A text or a map walks as elements that are no maps, which fill no slot.
  if (frames->is_string() || frames->is_object()) return;
  if (!frames->is_array()) {
    throw std::invalid_argument("signal_frames: not a sequence: " + config_values::text_form(*frames));
  }
  for (const ReplayConfig& element : *frames) {
    if (const auto index = slot_index(element)) {
      // The position comes from the element's own `type_index`, not from its place in the list:
      // index 3 fills bytes 288 + 3 * 48 = 432 to 479.
      encode_slot(out.subspan(layout::slot::at(*index), layout::slot::size), *index, element);
    }
  }
}

}  // namespace

Bytes encode_bin_config(const ReplayConfig& config) {
  if (!config.is_object()) throw std::invalid_argument("replay configuration is not a map");
  // Static, so that `info` can point at it for the rest of the call.
  static const ReplayConfig empty_map = ReplayConfig::object();
  const ReplayConfig* info = find(config, "device_info");
  // A missing or falsy `device_info` is encoded as an empty map, which leaves that block zero.
  if (!info || !truthy(*info)) {
    info = &empty_map;
  } else if (!info->is_object()) {
    throw std::invalid_argument("device_info: not a map: " + config_values::text_form(*info));
  }

  Bytes out(BIN_CONFIG_STRUCT_SIZE, 0);
  encode_header(out, config);
  encode_device_info(out, *info);
  encode_slots(out, find(config, "signal_frames"));
  return out;
}

}  // namespace sensor::trace_store
