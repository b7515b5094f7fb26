#pragma once
// Plain records the BLE central layer hands out.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace duver {

using Bytes = std::vector<std::uint8_t>;

// A scanned peripheral as the library knows it: its radio address and advertised name.
struct DeviceRecord {
  std::string address;
  std::string name;
};

struct AdvertisementData {
  std::string local_name;
  int rssi = 0;
  std::vector<std::string> service_uuids;      // lower-case 128-bit text
  std::map<std::string, Bytes> service_data;   // keyed by lower-case 128-bit UUID
};

struct Discovered {
  DeviceRecord device;
  AdvertisementData advertisement;
};

// Discovery results in the order the devices were first seen, keyed by radio address.
using DiscoveryResult = std::vector<std::pair<std::string, Discovered>>;

// Link parameters of a host-stack connection.
struct ConnectionParameters {
  double interval_ms = 0.0;
  int peripheral_latency = 0;
  int supervision_timeout_ms = 0;
};

// Operation a synchronised-write gate holds back: "write" (with the command byte that opens the
// frame), "start_notify" or "stop_notify".
struct GateExpectation {
  std::string operation;
  std::optional<std::uint8_t> command;
};

struct DiscoveryTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct DiscoveryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Any failure of a client operation (connect, notify, write, disconnect).
struct BleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Full 128-bit lower-case form of a 16-bit SIG UUID, e.g. 0xffd0 -> "0000ffd0-0000-1000-8000-00805f9b34fb".
std::string uuid16(std::uint16_t short_uuid);

// True when `wanted` is empty or the advertisement lists one of its UUIDs (compared without case).
bool advertises_any(const AdvertisementData& advertisement, const std::vector<std::string>& wanted);

}  // namespace duver
