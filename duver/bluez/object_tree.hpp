#pragma once
// BlueZ's object tree as the back end reads it: devices and GATT characteristics taken from
// GetManagedObjects, InterfacesAdded and PropertiesChanged. Values come from another process: a key
// with an unexpected type is ignored, never trusted.

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "duver/types.hpp"

namespace duver::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

struct DeviceState {
  std::string path;
  std::string adapter;  // object path of its adapter
  std::string address;
  std::string name;
  std::optional<int> rssi;
  std::vector<std::string> uuids;       // lower-case
  std::map<std::string, Bytes> service_data;  // keyed by lower-case UUID
  bool connected = false;
  bool services_resolved = false;
};

struct Characteristic {
  std::string path;
  std::string uuid;  // lower-case
  std::vector<std::string> flags;
  std::optional<int> mtu;
  bool acquirable = false;  // BlueZ offers AcquireNotify (it shows NotifyAcquired)
  bool has_flag(std::string_view flag) const;
};

// Applies the Device1 properties it knows; keys of another type are skipped.
void apply_device_properties(DeviceState& device, const Properties& props);
// The value of a changed "Value" property of a characteristic, when it carries one of the right type.
std::optional<Bytes> changed_value(const Properties& props);

std::optional<std::string> first_adapter(const ManagedObjects& objects, const std::string& wanted_name);
std::vector<DeviceState> devices_of(const ManagedObjects& objects, const std::string& adapter_path);
// The characteristics of the device at `device_path`, in path order.
std::vector<Characteristic> characteristics_of(const ManagedObjects& objects, const std::string& device_path);

Discovered to_discovered(const DeviceState& device);
std::string lower(std::string text);

}  // namespace duver::bluez
