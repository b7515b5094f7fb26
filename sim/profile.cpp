/*
 * Defines the built-in sensors and derives what a sensor advertises. A factory starts from the
 * struct's defaults and overrides what differs, and builtin_profile returns a separate copy that
 * its caller may change. The MAC stays text until advertisement parses it, so a malformed one
 * comes to light only there, as an exception.
 */
#include "sim/profile.hpp"

#include <cctype>
#include <stdexcept>

namespace sim {

Bytes Profile::mac_bytes() const {
  Bytes out;
  std::size_t pos = 0;
  auto hex = [&](char c) -> int {
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("malformed MAC: " + mac);
    // For 'C' this is 'c' - 'a' + 10 = 12, so the pair C0 becomes 12 * 16 + 0 = 192.
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
  };
  while (pos < mac.size()) {
    if (pos + 2 > mac.size()) throw std::invalid_argument("malformed MAC: " + mac);
    out.push_back(static_cast<std::uint8_t>(hex(mac[pos]) * 16 + hex(mac[pos + 1])));
    pos += 2;
    if (pos < mac.size()) {
      if (mac[pos] != ':') throw std::invalid_argument("malformed MAC: " + mac);
      ++pos;
      // Without this, six pairs with a colon after the last would pass the size check.
      if (pos == mac.size()) throw std::invalid_argument("malformed MAC: " + mac);
    }
  }
  // Also catches an empty text, for which the loop never runs.
  if (out.size() != 6) throw std::invalid_argument("malformed MAC: " + mac);
  return out;
}

duver::AdvertisementData Profile::advertisement() const {
  duver::AdvertisementData adv;
  adv.local_name = name;
  adv.rssi = rssi;
  Bytes data = mac_bytes();
  if (family == ChipFamily::QRV) {
    adv.service_uuids = {std::string(kQrvService)};
    adv.service_data[std::string(kQrvService)] = std::move(data);
  } else {
    adv.service_uuids = {std::string(kRfstarService), std::string(kQrvService)};
    // The MAC goes out last byte first: C0:11:22:33:44:03 is sent as 03 44 33 22 11 C0. Two
    // services are listed, but only the RFSTAR one carries data.
    adv.service_data[std::string(kRfstarService)] = Bytes(data.rbegin(), data.rend());
  }
  return adv;
}

namespace {

Profile qrv_emg() {
  Profile p;
  p.profile_name = "qrv-emg";
  p.family = ChipFamily::QRV;
  p.new_generation = true;
  p.name = "SimEMG-8";
  p.mac = "C0:11:22:33:44:01";
  p.model = "SIM-EMG8";
  p.features = feature::EMG | feature::GEST | feature::IMU | feature::CONCAT_BLE;
  return p;
}

Profile qrv_velmo() {
  Profile p;
  p.profile_name = "qrv-velmo";
  p.family = ChipFamily::QRV;
  p.new_generation = false;
  p.name = "Velmo-Sim";
  p.mac = "C0:11:22:33:44:02";
  p.model = "VELMO-SIM";
  p.features = feature::EMG | feature::GEST;
  return p;
}

Profile rfstar() {
  Profile p;
  p.profile_name = "rfstar";
  p.family = ChipFamily::RFSTAR;
  p.new_generation = true;
  p.name = "SimEXG-RF";
  p.mac = "C0:11:22:33:44:03";
  p.model = "SIM-EXG";
  p.features = feature::EEG | feature::ECG | feature::IMPEDANCE | feature::IMU | feature::PPG | feature::BRTH;
  p.eeg = EegConfig{250, 0xFF, 10, 24, 0.0223517};
  p.ecg = ChannelConfig{250, 1, 10, 24, 0.0223517};
  p.imu_cap = ImuCap{0x07, 50, 1};
  return p;
}

}  // namespace

std::optional<Profile> builtin_profile(std::string_view name) {
  if (name == "qrv-emg") return qrv_emg();
  if (name == "qrv-velmo") return qrv_velmo();
  if (name == "rfstar") return rfstar();
  return std::nullopt;
}

// Keep in step with builtin_profile: a name added only there can be loaded but is not listed.
std::vector<std::string> builtin_profile_names() { return {"qrv-emg", "qrv-velmo", "rfstar"}; }

}  // namespace sim
