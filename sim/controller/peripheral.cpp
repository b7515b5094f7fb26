/*
 * Plays the GATT server of one simulated sensor. Payloads from the central enter at on_l2cap();
 * ATT requests pass through on_att() to answer(), which reads the attribute table or hands writes
 * to the sensor. Responses leave through the link's queue and the send hook, while notifications
 * and parameter requests from the sensor arrive by the deliver methods and go straight to that
 * hook. The table is fixed at construction, and attach() must succeed before detach() has a sensor
 * to let go.
 */
#include "sim/controller/peripheral.hpp"

#include <algorithm>

#include "hci/gatt_client.hpp"
#include "hci/l2cap.hpp"
#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

namespace {

constexpr std::uint8_t kWriteNotPermitted = 0x03;
constexpr std::uint8_t kReasonConnectionTimeout = 0x08;

// Appends a declaration, the value and, for notify or indicate, a client configuration attribute.
// A handle is the position in the table plus one, which attribute() relies on, so entries may only
// be added at the end. With four entries present, the new handles are 5, 6 and, if needed, 7.
void add_characteristic(std::vector<Attribute>& t, std::string_view uuid, std::uint8_t properties) {
  const auto next = static_cast<std::uint16_t>(t.size() + 1);
  Attribute decl{next, Uuid::from_16(kCharacteristic), {}, {}, false};
  ByteWriter(decl.value).u8(properties).le(static_cast<std::uint16_t>(next + 1)).bytes(Uuid::parse(uuid).wire());
  t.push_back(std::move(decl));
  t.push_back({static_cast<std::uint16_t>(next + 1), Uuid::parse(uuid), {}, std::string(uuid), false});
  if (properties & (prop::NOTIFY | prop::INDICATE))
    t.push_back({static_cast<std::uint16_t>(next + 2), Uuid::from_16(kClientCharacteristicConfiguration), {0x00, 0x00},
                 std::string(uuid), true});
}

void add_service(std::vector<Attribute>& t, const Uuid& uuid) {
  t.push_back({static_cast<std::uint16_t>(t.size() + 1), Uuid::from_16(kPrimaryService), uuid.wire(), {}, false});
}

// Entries of equal length, as many as fit the MTU.
template <class Entry>
Bytes list_response(std::uint8_t opcode, int mtu, const std::vector<Entry>& entries, bool find_information = false) {
  Bytes out{opcode, 0};
  // Callers answer an empty list with an error first, since front() needs an entry.
  const std::size_t size = entries.front().size();
  // Find Information carries a format code here: 1 for 16-bit UUIDs (2 bytes of handle and 2 of
  // UUID), 2 for 128-bit ones. The other list responses carry the entry length.
  out[1] = find_information ? (size == 4 ? 1 : 2) : static_cast<std::uint8_t>(size);
  for (const auto& e : entries) {
    // The client asks again from a later handle for what is left out. A declaration with a 128-bit
    // UUID makes a 21-byte entry, which with the 2 header bytes just fills an MTU of 23.
    if (e.size() != size || out.size() + size > static_cast<std::size_t>(mtu)) break;
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

}  // namespace

// The order of the calls fixes the handles: 1 to 3 are the device name service and 4 is the
// sensor's service. QRV then has its command value at 6 and data value at 9, RFSTAR at 6 and 8.
std::vector<Attribute> sensor_attribute_table(const sim::Profile& profile) {
  std::vector<Attribute> t;
  add_service(t, Uuid::from_16(0x1800));
  add_characteristic(t, Uuid::from_16(0x2A00).text(), prop::READ);
  t.back().value.assign(profile.name.begin(), profile.name.end());
  t.back().characteristic.clear();  // served here, not by the sensor
  add_service(t, Uuid::parse(profile.family == sim::ChipFamily::QRV ? sim::kQrvService : sim::kRfstarService));
  // QRV sensors answer on the command characteristic; RFSTAR sensors on the data characteristic.
  const std::uint8_t command_props = prop::WRITE | prop::WRITE_WITHOUT_RESPONSE;
  if (profile.family == sim::ChipFamily::QRV) {
    add_characteristic(t, sim::kQrvCmdChar, command_props | prop::NOTIFY);
    add_characteristic(t, sim::kQrvDataChar, prop::NOTIFY);
  } else {
    add_characteristic(t, sim::kRfstarCmdChar, command_props);
    add_characteristic(t, sim::kRfstarDataChar, prop::NOTIFY | prop::INDICATE);
  }
  return t;
}

// The link gets a raw pointer to this object, so the destructor must release it. The ATT start
// delay counts from construction.
Peripheral::Peripheral(std::shared_ptr<sim::SimSensor> sensor, asio::any_io_executor loop, Hooks hooks,
                       std::chrono::milliseconds att_start_delay)
    : sensor_(std::move(sensor)),
      link_(std::make_shared<sim::Link>(std::move(loop), this, att::DEFAULT_MTU)),
      hooks_(std::move(hooks)),
      att_start_delay_(att_start_delay),
      up_at_(std::chrono::steady_clock::now()),
      table_(sensor_attribute_table(sensor_->profile())) {}

// Releases the link here as well, because detach() returns early when the sensor never accepted or
// has already ended the link.
Peripheral::~Peripheral() {
  link_->release_client();
  detach();
}

bool Peripheral::attach() {
  attached_ = sensor_->attach(link_) == sim::SimSensor::Attach::accepted;
  return attached_;
}

void Peripheral::detach() {
  if (!attached_) return;
  // Cleared first, so a repeated call does nothing.
  attached_ = false;
  link_->release_client();
  sensor_->detach(link_);
  link_->close();
}

// A characteristic that the table lacks is dropped silently.
void Peripheral::deliver_notification(const std::string& char_uuid, const duver::Bytes& payload) {
  if (const auto h = value_handle(char_uuid)) hooks_.send(cid::ATT, att_handle_value(att::HANDLE_VALUE_NTF, *h, payload));
}

void Peripheral::deliver_disconnect() {
  // The sensor has already ended the link, so a later detach() must not detach from it again.
  attached_ = false;
  hooks_.lost(kReasonConnectionTimeout);
}

void Peripheral::deliver_parameters(const duver::ConnectionParameters& params) { ask_parameters(params); }

void Peripheral::ask_parameters(const duver::ConnectionParameters& p) {
  ConnectionParameterUpdate u;
  // Link-layer units are 1.25 ms for the interval and 10 ms for the timeout, with fractions cut
  // off: 30 ms becomes 24 and 4000 ms becomes 400. Equal minimum and maximum leave the central no
  // range to choose from.
  u.interval_min = u.interval_max = static_cast<std::uint16_t>(p.interval_ms / 1.25);
  u.latency = static_cast<std::uint16_t>(p.peripheral_latency);
  u.timeout = static_cast<std::uint16_t>(p.supervision_timeout_ms / 10);
  hooks_.send(cid::LE_SIGNALING, connection_parameter_update_request(next_signal_id_++, u));
}

void Peripheral::send_indication(const std::string& characteristic, Bytes value) {
  if (const auto h = value_handle(characteristic)) hooks_.send(cid::ATT, att_handle_value(att::HANDLE_VALUE_IND, *h, value));
}

void Peripheral::on_l2cap(std::uint16_t channel, std::span<const std::uint8_t> payload) {
  // Every channel is reported, but only ATT is acted on; signalling and SMP payloads go no
  // further.
  if (hooks_.heard) hooks_.heard(channel, payload);
  if (channel == cid::ATT && !payload.empty()) on_att(payload);
}

void Peripheral::on_att(std::span<const std::uint8_t> pdu) {
  const std::uint8_t opcode = pdu[0];
  // A write command has no response in ATT, so a refused or malformed one is dropped without an
  // error.
  if (opcode == att::WRITE_CMD) {
    try {
      ByteReader r(pdu.subspan(1));
      const std::uint16_t handle = r.u16();
      write(opcode, handle, r.rest());
    } catch (const std::exception&) {
    }
    return;
  }
  // Confirmations and other PDUs that are not requests get no answer.
  if (!att::is_request(opcode)) return;
  // Firmware that registers its service late drops early requests unanswered; its stack still
  // answers the MTU exchange.
  if (opcode != att::EXCHANGE_MTU_REQ && std::chrono::steady_clock::now() - up_at_ < att_start_delay_) return;
  Bytes response;
  try {
    response = answer(pdu);
  } catch (const std::exception&) {
    response = att_error(opcode, 0, 0x04);  // invalid PDU
  }
  // Behind the notifications the sensor sent before it took the request, as one link carries both; the
  // link runs it only while this peripheral is its client.
  link_->deliver([this, response = std::move(response)](sim::LinkEnd&) mutable {
    hooks_.send(cid::ATT, std::move(response));
  });
}

Bytes Peripheral::answer(std::span<const std::uint8_t> pdu) {
  const std::uint8_t opcode = pdu[0];
  ByteReader r(pdu.subspan(1));
  switch (opcode) {
    case att::EXCHANGE_MTU_REQ: {
      const int client = r.u16();
      // The smaller offer wins, within the ATT bounds, while the response states the sensor's own
      // MTU. A client offering 100 to a sensor with 247 gets 247 in the answer, and both sides
      // then use 100.
      mtu_ = std::clamp(std::min(client, sensor_->profile().mtu), att::DEFAULT_MTU, att::MAX_MTU);
      link_->set_mtu(mtu_);
      return att_exchange_mtu(att::EXCHANGE_MTU_RSP, static_cast<std::uint16_t>(sensor_->profile().mtu));
    }
    case att::READ_BY_GROUP_TYPE_REQ: {
      const std::uint16_t start = r.u16(), end = r.u16();
      return read_by_group_type(start, end, Uuid::from_wire(r.rest()));
    }
    case att::READ_BY_TYPE_REQ: {
      const std::uint16_t start = r.u16(), end = r.u16();
      return read_by_type(start, end, Uuid::from_wire(r.rest()));
    }
    case att::FIND_INFORMATION_REQ: {
      const std::uint16_t start = r.u16(), end = r.u16();
      return find_information(start, end);
    }
    case att::READ_REQ: {
      const std::uint16_t handle = r.u16();
      const Attribute* a = attribute(handle);
      if (!a) return att_error(opcode, handle, att::INVALID_HANDLE);
      Bytes out{att::READ_RSP};
      // The opcode takes one byte of the MTU, so at most mtu_ - 1 bytes of the value fit.
      out.insert(out.end(), a->value.begin(),
                 a->value.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(a->value.size(), mtu_ - 1)));
      return out;
    }
    case att::WRITE_REQ: {
      const std::uint16_t handle = r.u16();
      return write(opcode, handle, r.rest());
    }
    default:
      return att_error(opcode, 0, att::REQUEST_NOT_SUPPORTED);
  }
}

Bytes Peripheral::read_by_group_type(std::uint16_t start, std::uint16_t end, const Uuid& type) const {
  std::vector<Bytes> entries;
  if (type == Uuid::from_16(kPrimaryService)) {
    for (std::size_t i = 0; i < table_.size(); ++i) {
      const Attribute& a = table_[i];
      if (a.type != type || a.handle < start || a.handle > end) continue;
      // A service runs up to the handle before the next service, or to the end of the table for
      // the last one. For a QRV sensor this gives 1 to 3 and 4 to 10.
      std::uint16_t group_end = table_.back().handle;
      for (std::size_t j = i + 1; j < table_.size(); ++j)
        if (table_[j].type == type) {
          group_end = static_cast<std::uint16_t>(table_[j].handle - 1);
          break;
        }
      Bytes e;
      ByteWriter(e).le(a.handle).le(group_end).bytes(a.value);
      entries.push_back(std::move(e));
    }
  }
  // This error also tells a client that walks the handles that discovery is complete. Group types
  // other than primary service end here too.
  if (entries.empty()) return att_error(att::READ_BY_GROUP_TYPE_REQ, start, att::ATTRIBUTE_NOT_FOUND);
  return list_response(att::READ_BY_GROUP_TYPE_RSP, mtu_, entries);
}

Bytes Peripheral::read_by_type(std::uint16_t start, std::uint16_t end, const Uuid& type) const {
  std::vector<Bytes> entries;
  for (const auto& a : table_) {
    // A range with start above end matches nothing and so ends in the not-found error.
    if (a.type != type || a.handle < start || a.handle > end) continue;
    Bytes e;
    ByteWriter(e).le(a.handle).bytes(a.value);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return att_error(att::READ_BY_TYPE_REQ, start, att::ATTRIBUTE_NOT_FOUND);
  return list_response(att::READ_BY_TYPE_RSP, mtu_, entries);
}

Bytes Peripheral::find_information(std::uint16_t start, std::uint16_t end) const {
  std::vector<Bytes> entries;
  for (const auto& a : table_) {
    if (a.handle < start || a.handle > end) continue;
    Bytes e;
    // Entries are 4 bytes for a 16-bit type and 18 for a 128-bit one, so a response stops where
    // the type length changes and the client continues from there.
    ByteWriter(e).le(a.handle).bytes(a.type.wire());
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return att_error(att::FIND_INFORMATION_REQ, start, att::ATTRIBUTE_NOT_FOUND);
  return list_response(att::FIND_INFORMATION_RSP, mtu_, entries, true);
}

Bytes Peripheral::write(std::uint8_t opcode, std::uint16_t handle, std::span<const std::uint8_t> value) {
  const Attribute* a = attribute(handle);
  // Services, declarations and the device name have no sensor characteristic, so writing them
  // gives the same error as an unknown handle.
  if (!a || a->characteristic.empty()) return att_error(opcode, handle, att::INVALID_HANDLE);
  bool ok = false;
  if (a->client_configuration) {
    // Bit 0 asks for notifications and bit 1 for indications; either one turns delivery on, so
    // 0x0001 and 0x0002 act alike and 0x0000 turns it off. The empty check must come before
    // value[0] is read.
    ok = !value.empty() && sensor_->set_notify(link_, a->characteristic, (value[0] & 0x03) != 0);
  } else if (a->characteristic == sim::cmd_char(sensor_->profile().family)) {
    ok = sensor_->write(link_, Bytes(value.begin(), value.end()));
  }
  // Covers a refusal by the sensor as well as a write to a value other than the command
  // characteristic.
  if (!ok) return att_error(opcode, handle, kWriteNotPermitted);
  return {att::WRITE_RSP};
}

const Attribute* Peripheral::attribute(std::uint16_t handle) const {
  // Handle 0 is not valid in ATT, and it would index before the table.
  if (handle == 0 || handle > table_.size()) return nullptr;
  return &table_[handle - 1];
}

std::optional<std::uint16_t> Peripheral::value_handle(const std::string& characteristic) const {
  for (const auto& a : table_)
    if (a.characteristic == characteristic && !a.client_configuration) return a.handle;
  return std::nullopt;
}

}  // namespace hci
