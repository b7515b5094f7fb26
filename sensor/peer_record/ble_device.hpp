#pragma once

#include <string>
#include <utility>

namespace sensor {

// One sensor as scan results and device handles show it. Address is the MAC in
// the kit's form (upper-case hex pairs joined by colons) and identifies the
// device everywhere.
struct BLEDevice {
  BLEDevice(std::string name, std::string address, int rssi)
      : Name(std::move(name)), Address(std::move(address)), RSSI(rssi) {}

  std::string Name;
  std::string Address;
  int RSSI;
};

}  // namespace sensor
