#pragma once

#include <optional>
#include <string_view>

namespace sensor {

// Data kind of a batch. The codes equal the schema's (sensor::fb::NotifyKind)
// and the protocol's for the same kinds; the three enumerations convert by
// value through notify_kind_code / notify_kind_from_code.
enum class NotifyKind : int {
  NTF_ACC = 1,
  NTF_GYRO = 2,
  NTF_EULER_DATA = 4,
  NTF_QUATERNION = 5,
  NTF_GEST = 7,
  NTF_EMG = 8,
  NTF_MAG_ANGLE_DATA = 13,
  NTF_EEG = 16,
  NTF_ECG = 17,
  NTF_IMPEDANCE = 18,
  NTF_IMU = 19,
  NTF_ADS = 20,
  NTF_BRTH = 21,
  NTF_IMPEDANCE_EXT = 22,
  NTF_SPO2 = 23,
  NTF_PPG = 24,
};

constexpr int notify_kind_code(NotifyKind kind) { return static_cast<int>(kind); }

// The member with this code; empty for codes without one (0, 3, 6, 9 to 12,
// 14, 15, 255 and everything outside 1..24).
std::optional<NotifyKind> notify_kind_from_code(long long code);

// The member's identifier, e.g. "NTF_EEG", as CSV exports write it.
std::string_view to_string(NotifyKind kind);

}  // namespace sensor
