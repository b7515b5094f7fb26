#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sensor {

// Device information of a connected sensor. Its field names are also the keys
// of "device_info_update" messages and of the replay configuration, so every
// field is reachable by name; the JSON map of all fields is how it crosses
// processes (CBOR on the wire keeps integers and floats apart).
struct DeviceInfo {
  std::string DeviceName;
  std::string ModelName;
  std::string HardwareVersion;
  std::string FirmwareVersion;
  int PpgChannelCount = 0;
  double PpgSampleRate = 0.0;
  int Spo2ChannelCount = 0;
  double Spo2SampleRate = 0.0;
  int ImpeChannelCount = 0;
  double ImpeSampleRate = 0.0;
  int EmgChannelCount = 0;
  double EmgSampleRate = 0.0;
  int EegChannelCount = 0;
  double EegSampleRate = 0.0;
  int EcgChannelCount = 0;
  double EcgSampleRate = 0.0;
  double EmgMaxSampleRate = 0.0;
  double EegMaxSampleRate = 0.0;
  double EcgMaxSampleRate = 0.0;
  int AccChannelCount = 0;
  double AccSampleRate = 0.0;
  int GyroChannelCount = 0;
  double GyroSampleRate = 0.0;
  int BrthChannelCount = 0;
  double BrthSampleRate = 0.0;
  int MagAngleChannelCount = 0;
  double MagAngleSampleRate = 0.0;
  int EulerChannelCount = 0;
  double EulerSampleRate = 0.0;
  int QuatChannelCount = 0;
  double QuatSampleRate = 0.0;
  int ImuChannelCount = 0;
  double ImuSampleRate = 0.0;
  int MTUSize = 0;
  double ConnectionIntervalMs = 0.0;
  int PeripheralLatency = -1;  // -1 until the stack reports it
  int SupervisionTimeoutMs = 0;

  static constexpr std::size_t kFieldCount = 37;

  static bool has_field(std::string_view name);

  // The field's value, or empty when `name` is not a field.
  std::optional<nlohmann::ordered_json> get(std::string_view name) const;

  // Writes one field; false when `name` is not a field. Throws
  // std::invalid_argument when the value does not suit the field's type (text
  // for the names and versions, an integer within int range for counts and
  // link integers, any number for rates and the interval).
  bool set(std::string_view name, const nlohmann::ordered_json& value);

  // Writes every entry whose key is a field and skips the others. All or
  // nothing: a value of the wrong type throws std::invalid_argument and leaves
  // the record unchanged.
  void apply(const nlohmann::ordered_json& fields);

  // Every field, in declaration order.
  nlohmann::ordered_json to_json() const;

  // Defaults, then apply(fields).
  static DeviceInfo from_json(const nlohmann::ordered_json& fields);
};

}  // namespace sensor
