/*
 * Runs ATT requests for one connection and turns the answers into services, characteristics and
 * value callbacks. A PDU enters queued_ through request(), send_next() makes it current_ and arms
 * the timer, and the answer returns through on_pdu() and on_response(), which wakes the waiting
 * coroutine and lets the next request go. Incoming values and the peer's own requests bypass that
 * queue. Discovery comes before subscribe() and unsubscribe(), which look up the configuration
 * descriptor in the Characteristic they are given.
 */
#include "hci/gatt_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hci/log.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::Journal;

namespace {
constexpr const char* GATT_TAG = "hci.gatt_client";
// Queued requests wait behind the running transaction, which its own timer bounds.
constexpr auto kQueueBound = std::chrono::hours(1);
}  // namespace

std::optional<std::uint16_t> Characteristic::client_configuration() const {
  const Uuid cccd = Uuid::from_16(kClientCharacteristicConfiguration);
  for (const auto& d : descriptors)
    if (d.uuid == cccd) return d.handle;
  return std::nullopt;
}

AttRequestFailed::AttRequestFailed(std::uint8_t request_, std::uint16_t handle_, std::uint8_t code_)
    : HciError(fmt::format("ATT request 0x{:02X} failed on handle 0x{:04X}: error 0x{:02X}", request_, handle_, code_)),
      request(request_),
      handle(handle_),
      code(code_) {}

GattClient::GattClient(asio::any_io_executor executor, SendPdu send, Address peer, std::chrono::milliseconds att_timeout)
    : executor_(executor), send_(std::move(send)), peer_(peer), att_timeout_(att_timeout), transaction_timer_(executor) {}

// Returns the whole response PDU, opcode included. An Error Response surfaces here as
// AttRequestFailed, thrown out of the wait.
asio::awaitable<Bytes> GattClient::request(Bytes pdu) {
  if (closed_) throw HciError(*closed_);
  auto result = std::make_shared<Waiter<Bytes>>(executor_);
  const std::uint8_t opcode = pdu[0];
  queued_.push_back({std::move(pdu), result});
  send_next();
  co_return co_await result->wait(kQueueBound, fmt::format("ATT request 0x{:02X} never sent", opcode));
}

void GattClient::send_next() {
  if (current_ || queued_.empty() || closed_) return;
  current_ = std::move(queued_.front());
  queued_.pop_front();
  send_(current_->pdu);
  transaction_timer_.expires_after(att_timeout_);
  transaction_timer_.async_wait([weak = weak_from_this(), opcode = current_->pdu[0]](asio::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock())
      self->close(fmt::format("ATT request 0x{:02X} to {} timed out", opcode, self->peer_.text()));
  });
}

// Order matters: send_next() returns at once while current_ is set, and it arms the same timer, so
// a cancel after it would stop the new request's time-out.
void GattClient::end_transaction() {
  current_.reset();
  transaction_timer_.cancel();
  send_next();
}

void GattClient::close(const std::string& why) {
  if (closed_) return;
  // Set before the waiters fail, so a new request made in reaction is refused and cannot join
  // queued_ while it is being walked. The first reason stays.
  closed_ = why;
  auto error = std::make_exception_ptr(HciError(why));
  if (current_) current_->result->fail(error);
  for (auto& t : queued_) t.result->fail(error);
  current_.reset();
  queued_.clear();
  transaction_timer_.cancel();
}

// Sorts by opcode: values, then the peer's requests, then commands, which carry bit 0x40 (Write
// Command is 0x52); the rest are taken as responses. If an answer fails to parse, it is logged and
// dropped, and the request stays current with its timer running.
void GattClient::on_pdu(std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return;
  const std::uint8_t opcode = pdu[0];
  try {
    if (opcode == att::HANDLE_VALUE_NTF || opcode == att::HANDLE_VALUE_IND) return on_value(pdu, opcode == att::HANDLE_VALUE_IND);
    if (att::is_request(opcode)) return answer_request(pdu);
    if (opcode & 0x40) return;  // a command this central does not serve needs no answer
    on_response(pdu);
  } catch (const std::exception& e) {
    log(Journal::WARNING, GATT_TAG, fmt::format("malformed ATT PDU 0x{:02X} from {}: {}", opcode, peer_.text(), e.what()));
  }
}

// A response opcode is its request's plus one: Read By Type Request 0x08 is answered by 0x09. A
// PDU that does not fit the running request leaves it and its timer untouched.
void GattClient::on_response(std::span<const std::uint8_t> pdu) {
  if (!current_) return;
  const std::uint8_t asked = current_->pdu[0];
  if (pdu[0] == att::ERROR_RSP) {
    const AttError e = parse_att_error(pdu);
    if (e.request != asked) return;
    current_->result->fail(std::make_exception_ptr(AttRequestFailed(e.request, e.handle, e.code)));
  } else if (pdu[0] == asked + 1) {
    current_->result->set(Bytes(pdu.begin(), pdu.end()));
  } else {
    return;  // not the answer to this request
  }
  end_transaction();
}

void GattClient::on_value(std::span<const std::uint8_t> pdu, bool indication) {
  sensor::ByteReader r(pdu);
  r.u8();
  const std::uint16_t handle = r.u16();
  const auto value = r.rest();
  auto it = subscribers_.find(handle);
  if (it == subscribers_.end()) {
    log(Journal::WARNING, GATT_TAG,
        fmt::format("!!! received {} with no subscriber (peer={}, handle=0x{:04X})", indication ? "indication" : "notification",
                    peer_.text(), handle));
  } else {
    // A subscriber's failure stays its own: the link goes on, and an indication is still confirmed.
    auto handler = it->second.on_value;
    // The handler runs from a copy, so its map entry may be removed or replaced meanwhile.
    try {
      handler(value);
    } catch (const std::exception& e) {
      log(Journal::WARNING, GATT_TAG, fmt::format("subscriber of handle 0x{:04X} on {} failed: {}", handle, peer_.text(), e.what()));
    } catch (...) {
      log(Journal::WARNING, GATT_TAG, fmt::format("subscriber of handle 0x{:04X} on {} failed", handle, peer_.text()));
    }
  }
  // Sent with or without a subscriber: the peer may not send another indication until this one is
  // confirmed.
  if (indication) send_(Bytes{att::HANDLE_VALUE_CFM});
}

void GattClient::answer_request(std::span<const std::uint8_t> pdu) {
  const std::uint8_t opcode = pdu[0];
  if (opcode == att::EXCHANGE_MTU_REQ) {
    sensor::ByteReader r(pdu.subspan(1));
    const int theirs = r.u16();
    send_(att_exchange_mtu(att::EXCHANGE_MTU_RSP, static_cast<std::uint16_t>(wanted_mtu_)));
    // The smaller offer wins but never goes below 23: 185 against 247 gives 185, and 10 against
    // 247 gives 23.
    mtu_ = std::max(att::DEFAULT_MTU, std::min(theirs, wanted_mtu_));
    return;
  }
  // This central keeps no attributes of its own.
  std::uint16_t handle = 0;
  // Handles travel low octet first: 0A 12 01 asks for handle 0x0112.
  if (pdu.size() >= 3) handle = static_cast<std::uint16_t>(pdu[1] | pdu[2] << 8);
  std::uint8_t code = att::REQUEST_NOT_SUPPORTED;
  // Searches find nothing, which ends the peer's discovery normally; access to a named handle is
  // refused, as none exists here.
  switch (opcode) {
    case att::FIND_INFORMATION_REQ:
    case att::FIND_BY_TYPE_VALUE_REQ:
    case att::READ_BY_TYPE_REQ:
    case att::READ_BY_GROUP_TYPE_REQ: code = att::ATTRIBUTE_NOT_FOUND; break;
    case att::READ_REQ:
    case att::READ_BLOB_REQ:
    case att::WRITE_REQ:
    case att::PREPARE_WRITE_REQ: code = att::INVALID_HANDLE; break;
    default: break;
  }
  send_(att_error(opcode, handle, code));
}

asio::awaitable<int> GattClient::exchange_mtu(int target) {
  wanted_mtu_ = std::clamp(target, att::DEFAULT_MTU, att::MAX_MTU);
  const Bytes rsp = co_await request(att_exchange_mtu(att::EXCHANGE_MTU_REQ, static_cast<std::uint16_t>(wanted_mtu_)));
  sensor::ByteReader r(std::span<const std::uint8_t>(rsp).subspan(1));
  const int theirs = r.u16();
  mtu_ = std::max(att::DEFAULT_MTU, std::min(theirs, wanted_mtu_));
  co_return mtu_;
}

// Passes each listed entry to take and continues one past the highest handle it returned: entries
// ending at 5 and 9 make the next request start at 10. A "not found" error is the usual end of a
// listing; other errors reach the caller.
asio::awaitable<void> GattClient::each_entry(std::function<Bytes(std::uint16_t)> make, std::uint16_t start,
                                             std::uint16_t end, std::function<std::uint16_t(const AttEntry&)> take) {
  while (start != 0 && start <= end) {
    Bytes rsp;
    try {
      rsp = co_await request(make(start));
    } catch (const AttRequestFailed& e) {
      if (e.code == att::ATTRIBUTE_NOT_FOUND) co_return;
      throw;
    }
    std::uint16_t last = 0;
    for (const auto& entry : parse_att_entries(rsp)) {
      if (entry.handle < start || entry.handle > end) throw HciError("ATT server listed an attribute outside the range asked");
      last = std::max(last, take(entry));
    }
    // 0xFFFF is the last handle, and adding one would wrap to 0. An empty list leaves last at 0,
    // which would send the search back to handle 1.
    if (last == 0xFFFF || last < start) co_return;
    start = static_cast<std::uint16_t>(last + 1);
  }
}

asio::awaitable<std::vector<Service>> GattClient::discover_services() {
  std::vector<Service> services;
  const Uuid primary = Uuid::from_16(kPrimaryService);
  co_await each_entry([&](std::uint16_t start) { return att_read_by_group_type(start, 0xFFFF, primary); }, 1, 0xFFFF,
                      [&](const AttEntry& e) {
                        if (e.end_handle < e.handle) throw HciError("service ends before it starts");
                        services.push_back({e.handle, e.end_handle, Uuid::from_wire(e.value), {}});
                        // Skips the whole group: a service at 0x0001 to 0x0007 is followed by a
                        // search from 0x0008.
                        return e.end_handle;
                      });
  co_return services;
}

asio::awaitable<void> GattClient::discover_characteristics(Service& s) {
  const Uuid type = Uuid::from_16(kCharacteristic);
  co_await each_entry([&](std::uint16_t start) { return att_read_by_type(start, s.end_handle, type); }, s.start_handle,
                      s.end_handle, [&](const AttEntry& e) {
                        // A declaration's value holds properties, value handle and UUID: 02 03 00
                        // 00 2A means READ, handle 0x0003, UUID 0x2A00.
                        sensor::ByteReader r(e.value);
                        Characteristic c;
                        c.declaration_handle = e.handle;
                        c.properties = r.u8();
                        c.value_handle = r.u16();
                        c.uuid = Uuid::from_wire(r.rest());
                        s.characteristics.push_back(std::move(c));
                        return e.handle;
                      });
}

asio::awaitable<void> GattClient::discover_descriptors(Characteristic& c, std::uint16_t end) {
  // No handles lie between the value and end, so there is nothing to ask. This also keeps the + 1
  // below from overflowing at 0xFFFF.
  if (c.value_handle >= end) co_return;
  co_await each_entry([end](std::uint16_t start) { return att_find_information(start, end); },
                      static_cast<std::uint16_t>(c.value_handle + 1), end, [&](const AttEntry& e) {
                        c.descriptors.push_back({e.handle, Uuid::from_wire(e.value)});
                        return e.handle;
                      });
}

asio::awaitable<std::vector<Service>> GattClient::discover() {
  auto services = co_await discover_services();
  for (auto& s : services) {
    co_await discover_characteristics(s);
    for (std::size_t i = 0; i < s.characteristics.size(); ++i) {
      // Descriptors lie between a value and the next declaration: with declarations at 0x0003 and
      // 0x0006 and a value at 0x0004, just 0x0005 is searched. This relies on declarations being
      // listed in ascending order.
      const std::uint16_t end = i + 1 < s.characteristics.size()
                                    ? static_cast<std::uint16_t>(s.characteristics[i + 1].declaration_handle - 1)
                                    : s.end_handle;
      co_await discover_descriptors(s.characteristics[i], end);
    }
  }
  co_return services;
}

asio::awaitable<void> GattClient::write(std::uint16_t value_handle, Bytes value, bool with_response) {
  if (closed_) throw HciError(*closed_);
  // Opcode and handle take 3 octets, so an MTU of 23 leaves 20 for the value.
  if (value.size() > static_cast<std::size_t>(mtu_ - 3))
    throw HciError(fmt::format("value of {} octets does not fit the ATT MTU {}", value.size(), mtu_));
  if (!with_response) {
    // A command has no answer to wait for, so it skips the queue and can overtake requests still
    // waiting there.
    send_(att_write(att::WRITE_CMD, value_handle, value));
    co_return;
  }
  co_await request(att_write(att::WRITE_REQ, value_handle, value));
}

asio::awaitable<void> GattClient::subscribe(const Characteristic& c, ValueHandler handler, bool indicate) {
  const auto cccd = c.client_configuration();
  if (!cccd) throw HciError(fmt::format("characteristic {} has no client configuration descriptor", c.uuid.text()));
  // A second subscription to the same value replaces the first; the id lets the failure path below
  // remove this one and leave a newer one in place.
  const std::uint64_t id = ++last_subscriber_id_;
  subscribers_[c.value_handle] = {std::move(handler), id};
  try {
    Bytes enable(2, 0x00);  // named: g++ 12 mishandles braced temporaries in a co_await
    // The value is a little-endian bit field: 01 00 turns on notifications, 02 00 indications.
    enable[0] = indicate ? 0x02 : 0x01;
    co_await write(*cccd, std::move(enable), true);
  } catch (...) {
    drop_subscriber(c.value_handle, id);
    throw;
  }
}

void GattClient::drop_subscriber(std::uint16_t handle, std::uint64_t id) {
  const auto it = subscribers_.find(handle);
  if (it != subscribers_.end() && it->second.id == id) subscribers_.erase(it);
}

asio::awaitable<void> GattClient::unsubscribe(const Characteristic& c) {
  const auto cccd = c.client_configuration();
  if (!cccd) throw HciError(fmt::format("characteristic {} has no client configuration descriptor", c.uuid.text()));
  // Heard until the peripheral has answered the write: what it sent before taking it arrives first.
  const auto it = subscribers_.find(c.value_handle);
  // The destructor runs whether the write succeeds or throws. The id is taken before the write, so
  // a subscribe() made while it is pending gets a new id and survives. With no subscriber the id
  // is 0, which matches nothing, as ids start at 1.
  struct StopListening {
    GattClient& client;
    const std::uint16_t handle;
    const std::uint64_t id;
    ~StopListening() { client.drop_subscriber(handle, id); }
  } const stop_listening{*this, c.value_handle, it == subscribers_.end() ? 0 : it->second.id};
  Bytes disable(2, 0x00);
  co_await write(*cccd, std::move(disable), true);
}

}  // namespace hci
