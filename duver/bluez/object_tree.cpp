/*
 * Turns BlueZ's nested property maps into plain device and characteristic records. Each read goes
 * through value_of, which treats a missing key and a mistyped one alike, so a bad property costs
 * one field and not the whole record. apply_device_properties merges into an existing record, so
 * it serves full snapshots and partial changes alike. UUIDs are lower-cased on the way in, which
 * lets later comparisons be exact.
 */
#include "duver/bluez/object_tree.hpp"

#include <algorithm>
#include <cctype>

namespace duver::bluez {

namespace {

template <class T>
std::optional<T> value_of(const Properties& props, const std::string& key) {
  const auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// True only for paths strictly below the parent. With parent "/d/1", "/d/1/s" passes, while
// "/d/12/s" fails because the character at index 4 is '2' and not a slash.
bool is_under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

}  // namespace

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Characteristic::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Keys absent from props leave their fields as they were, so a change that carries only RSSI keeps
// the name and address.
void apply_device_properties(DeviceState& device, const Properties& props) {
  if (auto v = value_of<sdbus::ObjectPath>(props, "Adapter")) device.adapter = *v;
  if (auto v = value_of<std::string>(props, "Address")) device.address = *v;
  if (auto v = value_of<std::string>(props, "Name")) device.name = *v;
  if (auto v = value_of<std::int16_t>(props, "RSSI")) device.rssi = *v;
  if (auto v = value_of<bool>(props, "Connected")) device.connected = *v;
  if (auto v = value_of<bool>(props, "ServicesResolved")) device.services_resolved = *v;
  if (auto v = value_of<std::vector<std::string>>(props, "UUIDs")) {
    // A new list replaces the old one as a whole; UUIDs that are no longer listed disappear.
    device.uuids.clear();
    for (auto& u : *v) device.uuids.push_back(lower(std::move(u)));
  }
  if (auto v = value_of<std::map<std::string, sdbus::Variant>>(props, "ServiceData")) {
    device.service_data.clear();
    for (const auto& [uuid, data] : *v)
      if (data.containsValueOfType<Bytes>()) device.service_data[lower(uuid)] = data.get<Bytes>();
  }
}

std::optional<Bytes> changed_value(const Properties& props) { return value_of<Bytes>(props, "Value"); }

// An empty name takes the adapter with the lowest object path. Otherwise the last path segment
// must match exactly: "/org/bluez/hci1" matches "hci1".
std::optional<std::string> first_adapter(const ManagedObjects& objects, const std::string& wanted_name) {
  for (const auto& [path, ifaces] : objects) {
    if (!ifaces.contains(kAdapterIface)) continue;
    const std::string& p = path;
    if (wanted_name.empty() || p.substr(p.rfind('/') + 1) == wanted_name) return p;
  }
  return std::nullopt;
}

std::vector<DeviceState> devices_of(const ManagedObjects& objects, const std::string& adapter_path) {
  std::vector<DeviceState> out;
  for (const auto& [path, ifaces] : objects) {
    const auto it = ifaces.find(kDeviceIface);
    if (it == ifaces.end()) continue;
    DeviceState d;
    d.path = path;
    apply_device_properties(d, it->second);
    // A device without a readable Adapter property has an empty adapter and so matches no real
    // adapter path.
    if (d.adapter == adapter_path) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Characteristic> characteristics_of(const ManagedObjects& objects, const std::string& device_path) {
  std::vector<Characteristic> out;
  for (const auto& [path, ifaces] : objects) {
    const auto it = ifaces.find(kCharIface);
    if (it == ifaces.end() || !is_under(path, device_path)) continue;
    Characteristic c;
    c.path = path;
    if (auto v = value_of<std::string>(it->second, "UUID")) c.uuid = lower(*v);
    if (auto v = value_of<std::vector<std::string>>(it->second, "Flags")) c.flags = *v;
    if (auto v = value_of<std::uint16_t>(it->second, "MTU")) c.mtu = *v;
    // The presence of the property decides, not its value: false also means that acquiring is
    // offered.
    c.acquirable = value_of<bool>(it->second, "NotifyAcquired").has_value();
    if (!c.uuid.empty()) out.push_back(std::move(c));
  }
  return out;
}

Discovered to_discovered(const DeviceState& device) {
  Discovered d;
  d.device = {device.address, device.name};
  d.advertisement.local_name = device.name;
  // An unknown signal strength becomes 0 here, and the result no longer shows the difference.
  d.advertisement.rssi = device.rssi.value_or(0);
  d.advertisement.service_uuids = device.uuids;
  d.advertisement.service_data = device.service_data;
  return d;
}

}  // namespace duver::bluez
