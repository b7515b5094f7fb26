/*
 * Turns a device's feature bits and its switch map into one subscription mask. A constant table
 * pairs each feature with a switch key and a data bit, and build_notify_data_flag ORs in the bits
 * whose feature is present and whose switch reads on. The default maps are built from separate key
 * lists, so a key used in the table but absent from its list would count as off in a default map.
 */
#include "sensor/decode_state/stream_switches.hpp"

#include <array>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/kavrin/protocol.hpp"

namespace sensor {

namespace {

using kavrin::DataSubscription;

// Twelve of these keys appear in kStreamRows; NTF_PPG and NTF_SPO2 are read separately in
// build_notify_data_flag.
constexpr std::array<const char*, 14> kNotifyKeys{
    "NTF_GEST",      "NTF_EMG", "NTF_EEG",  "NTF_ECG",          "NTF_IMU",         "NTF_BRTH",        "NTF_MAG_ANGLE",
    "NTF_IMPEDANCE", "NTF_PPG", "NTF_SPO2", "NTF_KAVRIN_EULER", "NTF_KAVRIN_QUAT", "NTF_KAVRIN_ACC", "NTF_KAVRIN_GYRO"};
constexpr std::array<const char*, 4> kFilterKeys{"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

struct StreamRow {
  FeatureMaps feature;
  const char* key;  // null: the feature alone decides
  DataSubscription bit;
};

// PPG and SpO2 share one bit and are handled after the table.
constexpr std::array<StreamRow, 13> kStreamRows{{
    {FeatureMaps::GFD_FEAT_CONCAT_BLE, nullptr, DataSubscription::DNF_CONCAT_BLE},
    {FeatureMaps::GFD_FEAT_EMG, "NTF_EMG", DataSubscription::EMG_RAW},
    {FeatureMaps::GFD_FEAT_GEST, "NTF_GEST", DataSubscription::DNF_TYPE_GEST_EXT},
    {FeatureMaps::GFD_FEAT_EEG, "NTF_EEG", DataSubscription::DNF_EEG},
    {FeatureMaps::GFD_FEAT_ECG, "NTF_ECG", DataSubscription::DNF_ECG},
    {FeatureMaps::GFD_FEAT_IMPEDANCE, "NTF_IMPEDANCE", DataSubscription::DNF_IMPEDANCE},
    {FeatureMaps::GFD_FEAT_BRTH, "NTF_BRTH", DataSubscription::DNF_BRTH},
    {FeatureMaps::GFD_FEAT_IMU, "NTF_IMU", DataSubscription::DNF_IMU},
    {FeatureMaps::GFD_FEAT_EULER, "NTF_KAVRIN_EULER", DataSubscription::EULERANGLE},
    {FeatureMaps::GFD_FEAT_QUAT, "NTF_KAVRIN_QUAT", DataSubscription::QUATERNION},
    {FeatureMaps::GFD_FEAT_ACC, "NTF_KAVRIN_ACC", DataSubscription::ACCELERATE},
    {FeatureMaps::GFD_FEAT_GYRO, "NTF_KAVRIN_GYRO", DataSubscription::GYROSCOPE},
    {FeatureMaps::GFD_FEAT_MAGANG, "NTF_MAG_ANGLE", DataSubscription::DNF_MAG_ANGLE_EXT},
}};

template <std::size_t N>
SwitchMap all_on(const std::array<const char*, N>& keys) {
  SwitchMap m = SwitchMap::object();
  for (const char* key : keys) m[key] = "ON";
  return m;
}

}  // namespace

SwitchMap default_notify_map() { return all_on(kNotifyKeys); }

SwitchMap default_filter_map() { return all_on(kFilterKeys); }

bool switch_on(const SwitchMap& switches, const char* key) {
  // A missing key, a non-string value or text such as "on" gives false. The string check must come
  // before get_ref, which throws on another type.
  const auto it = switches.find(key);
  return it != switches.end() && it->is_string() && it->get_ref<const std::string&>() == "ON";
}

std::uint32_t build_notify_data_flag(std::uint32_t feature_map, const SwitchMap& notify_map) {
  std::uint32_t mask = static_cast<std::uint32_t>(DataSubscription::OFF);
  for (const auto& row : kStreamRows) {
    if (has_feature(feature_map, row.feature) && (row.key == nullptr || switch_on(notify_map, row.key)))
      mask |= static_cast<std::uint32_t>(row.bit);
  }
  // Either switch is enough: with NTF_PPG "OFF" and NTF_SPO2 "ON" the bit is still set. It stays
  // clear only when both are off or the feature is absent.
  if (has_feature(feature_map, FeatureMaps::GFD_FEAT_PPG) &&
      (switch_on(notify_map, "NTF_PPG") || switch_on(notify_map, "NTF_SPO2")))
    mask |= static_cast<std::uint32_t>(DataSubscription::DNF_PPG);
  return mask;
}

}  // namespace sensor
