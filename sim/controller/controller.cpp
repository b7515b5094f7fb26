/*
 * Plays a Bluetooth LE controller for a host stack on the other end of an H4 stream, with
 * simulated sensors as the peers. on_packet() splits the host's traffic: commands are answered by
 * Command Complete or Command Status events, and ACL data is reassembled into L2CAP frames for the
 * Peripheral of its link, whose own payloads return as ACL fragments. A connection runs from
 * create_connection() over a timer to try_connect(), which creates the link and reports it. Links,
 * scanning, the pending connection and the record are handled on the loop, so public methods reach
 * them through call(); the sensor list has a mutex of its own.
 */
#include "sim/controller/controller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <future>
#include <stdexcept>

#include "hci/advertising.hpp"
#include "hci/events.hpp"
#include "hci/l2cap.hpp"
#include "sensor/toolbox/byte_io.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::ByteWriter;

namespace {
// HCI error codes as the host reads them, in a command's status or as the reason of a
// disconnection.
constexpr std::uint8_t kUnknownCommand = 0x01;
constexpr std::uint8_t kUnknownConnection = 0x02;
constexpr std::uint8_t kCommandDisallowed = 0x0C;
constexpr std::uint8_t kLocalHostTerminated = 0x16;
// The longest a thread outside the loop waits in call().
constexpr auto kCallBound = std::chrono::seconds(5);

// Flags, the service UUIDs and the service data; the name goes into the scan response.
Bytes advertising_data(const duver::AdvertisementData& a) {
  Bytes out = ad_structure(ad::FLAGS, Bytes{0x06});
  // Grouped by encoded size, because one AD structure carries a whole list of equally long UUIDs:
  // two 16-bit UUIDs become a single structure with 4 bytes of content.
  Bytes short_uuids, long_uuids;
  for (const auto& text : a.service_uuids) {
    const Bytes wire = Uuid::parse(text).wire();
    (wire.size() == 2 ? short_uuids : long_uuids).insert((wire.size() == 2 ? short_uuids : long_uuids).end(), wire.begin(), wire.end());
  }
  auto append = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  if (!short_uuids.empty()) append(ad_structure(ad::COMPLETE_16, short_uuids));
  if (!long_uuids.empty()) append(ad_structure(ad::COMPLETE_128, long_uuids));
  for (const auto& [text, data] : a.service_data) {
    Bytes content = Uuid::parse(text).wire();
    content.insert(content.end(), data.begin(), data.end());
    // The size tells which UUID form was put in front: 10 bytes of data make 12 with a 16-bit UUID
    // and 26 with a 128-bit one.
    append(ad_structure(content.size() == data.size() + 2 ? ad::SERVICE_DATA_16 : ad::SERVICE_DATA_128, content));
  }
  return out;
}

// Builds an event with exactly one report. The data length has to fit one byte, and the signal
// strength travels as two's complement, so -60 dBm is sent as 0xC4.
Bytes advertising_report(std::uint8_t type, const Address& address, const Bytes& data, int rssi) {
  Bytes body;
  ByteWriter(body).u8(1).u8(type).u8(static_cast<std::uint8_t>(address.type)).bytes(address.wire());
  ByteWriter(body).u8(static_cast<std::uint8_t>(data.size())).bytes(data).u8(static_cast<std::uint8_t>(rssi));
  return le_meta_packet(ev::LE_ADVERTISING_REPORT, body);
}
}  // namespace

// Runs `fn` on the loop and hands back its result or its exception. On the loop's own thread it
// runs directly, since waiting there would block the very loop that has to do the work.
template <class F>
auto SimController::call(F fn) const {
  using R = std::invoke_result_t<F>;
  if (loop_->in_loop_thread()) return fn();
  // Shared with the posted closure, so the task still exists if the loop reaches it after the wait
  // here has timed out.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  if (!loop_->post([task] { (*task)(); })) throw std::runtime_error("simulated controller stopped");
  if (result.wait_for(kCallBound) != std::future_status::ready) throw std::runtime_error("simulated controller did not answer");
  return result.get();
}

// Without a loop in the options the controller starts its own thread. A supplied loop must already
// be running, or be the current thread's, because the constructor ends with a call() that throws
// when nobody serves it.
SimController::SimController(ControllerOptions options)
    : options_(std::move(options)),
      loop_(options_.loop ? options_.loop : std::make_shared<sensor::EventLoop>("sim_controller")) {
  if (!options_.loop) thread_ = sensor::NamedThread("sim_controller", [loop = loop_] { loop->run(); });
  int controller_fd = options_.host_stream_fd;
  // With no stream given, a socket pair is made: the controller serves one end and keeps the other
  // until take_host_fd() hands it out.
  if (controller_fd < 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    host_fd_ = fds[0];
    controller_fd = fds[1];
  }
  transport_ = open_h4_transport(loop_, controller_fd);
  transport_->start({[this](PacketType type, std::span<const std::uint8_t> packet) { on_packet(type, packet); },
                     [](const std::string&) {}});
  call([this] {
    advertising_timer_ = std::make_unique<asio::steady_timer>(loop_->context());
    connect_timer_ = std::make_unique<asio::steady_timer>(loop_->context());
  });
}

SimController::~SimController() {
  try {
    // What lives on the loop is torn down there. Resetting life_ tells closures already posted by
    // a peripheral's lost hook that the controller is gone.
    call([this] {
      life_.reset();
      links_.clear();
      advertising_timer_.reset();
      connect_timer_.reset();
      transport_->close();
    });
  } catch (const std::exception&) {
  }
  // Only an own loop is stopped; a supplied one may still serve others.
  if (!options_.loop) {
    loop_->stop();
    thread_.timed_join(std::chrono::seconds(2));
  }
  if (host_fd_ >= 0) ::close(host_fd_);
  std::lock_guard lock(sensors_mutex_);
  sensors_.clear();
}

int SimController::take_host_fd() {
  if (host_fd_ < 0) throw std::logic_error("the host's end was already taken");
  // Ownership passes to the caller: the stored -1 keeps the destructor from closing the descriptor
  // and makes a second call throw.
  return std::exchange(host_fd_, -1);
}

std::shared_ptr<sim::SimSensor> SimController::add_sensor(sim::Profile profile, std::uint64_t seed, sim::Faults faults) {
  // The sensor shares the controller's loop, so its state can be used directly from the code that
  // runs there.
  auto s = std::make_shared<sim::SimSensor>(std::move(profile), seed, loop_, options_.pacing, options_.sensor_timings,
                                            std::move(faults));
  std::lock_guard lock(sensors_mutex_);
  sensors_.push_back(s);
  return s;
}

void SimController::add_sensor(std::shared_ptr<sim::SimSensor> sensor) {
  std::lock_guard lock(sensors_mutex_);
  sensors_.push_back(std::move(sensor));
}

// While set, to_host() drops everything, yet commands are still carried out and recorded; the host
// sees a controller that takes packets and stays silent.
void SimController::set_half_dead(bool on) {
  call([this, on] { half_dead_ = on; });
}

void SimController::drop_link(const std::string& address, std::uint8_t reason) {
  call([this, address, reason] {
    const Address peer = Address::parse(address);
    // Returns straight after disconnect(), which erases the entry this loop stands on. An address
    // without a link changes nothing.
    for (auto& [handle, link] : links_)
      if (link.peer == peer) return disconnect(handle, reason);
  });
}

ControllerRecord SimController::record() const {
  return call([this] { return record_; });
}

std::size_t SimController::connections() const {
  return call([this] { return links_.size(); });
}

void SimController::send_raw(std::vector<std::pair<PacketType, Bytes>> packets) {
  call([this, &packets] {
    // Goes to the transport directly rather than through to_host(), so raw packets leave even
    // while the controller is half dead.
    for (auto& [type, packet] : packets) transport_->send(type, std::move(packet));
  });
}

void SimController::to_host(PacketType type, Bytes packet) {
  if (!half_dead_) transport_->send(type, std::move(packet));
}

void SimController::complete(std::uint16_t opcode, Bytes return_params) {
  to_host(PacketType::event, command_complete_packet(opcode, return_params));
}

// For commands whose outcome follows in an event of its own, such as connecting; complete() serves
// those that are finished with the answer.
void SimController::status(std::uint16_t opcode, std::uint8_t code) {
  to_host(PacketType::event, command_status_packet(opcode, code));
}

void SimController::on_packet(PacketType type, std::span<const std::uint8_t> packet) {
  try {
    if (type == PacketType::command) {
      ByteReader r(packet);
      const std::uint16_t opcode = r.u16();
      const std::uint8_t length = r.u8();
      // The length byte must match what really follows; otherwise the command is ignored without
      // an answer.
      if (r.remaining() != length) return;
      on_command(opcode, r.rest());
    } else if (type == PacketType::acl) {
      on_acl(packet);
    }
  } catch (const std::exception&) {
    // A malformed packet from the host is dropped, as a controller would.
  }
}

Bytes SimController::supported_commands() const {
  Bytes field(64, 0x00);
  field[0] = 0x20;   // Disconnect
  field[5] = 0xC0;   // Set Event Mask, Reset
  field[14] = 0xA8;  // Read Local Version, Supported Commands, Buffer Size
  field[15] = 0x02;  // Read BD_ADDR
  field[25] = 0xF7;  // LE Set Event Mask, Read Buffer Size, scanning
  field[26] = 0x3C;  // LE Create Connection, Cancel, connection update
  // Also announced when the command is set to be rejected: the host has to believe in it to try it
  // and run into the refusal.
  if (options_.extended_connect || options_.faults.reject_extended_connect)
    field[kLeExtendedCreateConnectionBit.octet] |= kLeExtendedCreateConnectionBit.mask;
  return field;
}

void SimController::on_command(std::uint16_t opcode, std::span<const std::uint8_t> params) {
  // Recorded before the silence check, so tests can see that an unanswered command did arrive.
  record_.opcodes.push_back(opcode);
  // A silent command has no effect either, since it never reaches the switch.
  if (options_.faults.silent_opcodes.contains(opcode)) return;
  ByteReader r(params);
  switch (opcode) {
    case op::RESET:
      reset();
      return complete(opcode, {0x00});
    case op::READ_LOCAL_SUPPORTED_COMMANDS: {
      Bytes out{0x00};
      const Bytes field = supported_commands();
      out.insert(out.end(), field.begin(), field.end());
      return complete(opcode, out);
    }
    case op::READ_BD_ADDR: {
      Bytes out{0x00};
      const auto wire = options_.address.wire();
      out.insert(out.end(), wire.begin(), wire.end());
      return complete(opcode, out);
    }
    case op::LE_READ_BUFFER_SIZE: {
      Bytes out{0x00};
      ByteWriter(out).le(options_.acl_length).u8(options_.acl_buffers);
      return complete(opcode, out);
    }
    case op::SET_EVENT_MASK:
    case op::LE_SET_EVENT_MASK:
      return complete(opcode, {0x00});
    case op::LE_SET_SCAN_PARAMETERS:
      active_scan_ = r.u8() == 0x01;
      return complete(opcode, {0x00});
    case op::LE_SET_SCAN_ENABLE: {
      const bool on = r.u8() == 0x01;
      // Answered ahead of advertise(), so the host sees its command complete before the first
      // report.
      complete(opcode, {0x00});
      // Enabling twice is answered but starts no extra round of reports.
      if (on && !scanning_) {
        scanning_ = true;
        advertise();
      } else if (!on) {
        scanning_ = false;
        advertising_timer_->cancel();
      }
      return;
    }
    case op::LE_CREATE_CONNECTION:
    case op::LE_EXTENDED_CREATE_CONNECTION:
      return create_connection(opcode, params);
    case op::LE_CREATE_CONNECTION_CANCEL: {
      if (!pending_) return complete(opcode, {kCommandDisallowed});
      complete(opcode, {0x00});
      // Copied before the reset because the closing event still names the peer. The host gets two
      // events for a cancel: the command's completion, then a failed connection with handle 0.
      const PendingConnect p = *pending_;
      pending_.reset();
      connect_timer_->cancel();
      return connection_complete(kUnknownConnection, 0, p);
    }
    case op::DISCONNECT: {
      const std::uint16_t handle = r.u16();
      if (!links_.contains(handle)) return status(opcode, kUnknownConnection);
      // The status has to precede the Disconnection Complete event that disconnect() sends.
      status(opcode, 0x00);
      return disconnect(handle, kLocalHostTerminated);
    }
    case op::LE_CONNECTION_UPDATE:
      return update_connection(params);
    default:
      return complete(opcode, {kUnknownCommand});
  }
}

// Links vanish without Disconnection Complete events. The record and the handle counter carry on,
// as do the fault settings.
void SimController::reset() {
  links_.clear();
  pending_.reset();
  scanning_ = false;
  advertising_timer_->cancel();
  connect_timer_->cancel();
}

void SimController::advertise() {
  // Scanning may have been switched off after the timer expired but before its handler ran.
  if (!scanning_) return;
  std::vector<std::shared_ptr<sim::SimSensor>> sensors;
  {
    std::lock_guard lock(sensors_mutex_);
    // Working on a copy keeps the mutex free while reports are built and sent, so add_sensor() on
    // another thread need not wait.
    sensors = sensors_;
  }
  for (const auto& s : sensors) {
    if (!s->advertising()) continue;
    const auto& p = s->profile();
    const Address address = Address::parse(p.radio_address());
    const auto a = p.advertisement();
    to_host(PacketType::event, advertising_report(adv::ADV_IND, address, advertising_data(a), p.rssi));
    // Only an active scanner asks for scan responses, so a passive scan never learns the name.
    if (active_scan_) {
      const Bytes name(a.local_name.begin(), a.local_name.end());
      to_host(PacketType::event, advertising_report(adv::SCAN_RSP, address, ad_structure(ad::COMPLETE_NAME, name), p.rssi));
    }
  }
  advertising_timer_->expires_after(options_.advertising_interval);
  // Each round arms the next; a cancel arrives as an error and ends the chain.
  advertising_timer_->async_wait([this](asio::error_code ec) {
    if (!ec) advertise();
  });
}

void SimController::create_connection(std::uint16_t opcode, std::span<const std::uint8_t> params) {
  const bool extended = opcode == op::LE_EXTENDED_CREATE_CONNECTION;
  if (extended && options_.faults.reject_extended_connect) return status(opcode, kUnknownCommand);
  // One attempt at a time: a second is refused until the first connects, is cancelled or the
  // controller is reset.
  if (pending_) return status(opcode, kCommandDisallowed);
  ByteReader r(params);
  PendingConnect p;
  p.enhanced = extended;
  // The two commands order their fields differently: the extended one puts the peer's address
  // before the scan timing, the older one after it. The bare reads step over fields not used here,
  // such as the filter policy and the own address type. From interval_min on both agree.
  if (extended) {
    r.u8();
    r.u8();
    const std::uint8_t type = r.u8();
    p.peer = Address::from_wire(r.bytes(6).first<6>(), type);
    r.u8();
    p.request.scan_interval = r.u16();
    p.request.scan_window = r.u16();
  } else {
    p.request.scan_interval = r.u16();
    p.request.scan_window = r.u16();
    r.u8();
    const std::uint8_t type = r.u8();
    p.peer = Address::from_wire(r.bytes(6).first<6>(), type);
    r.u8();
  }
  p.request.interval_min = r.u16();
  p.request.interval_max = r.u16();
  p.request.max_latency = r.u16();
  p.request.supervision_timeout = r.u16();
  status(opcode, 0x00);
  pending_ = p;
  connect_timer_->expires_after(options_.connect_latency);
  connect_timer_->async_wait([this](asio::error_code ec) {
    if (!ec) try_connect();
  });
}

// The peer must be advertising and accept; otherwise the attempt waits for its cancel.
void SimController::try_connect() {
  // A cancel or reset can slip in between the timer's expiry and this handler.
  if (!pending_) return;
  std::shared_ptr<sim::SimSensor> sensor;
  {
    std::lock_guard lock(sensors_mutex_);
    for (const auto& s : sensors_)
      if (Address::parse(s->profile().radio_address()) == pending_->peer && s->advertising()) sensor = s;
  }
  if (!sensor) return;
  const std::uint16_t handle = next_handle_++;
  Peripheral::Hooks hooks;
  // The hooks capture the handle, not the link, so whatever a peripheral does is tied to this one
  // connection.
  hooks.send = [this, handle](std::uint16_t channel, Bytes payload) { send_l2cap(handle, channel, payload); };
  hooks.lost = [this, handle](std::uint8_t reason) {
    // Not from inside the peripheral's own callback: it goes with its link. On a shared loop the
    // controller may be gone by then.
    loop_->post([this, life = std::weak_ptr<int>(life_), handle, reason] {
      if (!life.expired() && links_.contains(handle)) disconnect(handle, reason);
    });
  };
  hooks.heard = [this](std::uint16_t channel, std::span<const std::uint8_t> payload) {
    if (channel == cid::LE_SIGNALING) record_.signaling.emplace_back(payload.begin(), payload.end());
    if (channel == cid::SMP) record_.smp.emplace_back(payload.begin(), payload.end());
    if (channel == cid::ATT && !payload.empty() && payload[0] == att::HANDLE_VALUE_CFM) ++record_.confirmations;
  };
  auto peripheral = std::make_shared<Peripheral>(sensor, loop_->executor(), std::move(hooks), options_.faults.att_start_delay);
  // A refusal leaves pending_ set, so the host can still cancel the attempt.
  if (!peripheral->attach()) return;
  const PendingConnect p = *pending_;
  pending_.reset();
  links_[handle] = {peripheral, p.peer};
  // Sent before the requests below, because the host must know the handle before data arrives on
  // it.
  connection_complete(0x00, handle, p);
  if (options_.peripherals_ask_parameters) peripheral->ask_parameters(sensor->profile().link);
  if (options_.peripherals_ask_security) send_l2cap(handle, cid::SMP, Bytes{smp::SECURITY_REQUEST, 0x01});
}

void SimController::connection_complete(std::uint8_t code, std::uint16_t handle, const PendingConnect& p) {
  Bytes body;
  ByteWriter w(body);
  // Handle, role, peer address type and address follow the status code. The enhanced form then
  // inserts 12 zero bytes, the room for two 6-byte resolvable private addresses.
  w.u8(code).le(handle).u8(0x00).u8(static_cast<std::uint8_t>(p.peer.type)).bytes(p.peer.wire());
  if (p.enhanced) w.bytes(Bytes(12, 0x00));
  // The upper end of the requested range is granted: a request for 24 to 40 connects at 40 units
  // of 1.25 ms, which is 50 ms.
  w.le(p.request.interval_max).le(p.request.max_latency).le(p.request.supervision_timeout).u8(0x00);
  to_host(PacketType::event,
          le_meta_packet(p.enhanced ? ev::LE_ENHANCED_CONNECTION_COMPLETE : ev::LE_CONNECTION_COMPLETE, body));
}

void SimController::disconnect(std::uint16_t handle, std::uint8_t reason) {
  auto it = links_.find(handle);
  if (it == links_.end()) return;
  // Moved out and erased before detach(), so a loss reported from there finds no link and the host
  // is not told twice. The reassembler forgets the handle too, which discards a half-received
  // frame.
  auto peripheral = std::move(it->second.peripheral);
  links_.erase(it);
  reassembler_.forget(handle);
  peripheral->detach();
  Bytes body;
  ByteWriter(body).u8(0x00).le(handle).u8(reason);
  to_host(PacketType::event, event_packet(ev::DISCONNECTION_COMPLETE, body));
}

void SimController::update_connection(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  ConnectionUpdate u;
  u.handle = r.u16();
  u.interval_min = r.u16();
  u.interval_max = r.u16();
  u.max_latency = r.u16();
  u.supervision_timeout = r.u16();
  u.min_ce_length = r.u16();
  u.max_ce_length = r.u16();
  // Recorded even when the handle turns out to be unknown.
  record_.updates.push_back(u);
  if (!links_.contains(u.handle)) return status(op::LE_CONNECTION_UPDATE, kUnknownConnection);
  status(op::LE_CONNECTION_UPDATE, 0x00);
  Bytes body;
  // Each update for a live link succeeds at the requested maximum interval; the peripheral is not
  // consulted.
  ByteWriter(body).u8(0x00).le(u.handle).le(u.interval_max).le(u.max_latency).le(u.supervision_timeout);
  to_host(PacketType::event, le_meta_packet(ev::LE_CONNECTION_UPDATE_COMPLETE, body));
}

void SimController::on_acl(std::span<const std::uint8_t> packet) {
  const AclHeader acl = parse_acl(packet);
  ++record_.acl_packets;
  record_.max_acl_length = std::max(record_.max_acl_length, acl.data.size());
  Bytes done;
  // Returns the host's buffer credit at once, for one handle and one packet, even when the link is
  // already gone; a host that waits for credits would otherwise stall.
  ByteWriter(done).u8(1).le(acl.handle).le(std::uint16_t{1});
  to_host(PacketType::event, event_packet(ev::NUMBER_OF_COMPLETED_PACKETS, done));
  auto it = links_.find(acl.handle);
  if (it == links_.end()) return;
  // Yields a frame only once its last fragment is in; until then there is nothing to pass on.
  auto frame = reassembler_.feed(acl);
  if (frame) it->second.peripheral->on_l2cap(frame->cid, frame->payload);
}

void SimController::send_l2cap(std::uint16_t handle, std::uint16_t channel, std::span<const std::uint8_t> payload) {
  // Cut to the same length that LE Read Buffer Size announces to the host.
  for (auto& p : fragment(handle, l2cap_frame(channel, payload), options_.acl_length, pb::FIRST_FLUSHABLE))
    to_host(PacketType::acl, std::move(p));
}

void SimController::indicate(const std::string& address, const std::string& characteristic, Bytes value) {
  call([&] {
    const Address peer = Address::parse(address);
    for (auto& [handle, link] : links_)
      if (link.peer == peer) link.peripheral->send_indication(characteristic, value);
  });
}

}  // namespace hci
