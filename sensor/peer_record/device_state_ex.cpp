/*
 * Maps a device state to a string literal, so the returned view stays valid for the program's
 * life; an integer cast from outside the enumerators gets the placeholder.
 */
#include "sensor/peer_record/device_state_ex.hpp"

namespace sensor {

std::string_view to_string(DeviceStateEx state) {
  switch (state) {
    case DeviceStateEx::Disconnected: return "Disconnected";
    case DeviceStateEx::Connecting: return "Connecting";
    case DeviceStateEx::Connected: return "Connected";
    case DeviceStateEx::Ready: return "Ready";
    case DeviceStateEx::Disconnecting: return "Disconnecting";
    case DeviceStateEx::Invalid: return "Invalid";
  }
  return "DeviceStateEx(?)";
}

}  // namespace sensor
