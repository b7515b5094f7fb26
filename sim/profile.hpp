#pragma once
// What a simulated sensor is: identity, advertisement, chip family, features, the records it reports,
// and the answers it gives.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "duver/types.hpp"
#include "sim/gatt.hpp"
#include "sim/records.hpp"

namespace sim {

// A configured answer to one command byte: response code and reply data.
struct Reply {
  std::uint8_t code = response::SUCCESS;
  Bytes data;
};

struct Profile {
  std::string profile_name;  // the built-in profile it started from
  ChipFamily family = ChipFamily::QRV;
  // The newer generation sends EMG as 2-byte compressed words with 2-byte package indexes, gesture
  // packets with 2-byte indexes, and the single-kind motion streams at 40 Hz instead of 50 Hz.
  bool new_generation = true;

  std::string name;
  std::string mac;      // "C0:11:22:33:44:55"; carried in the advertisement's service data
  std::string address;  // radio address; the MAC when empty
  int rssi = -55;
  std::uint32_t features = 0;

  std::string protocol_version = "2";
  std::string model = "SIM-1";
  std::string serial = "SIM0000001";
  std::array<std::uint8_t, 2> hardware{1, 0};
  std::string firmware = "1.0.0";
  std::string manufacturer = "Sim Sensors";
  std::string bootloader = "1.0";
  std::uint8_t battery = 90;
  std::uint8_t temperature = 30;
  std::uint8_t filter_switch = 0x0F;

  EmgConfig emg;
  EmgConfig emg_cap{1000, 0xFF, 16, 12};
  EegConfig eeg;
  RateCap eeg_cap;
  ChannelConfig ecg;
  RateCap ecg_cap{3, 1, 10, 24};
  ChannelConfig brth{50, 1, 5, 24, 1.0};
  ImuCap imu_cap;
  ImuConfig imu;
  PpgConfig ppg;
  std::uint8_t impedance_kind = notify::IMPEDANCE;  // or notify::IMPEDANCE_EXT
  double impedance_rate = 1.0;  // impedance packages a second, each one value per channel

  int mtu = 247;  // largest ATT MTU the sensor accepts
  duver::ConnectionParameters link{15.0, 0, 4000};
  std::uint32_t initial_package_index = 0;  // first package index of every stream

  std::map<std::uint8_t, Reply> replies;  // configured answers that replace the built-in ones

  bool has(std::uint32_t feature) const { return (features & feature) == feature; }
  const std::string& radio_address() const { return address.empty() ? mac : address; }
  // The MAC as the six bytes of its text, in order; throws std::invalid_argument on a malformed MAC.
  Bytes mac_bytes() const;
  duver::AdvertisementData advertisement() const;
};

// Built-in profiles: "qrv-emg" (new EMG generation, concatenated frames, gestures, IMU), "qrv-velmo"
// (older EMG generation, one packet per notification), "rfstar" (EEG, ECG, impedance, IMU, PPG and
// SpO2, breathing on the universal stream).
std::optional<Profile> builtin_profile(std::string_view name);
std::vector<std::string> builtin_profile_names();

}  // namespace sim
