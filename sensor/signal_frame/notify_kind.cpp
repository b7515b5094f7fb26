/*
 * Maps notification kinds to and from their numeric codes and names. One table of pairs feeds both
 * directions: a code-indexed array is built from it at compile time, while names are found by
 * scanning it. A kind left out of that table therefore has neither a code lookup nor a name.
 */
#include "sensor/signal_frame/notify_kind.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace sensor {
namespace {

// The size must equal the number of entries: a spare slot would be value-initialised to code 0
// with an empty name, and code 0 would then be accepted.
constexpr std::array<std::pair<NotifyKind, std::string_view>, 16> kNames{{
    {NotifyKind::NTF_ACC, "NTF_ACC"},
    {NotifyKind::NTF_GYRO, "NTF_GYRO"},
    {NotifyKind::NTF_EULER_DATA, "NTF_EULER_DATA"},
    {NotifyKind::NTF_QUATERNION, "NTF_QUATERNION"},
    {NotifyKind::NTF_GEST, "NTF_GEST"},
    {NotifyKind::NTF_EMG, "NTF_EMG"},
    {NotifyKind::NTF_MAG_ANGLE_DATA, "NTF_MAG_ANGLE_DATA"},
    {NotifyKind::NTF_EEG, "NTF_EEG"},
    {NotifyKind::NTF_ECG, "NTF_ECG"},
    {NotifyKind::NTF_IMPEDANCE, "NTF_IMPEDANCE"},
    {NotifyKind::NTF_IMU, "NTF_IMU"},
    {NotifyKind::NTF_ADS, "NTF_ADS"},
    {NotifyKind::NTF_BRTH, "NTF_BRTH"},
    {NotifyKind::NTF_IMPEDANCE_EXT, "NTF_IMPEDANCE_EXT"},
    {NotifyKind::NTF_SPO2, "NTF_SPO2"},
    {NotifyKind::NTF_PPG, "NTF_PPG"},
}};

// Every member by its code, for a lookup once per decoded batch; codes stay below this bound.
constexpr std::size_t CODE_BOUND = 256;
constexpr auto kByCode = [] {
  std::array<std::optional<NotifyKind>, CODE_BOUND> by_code{};
  // During constant evaluation an out-of-range at() fails the build, so a code of 256 or more
  // cannot slip in.
  for (const auto& [kind, name] : kNames) by_code.at(static_cast<std::size_t>(notify_kind_code(kind))) = kind;
  return by_code;
}();

}  // namespace

// The range is tested before the cast, so -1 or 300 gives an empty result instead of indexing
// outside the array. Code 16 gives NTF_EEG, while 3 hits a slot that was never filled.
std::optional<NotifyKind> notify_kind_from_code(long long code) {
  if (code < 0 || code >= static_cast<long long>(CODE_BOUND)) return std::nullopt;
  return kByCode[static_cast<std::size_t>(code)];
}

std::string_view to_string(NotifyKind kind) {
  auto it = std::find_if(kNames.begin(), kNames.end(), [&](const auto& entry) { return entry.first == kind; });
  return it == kNames.end() ? std::string_view("NotifyKind(?)") : it->second;
}

}  // namespace sensor
