/*
 * Turns the origin of a device handle into its address, name, MAC, signal strength and service
 * data, and supplies small readers for the worker's records. The two record styles differ in
 * strictness. A serialized scan record must hold each field in the right type, and the first bad
 * one throws std::invalid_argument. The counts in worker messages fall back to 0 instead, so a
 * reply without them still yields a usable StreamEnd.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sensor/device_handle/handle_core.hpp"
#include "sensor/toolbox/hex_text.hpp"
#include "sensor/toolbox/pytext.hpp"

namespace sensor::detail {
namespace {

// The result refers into the record, so the record must outlive it.
const WireRecord& scan_field(const WireRecord& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) throw std::invalid_argument(fmt::format("scan record without \"{}\"", key));
  return *it;
}

std::string scan_text(const WireRecord& record, const char* key) {
  const WireRecord& value = scan_field(record, key);
  if (!value.is_string()) throw std::invalid_argument(fmt::format("scan record: \"{}\" must be a text", key));
  return value.get<std::string>();
}

int scan_rssi(const WireRecord& record) {
  const WireRecord& value = scan_field(record, "rssi");
  // The range is checked on the wide value first, since narrowing to int could turn a large number
  // into a plausible reading.
  if (!value.is_number_integer() || value.get<long long>() < std::numeric_limits<int>::min() ||
      value.get<long long>() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("scan record: \"rssi\" must be an integer");
  }
  return value.get<int>();
}

// Texts are hexadecimal, byte strings are taken as they are.
std::map<std::string, std::vector<std::uint8_t>> scan_service_data(const WireRecord& record) {
  const WireRecord& value = scan_field(record, "service_data");
  if (!value.is_object()) throw std::invalid_argument("scan record: \"service_data\" must be a map");
  std::map<std::string, std::vector<std::uint8_t>> data;
  for (const auto& [uuid, item] : value.items()) {
    if (item.is_binary()) {
      data[uuid] = item.get_binary();
      continue;
    }
    const auto bytes = item.is_string() ? bytes_from_hex(item.get<std::string>()) : std::nullopt;
    // An item that is neither binary nor text also ends here, as nullopt; one bad entry refuses
    // the whole record.
    if (!bytes) throw std::invalid_argument(fmt::format("scan record: service data of {} is not hexadecimal", uuid));
    data[uuid] = *bytes;
  }
  return data;
}

// The count a record holds under `key`; 0 when it holds none.
std::uint64_t count_in(const WireRecord& record, std::string_view key) {
  // A negative number, a float or a text counts as missing and gives 0.
  const auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The map a record holds under `key`; an empty one when it holds none.
const WireRecord& map_in(const WireRecord& record, std::string_view key) {
  // Static because the function returns a reference: a local empty map would be gone before the
  // caller reads it.
  static const WireRecord none = WireRecord::object();
  const auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : none;
}

}  // namespace

HandleIdentity HandleIdentity::from_origin(const DeviceHandle::Origin& origin) {
  HandleIdentity id;
  if (origin.serialized) {
    const WireRecord& record = *origin.serialized;
    if (!record.is_object()) throw std::invalid_argument("scan record must be a map");
    id.address = scan_text(record, "address");
    id.name = scan_text(record, "name");
    id.mac = canonical_mac(scan_text(record, "mac"));
    id.rssi = scan_rssi(record);
    id.service_data = scan_service_data(record);
  } else {
    // A BLEDevice's MAC stands for its radio address too; a library record brings its own.
    const bool by_device = origin.device && !origin.device->Address.empty();
    // With an empty Address and an origin MAC of "aa:bb", the identity gets "AA:BB"; with neither,
    // mac stays empty and the check at the end throws.
    id.mac = canonical_mac(by_device ? origin.device->Address : origin.mac.value_or(""));
    id.address = id.mac;
    if (origin.device) {
      id.name = origin.device->Name;
      id.rssi = origin.device->RSSI;
    } else if (origin.peer) {
      id.name = origin.peer->name;
      id.rssi = origin.adv ? origin.adv->rssi : 0;
      // Taken as the library gives it, without upper-casing, so address and mac may differ from
      // here on.
      if (!origin.peer->address.empty()) id.address = origin.peer->address;
    }
    if (origin.adv) id.service_data = origin.adv->service_data;
  }
  // The MAC routes every command, message and log line of the handle.
  if (id.mac.empty()) throw std::invalid_argument("a device handle needs a MAC address");
  return id;
}

namespace {

// ASCII only, whatever the process locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Only letter case changes; separators stay, so "aa-b1" becomes "AA-B1" and still differs from
// "AA:B1".
std::string canonical_mac(std::string_view mac) {
  std::string upper(mac);
  for (char& c : upper) c = ascii_upper(c);
  return upper;
}

// Compares without building a string. Only the second argument is upper-cased: "AA:B1" matches
// "aa:b1", but a lower-case first argument matches nothing. Different lengths are unequal.
bool is_canonical_form_of(std::string_view canonical, std::string_view mac) {
  return std::equal(canonical.begin(), canonical.end(), mac.begin(), mac.end(),
                    [](char c, char m) { return c == ascii_upper(m); });
}

std::uint64_t stream_generation_in(const WireRecord& record, std::string_view key) { return count_in(record, key); }

StreamEnd stream_end_in(const WireRecord& reply) {
  return {count_in(reply, "stream_generation"), count_in(reply, "published_data_msgs")};
}

// For a reply that covers several devices: both maps are looked up by the exact text of mac, so
// its case must match the keys. A device absent from them gets generation 0, for which
// deliver_stream_end expects no messages.
StreamEnd stream_end_in(const WireRecord& reply, const std::string& mac) {
  return {count_in(map_in(reply, "stream_generations"), mac),
          count_in(map_in(reply, "published_data_msgs_per_device"), mac)};
}

std::string result_text(const WireRecord& value) {
  // Texts go first, because dump() would put them in quotes.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return py_bool(value.get<bool>());
  if (value.is_null()) return std::string(py_none);
  return value.dump();
}

}  // namespace sensor::detail
