/*
 * Turns an advertisement into the wire record of a scanned sensor, and shapes the messages that
 * carry such records or a refusal. The MAC comes from the service data, never from the device's
 * address, and without one there is no record. The match test reads only the name and the
 * advertised UUID list, so a device that matches may still give no record.
 */
#include "sensor/radio_worker/scan_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sensor {
namespace {

template <class Bytes>
std::string mac_text(const Bytes& bytes) {
  std::string mac;
  for (const auto b : bytes) {
    if (!mac.empty()) mac += ':';
    mac += fmt::format("{:02X}", b);
  }
  return mac;
}

std::string lower_hex(const duver::Bytes& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::optional<std::string> _extract_mac(const duver::DeviceRecord&, const duver::AdvertisementData& adv) {
  // This entry decides alone once present: with a wrong length the result is empty, and the second
  // service is not tried.
  if (const auto it = adv.service_data.find(std::string(SERVICE_GUID)); it != adv.service_data.end()) {
    if (it->second.size() != MAC_BYTES) return std::nullopt;
    return mac_text(it->second);
  }
  if (const auto it = adv.service_data.find(std::string(RFSTAR_SERVICE_GUID)); it != adv.service_data.end()) {
    if (it->second.size() != MAC_BYTES) return std::nullopt;
    // Here the bytes come last first, so data ending in 0A FF gives text starting with FF:0A.
    return mac_text(std::ranges::reverse_view(it->second));
  }
  return std::nullopt;
}

std::optional<WireRecord> _serialize_device(const duver::DeviceRecord& _device, const duver::AdvertisementData& adv) {
  auto mac = _extract_mac(_device, adv);
  if (!mac) return std::nullopt;
  WireRecord service_data = WireRecord::object();
  for (const auto& [uuid, bytes] : adv.service_data) service_data[uuid] = lower_hex(bytes);
  WireRecord record = WireRecord::object();
  record["address"] = _device.address;
  record["name"] = _device.name;
  record["rssi"] = adv.rssi;
  record["mac"] = *mac;
  record["service_uuids"] = adv.service_uuids;
  record["service_data"] = std::move(service_data);
  return record;
}

bool _match_device(const duver::DeviceRecord& _device, const duver::AdvertisementData& adv) {
  if (_device.name.empty()) return false;
  return std::ranges::find(adv.service_uuids, SERVICE_GUID) != adv.service_uuids.end();
}

WireRecord scan_result_fields(WireRecord devices, const std::string& cmd_id) {
  WireRecord fields{{"devices", std::move(devices)}};
  // Without an id the key is left out, not sent empty.
  if (!cmd_id.empty()) fields["cmd_id"] = cmd_id;
  return fields;
}

void publish_scan_refusal(MessagePublisher& publisher, std::string_view type, const std::string& cmd_id,
                          const std::string& reason) {
  publisher.publish("error", {{"message", fmt::format("{} refused: {}", type, reason)}});
  // A refused "scan_once" also gets its result, with no devices and its own id, after the error;
  // other types get the error alone.
  if (type == "scan_once") publisher.publish("scan_once_result", scan_result_fields(WireRecord::array(), cmd_id));
}

}  // namespace sensor
