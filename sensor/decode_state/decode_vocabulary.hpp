#pragma once
// Constants and enumerations shared by the data context's decoding, supervision and initialisation.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sensor {

inline constexpr std::string_view TAG = "DeviceHandleDataCtx";

// Scale of a quaternion component sent as signed Q30 fixed point.
inline constexpr double QUAT_SCALE = 1.0 / (1 << 30);
// Bytes the reassembly buffer may hold without yielding a frame before it is cleared.
inline constexpr std::size_t MAX_CONCAT_BUFFER_SIZE = 65536;
// Largest forward index jump taken as loss; also the window behind the last index of stale parked packages.
inline constexpr int MAX_ALLOWED_PACKAGE_INDEX_DELTA = 100;
// Largest forward index jump that is parked to wait for the missing packages.
inline constexpr int SMALL_JUMP_MAX = 3;
// Most placeholder values (rows times channels) filled in for one index gap: more than 99 packages of the
// largest notification carry. A larger gap is counted as lost without placeholders.
inline constexpr std::int64_t MAX_LOST_FILL_VALUES = 65536;
// Lost-sample lines logged per second at most; outside input decides how many gaps there are.
inline constexpr std::size_t LOST_SAMPLE_LOG_LINES_PER_SECOND = 10;
// Most out-of-order packages parked per frame slot.
inline constexpr std::size_t PENDING_PACKAGE_MAX = 16;
inline constexpr int INIT_MAX_ATTEMPTS = 3;
inline constexpr double INIT_RETRY_DELAY_SECONDS = 0.5;

// Index of the data context's per-kind frame slots.
enum SignalFrameType : int {
  NOTIFY_KIND_EEG = 0,
  NOTIFY_KIND_ECG = 1,
  NOTIFY_KIND_ACC = 2,
  NOTIFY_KIND_GYRO = 3,
  NOTIFY_KIND_BRTH = 4,
  NOTIFY_KIND_EMG = 5,
  NOTIFY_KIND_MAG_ANGLE = 6,
  NOTIFY_KIND_QUATERNION = 7,
  NOTIFY_KIND_PPG = 8,
  NOTIFY_KIND_SPO2 = 9,
  NOTIFY_KIND_EULER = 10,
  NOTIFY_KIND_KAVRIN_QUAT = 11,
  NOTIFY_KIND_IMPEDANCE = 12,
  NOTIFY_KIND_GEST = 13,
  NOTIFY_KIND_COUNT = 14,  // number of slots; names no slot
};

// Bits of the device feature map; the map is an unsigned 32-bit quantity (bit 31 is used).
enum class FeatureMaps : std::uint32_t {
  GFD_FEAT_GEST = 0x1000,
  GFD_FEAT_EMG = 0x2000,
  GFD_FEAT_MAGANG = 0x80000,
  GFD_FEAT_EEG = 0x400000,
  GFD_FEAT_ECG = 0x800000,
  GFD_FEAT_IMPEDANCE = 0x1000000,
  GFD_FEAT_IMU = 0x2000000,
  GFD_FEAT_ADS = 0x4000000,
  GFD_FEAT_BRTH = 0x8000000,
  GFD_FEAT_CONCAT_BLE = 0x80000000,
  GFD_FEAT_PPG = 0x10000000,
  GFD_FEAT_EULER = 0x200,
  GFD_FEAT_QUAT = 0x400,
  GFD_FEAT_ACC = 0x40,
  GFD_FEAT_GYRO = 0x80,
};

constexpr bool has_feature(std::uint32_t feature_map, FeatureMaps bit) {
  return (feature_map & static_cast<std::uint32_t>(bit)) != 0;
}

enum class PPGDataMode : int { SPO2_AND_HR = 0, PPG_RAW = 1, PPG_AND_SPO2 = 2 };

// Answer of the package-index check. Held: a kind's first package of a numbering, kept until the next one
// shows which the sensor sent first; the two then go out again in that order (HandBack).
enum class ReadSamplesResult : int { OK = 0, Repeated = 1, Error = 2, Held = 3 };

// The package was the check's to take, whether or not it decoded anything now.
constexpr bool taken(ReadSamplesResult r) { return r != ReadSamplesResult::Error; }

}  // namespace sensor
