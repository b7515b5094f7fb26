#pragma once
// The scan result record: how one scanned sensor is described to the application. Its "mac",
// taken from the advertisement's service data rather than the radio address, is the sensor's
// identity everywhere in the kit. And the messages that carry the records, or a scan's refusal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "duver/types.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/radio_worker/worker_records.hpp"

namespace sensor {

// Service advertised by sensors of the QRV chip family.
inline constexpr std::string_view SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
// Service advertised by sensors of the RFSTAR chip family.
inline constexpr std::string_view RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";

// A MAC is six bytes; service data of another length names no device.
inline constexpr std::size_t MAC_BYTES = 6;

// The MAC text: the QRV service data's bytes in order, else the RFSTAR service data's bytes
// reversed, as upper-case hex pairs joined by ":". Empty when neither entry is there, or when the
// entry that decides is not six bytes long.
std::optional<std::string> _extract_mac(const duver::DeviceRecord& _device, const duver::AdvertisementData& adv);

// {"address", "name", "rssi", "mac", "service_uuids", "service_data" (lower-case hex texts)};
// empty when the advertisement yields no MAC.
std::optional<WireRecord> _serialize_device(const duver::DeviceRecord& _device, const duver::AdvertisementData& adv);

// The scanner's detection test: a named device that advertises the QRV service.
bool _match_device(const duver::DeviceRecord& _device, const duver::AdvertisementData& adv);

// The fields of a pass's result message: its records and, when the single scan had one, its "cmd_id".
WireRecord scan_result_fields(WireRecord devices, const std::string& cmd_id);

// A scan command of `type` that does not run is answered at once: an "error" without a MAC tells why,
// and a single scan gets its empty result, so that its caller does not wait out its bound.
void publish_scan_refusal(MessagePublisher& publisher, std::string_view type, const std::string& cmd_id,
                          const std::string& reason);

}  // namespace sensor
