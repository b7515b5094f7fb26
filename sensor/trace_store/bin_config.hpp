#pragma once
// The 1024-byte configuration record (payload of a BIN_RECORD_CONFIG record): the byte form of a
// replay configuration map. Layout version 3 is written; versions 2 and 3 are read.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sensor/trace_store/bin_format.hpp"

namespace sensor::trace_store {

using ReplayConfig = nlohmann::ordered_json;

inline constexpr std::size_t BIN_CONFIG_STRUCT_SIZE = 1024;
inline constexpr std::uint32_t BIN_CONFIG_MAGIC = 0x47464342;  // "BCFG" in file order
inline constexpr std::uint32_t BIN_CONFIG_VERSION = 3;
inline constexpr std::size_t CONFIG_MAX_SIGNAL_FRAMES = 14;

inline constexpr std::array<std::string_view, 12> CONFIG_DEVICE_INFO_PREFIXES{
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat"};
inline constexpr std::array<std::string_view, 13> CONFIG_DEVICE_INFO_PREFIXES_V3{
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat", "Imu"};

// Version-3 record of `config`, always 1024 bytes. Missing keys take their defaults, numbers are
// clamped to their fields and texts cut to theirs. Throws std::invalid_argument when a value breaks
// the map's shape: `config` not a map, a non-empty `device_info` that is not a map, a `signal_frames`
// that is a number or `true`, or a `sample_rate` / `k` that is no number.
Bytes encode_bin_config(const ReplayConfig& config);

// The replay configuration map of a record; absent for a payload shorter than 1024 bytes, a wrong
// magic (both silently) or a layout version without decoder (one warning). Bytes past 960 are not read.
std::optional<ReplayConfig> decode_bin_config(std::span<const std::uint8_t> payload);

// What decode_bin_config gives for the file's first CONFIG record; absent when there is none or the
// file cannot be read.
std::optional<ReplayConfig> read_bin_config(const std::filesystem::path& path);

// `value` as an integer clamped to [lo, hi]: integers as they are, booleans 0/1, floats truncated
// toward zero, decimal text with optional sign and surrounding blanks; out-of-range doubles and
// over-long texts saturate. Anything else (null, other text, NaN, infinities, maps, sequences) is 0.
// Defined for std::uint8_t, std::uint16_t, std::int32_t, std::int64_t and std::uint64_t.
template <std::integral T>
T _clamp_int(const ReplayConfig& value, T lo, T hi);

// Bytes of `value`'s text (null: none; non-text values: their JSON text) cut to size - 1 bytes,
// so a field of `size` bytes always keeps a terminating zero. The cut may split a UTF-8 sequence.
std::string _pack_cstr(const ReplayConfig& value, std::size_t size);

// The text before the first zero byte of a fixed-width field, with each maximal ill-formed UTF-8
// subsequence replaced by one U+FFFD.
std::string _unpack_cstr(std::span<const std::uint8_t> raw);

}  // namespace sensor::trace_store
