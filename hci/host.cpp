/*
 * Drives one BLE controller as a central, turning awaited operations into HCI commands and feeding
 * the controller's packets to whoever waits for them. Packets enter at on_packet and are routed by
 * type, event code or L2CAP channel. connect() and on_connection_complete meet in the waiter
 * connecting_, while connections_ maps handles to live links. A link ends through
 * Connection::lost, whatever the cause, and the host then drops its per-handle state. Run reset()
 * before scanning or connecting, as it reads the buffer sizes and sets the event masks. Apart from
 * a few atomics, the state is unlocked and belongs to the event loop.
 */
#include "hci/host.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "hci/l2cap.hpp"
#include "hci/log.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/byte_io.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace hci {

using sensor::ByteReader;
using sensor::Journal;

namespace {
// Passed to lost() when this side gives a link up, and sent to the controller for a link that came
// up too late.
constexpr std::uint8_t kReasonLocalHost = 0x16;
// Used when the whole host goes down and no controller reason exists for the individual links.
constexpr std::uint8_t kReasonUnspecified = 0x1F;
constexpr std::size_t kMaxScanDevices = 1024;  // a flood of advertisers must not grow without bound
// Disconnection Complete, Hardware Error and the LE meta event on top of the defaults.
constexpr std::uint64_t kEventMask = 0x20001FFFFFFFFFFFull;
// LE Connection Complete, Advertising Report, Connection Update Complete, Enhanced Connection Complete.
constexpr std::uint64_t kLeEventMask = 0x0000000000000207ull;

// Converts raw controller units to milliseconds: the interval counts 1.25 ms steps and the
// time-out 10 ms steps, so 6 and 300 become 7.5 ms and 3000 ms.
LinkParameters link_parameters(std::uint16_t interval, std::uint16_t latency, std::uint16_t timeout) {
  return {interval * 1.25, latency, timeout * 10};
}

// Runs a user callback and logs what it throws. The callers are in the middle of link bookkeeping
// or a loop over several links, which an escaping exception would cut short.
template <class F>
void contained(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log(Journal::WARNING, HCI_TAG, fmt::format("{} callback failed: {}", what, e.what()));
  } catch (...) {
    log(Journal::WARNING, HCI_TAG, fmt::format("{} callback failed", what));
  }
}
}  // namespace

// ---- Connection ----

Connection::Connection(std::shared_ptr<Host> host, const ConnectionComplete& c, std::chrono::milliseconds att_timeout)
    : host_(host),
      handle_(c.handle),
      peer_(c.peer),
      role_(c.role),
      parameters_(link_parameters(c.interval, c.latency, c.supervision_timeout)),
      gone_(std::make_shared<Waiter<std::uint8_t>>(host->loop().executor())) {
  // The host owns the connection and the connection owns the GATT client, so a strong reference in
  // the send callback would close a cycle and keep all three alive. The handle is copied so that
  // the callback does not depend on this object.
  std::weak_ptr<Host> weak = host;
  const std::uint16_t handle = handle_;
  gatt_ = std::make_shared<GattClient>(
      host->loop().executor(),
      [weak, handle](Bytes pdu) {
        if (auto h = weak.lock()) h->send_l2cap(handle, cid::ATT, pdu);
      },
      peer_, att_timeout);
}

asio::awaitable<std::vector<Service>> Connection::discover() {
  auto host = host_.lock();
  if (!host) throw HciError("host closed");
  co_await sensor::sleep_for(host->timings().discovery_pause);
  co_return co_await gatt_->discover();
}

// Returns quietly when the link is already down. Otherwise the command starts the disconnection,
// and the wait ends when the Disconnection Complete event reaches lost(), which sets gone_. The
// caller must keep this Connection alive across the await.
asio::awaitable<void> Connection::disconnect(std::uint8_t reason) {
  auto host = host_.lock();
  if (!connected() || !host) co_return;
  auto gone = gone_;
  const auto bound = host->timings().disconnect_timeout;
  try {
    co_await host->command(op::DISCONNECT, disconnect_params(handle_, reason));
    co_await gone->wait(bound, fmt::format("disconnect from {} not confirmed by the controller", peer_.text()));
  } catch (const CommandFailed& e) {
    // No completion event will follow for a link the controller does not know, so it is ended here
    // and the call succeeds. With another status the exception leaves at once, past the handler
    // below, and the link still counts as connected.
    if (e.status != 0x02) throw;  // an unknown connection is already gone
    lost(kReasonLocalHost);
  } catch (const HciError&) {
    lost(kReasonLocalHost);  // the controller is silent: give the link up here
    throw;
  }
}

void Connection::lost(std::uint8_t reason) {
  // A controller event, a local give-up, a reset and a teardown can all end up here for the same
  // link. The exchange lets the first one through, so the callback runs once and the first reason
  // stands.
  if (!connected_.exchange(false, std::memory_order_acq_rel)) return;
  // A cancelled timer wakes its coroutine with an error. One that had already expired wakes
  // without an error, which is why the coroutine checks connected() too; the flag is cleared
  // before this loop.
  for (auto& timer : deferred_updates_) timer->cancel();
  deferred_updates_.clear();
  gatt_->close(fmt::format("link to {} lost: 0x{:02X} ({})", peer_.text(), reason, error_name(reason)));
  gone_->set(reason);
  // This erases the host's reference to this object, possibly the last one, and the callback below
  // still uses members. Whoever calls lost() therefore holds a shared_ptr of its own.
  if (auto host = host_.lock()) host->forget_link(handle_);
  if (on_disconnection_) contained("disconnection", [&] { on_disconnection_(reason); });
}

void Connection::defer_update(std::uint16_t latency, std::uint16_t timeout, std::chrono::milliseconds delay) {
  auto host = host_.lock();
  if (!host || !connected()) return;
  auto timer = std::make_shared<asio::steady_timer>(host->loop().executor(), delay);
  deferred_updates_.push_back(timer);
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object, which is gone once defer_update
  // returns, long before the timer fires.
  auto update = [](std::weak_ptr<Connection> weak, std::shared_ptr<asio::steady_timer> t, ConnectionUpdate u) -> asio::awaitable<void> {
    asio::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (ec || !self || !self->connected()) co_return;  // the link ended: its handle may name another peer soon
    // The timer has done its work, so the list keeps just the updates still waiting.
    std::erase(self->deferred_updates_, t);
    auto owner = self->host_.lock();
    if (!owner) co_return;
    u.handle = self->handle_;  // read now, as the command goes
    try {
      co_await owner->command(op::LE_CONNECTION_UPDATE, le_connection_update_params(u));
    } catch (const std::exception&) {
      // Nothing depends on this command; the link keeps the parameters it has.
    }
  };
  // The peer's latency and time-out are taken over, but its requested interval range is not: the
  // interval fields keep the defaults of ConnectionUpdate.
  ConnectionUpdate u;
  u.max_latency = latency;
  u.supervision_timeout = timeout;
  asio::co_spawn(host->loop().executor(), update(weak_from_this(), timer, u), asio::detached);
}

bool update_request_valid(std::uint16_t latency, std::uint16_t timeout) {
  constexpr int kMaxLatency = 499;
  constexpr int kMinTimeout = 10, kMaxTimeout = 3200;  // 10 ms units
  constexpr double kIntervalMs = 7.5;
  if (latency > kMaxLatency || timeout < kMinTimeout || timeout > kMaxTimeout) return false;
  // The comparison is strict. At latency 499 the right side is 500 * 7.5 * 2 = 7500 ms, so a
  // time-out of 750 (7500 ms) is refused and 751 is accepted. At latency 0 the minimum of 10
  // passes easily, with 100 ms against 15 ms.
  return timeout * 10.0 > (1 + latency) * kIntervalMs * 2;
}

void Connection::parameters_changed(std::uint16_t interval, std::uint16_t latency, std::uint16_t timeout) {
  // Stored before the callback runs, so a callback that calls parameters() sees the new values.
  parameters_ = link_parameters(interval, latency, timeout);
  if (on_parameters_) contained("connection parameters", [&] { on_parameters_(parameters_); });
}

// ---- Host ----

std::shared_ptr<Host> Host::create(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<Transport> transport,
                                   HostOptions options) {
  // The constructor is private, so make_shared cannot reach it. Listening starts in a separate
  // step because start() needs weak_from_this(), which works only once a shared_ptr owns the host.
  std::shared_ptr<Host> host(new Host(std::move(loop), std::move(transport), std::move(options)));
  host->start();
  return host;
}

// The arguments are moved into the first members, and engine_ and acl_ are then built from those
// members. This relies on loop_, transport_ and options_ being declared first. The send lambdas
// hold the transport itself, not the host.
Host::Host(std::shared_ptr<sensor::EventLoop> loop, std::shared_ptr<Transport> transport, HostOptions options)
    : loop_(std::move(loop)),
      transport_(std::move(transport)),
      options_(std::move(options)),
      engine_(loop_->executor(), [t = transport_](Bytes p) { return t->send(PacketType::command, std::move(p)); },
              options_.timings.command_timeout),
      acl_([t = transport_](Bytes p) { t->send(PacketType::acl, std::move(p)); }) {}

Host::~Host() { transport_->close(); }

void Host::start() {
  // The transport's handlers must not keep the host alive, or its destructor, which closes the
  // transport, would not run. A packet that arrives after the host is gone is ignored.
  std::weak_ptr<Host> weak = weak_from_this();
  transport_->start({[weak](PacketType type, std::span<const std::uint8_t> packet) {
                       if (auto h = weak.lock()) h->on_packet(type, packet);
                     },
                     [weak](const std::string& why) {
                       if (auto h = weak.lock()) h->tear_down("HCI transport lost: " + why);
                     }});
}

void Host::close() {
  // The first call wins and later ones return at once. The teardown touches loop-only state, so it
  // is posted there, and the captured shared_ptr keeps the host alive until it has run.
  if (closed_.exchange(true)) return;
  transport_->close();
  loop_->post([self = shared_from_this()] { self->tear_down("host closed"); });
}

// Fails the waiting commands and the pending connect attempt with the same text, then ends the
// links. Reached both from close() and from a transport failure.
void Host::tear_down(const std::string& why) {
  log(Journal::INFO, HCI_TAG, why);
  engine_.fail_all(why);
  if (connecting_) connecting_->fail(std::make_exception_ptr(HciError(why)));
  // Iterates over a copy because lost() calls forget_link, which erases from connections_. The
  // copy also keeps the connections alive during the loop.
  auto links = connections_;
  for (auto& [handle, c] : links) c->lost(kReasonUnspecified);
}

// Controllers reuse handles, so leftover fragments or send state would otherwise be charged to the
// next link with the same number.
void Host::forget_link(std::uint16_t handle) {
  connections_.erase(handle);
  acl_.forget(handle);
  reassembler_.forget(handle);
}

void Host::send_l2cap(std::uint16_t handle, std::uint16_t channel, std::span<const std::uint8_t> payload) {
  // A write that comes after the link ended fails here instead of going out under a handle that
  // may soon name another peer.
  if (!connections_.contains(handle)) throw HciError(fmt::format("no link with handle 0x{:04X}", handle));
  acl_.send(handle, l2cap_frame(channel, payload));
}

// ---- incoming ----

void Host::on_packet(PacketType type, std::span<const std::uint8_t> packet) {
  // This is the boundary for bad input: the parsers throw, and the packet is counted and skipped
  // while the host carries on with the next one.
  try {
    if (type == PacketType::event) return on_event(packet);
    if (type == PacketType::acl) return on_acl(packet);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (Journal::is_debug_enabled())
      log(Journal::DEBUG, HCI_TAG, fmt::format("dropped a malformed packet from the controller: {}", e.what()));
  }
}

void Host::on_event(std::span<const std::uint8_t> packet) {
  const Event e = split_event(packet);
  switch (e.code) {
    case ev::COMMAND_COMPLETE: return engine_.on_command_complete(parse_command_complete(e.params));
    case ev::COMMAND_STATUS: return engine_.on_command_status(parse_command_status(e.params));
    case ev::DISCONNECTION_COMPLETE: return on_disconnection_complete(parse_disconnection_complete(e.params));
    case ev::NUMBER_OF_COMPLETED_PACKETS:
      // One event may report several links. In HCI flow control these counts tell the host how
      // many of its packets have left the controller's buffers, so that more may be sent.
      for (const auto& c : parse_number_of_completed_packets(e.params)) acl_.completed(c.handle, c.count);
      return;
    case ev::LE_META: return on_le_meta(e.params);
    default: return;  // events this host does not use
  }
}

void Host::on_le_meta(std::span<const std::uint8_t> params) {
  ByteReader r(params);
  const std::uint8_t subevent = r.u8();
  const auto body = r.rest();
  switch (subevent) {
    case ev::LE_CONNECTION_COMPLETE: return on_connection_complete(parse_le_connection_complete(body));
    case ev::LE_ENHANCED_CONNECTION_COMPLETE: return on_connection_complete(parse_le_enhanced_connection_complete(body));
    case ev::LE_ADVERTISING_REPORT: return on_advertising_reports(parse_le_advertising_report(body));
    case ev::LE_CONNECTION_UPDATE_COMPLETE: {
      const auto u = parse_le_connection_update_complete(body);
      auto it = connections_.find(u.handle);
      // A failed update leaves the old parameters in force, and one for a link that has just ended
      // is ignored.
      if (u.status == 0 && it != connections_.end()) it->second->parameters_changed(u.interval, u.latency, u.supervision_timeout);
      return;
    }
    default: return;
  }
}

void Host::on_connection_complete(const ConnectionComplete& c) {
  // A completion counts only while an attempt is open and still without a result. An attempt being
  // cancelled stays open for this purpose, so its late completion is accepted too.
  if (!connecting_ || connecting_->done()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    log(Journal::WARNING, HCI_TAG, fmt::format("connection complete for {} that nobody asked for", c.peer.text()));
    return;
  }
  // Registered at once: the peripheral may send as soon as the link is up.
  if (c.status == 0 && !connections_.contains(c.handle))
    connections_[c.handle] = std::make_shared<Connection>(shared_from_this(), c, options_.timings.att_timeout);
  // Failed completions are passed on as well: connect() turns the status into an exception, and
  // abandon_connect learns that the attempt is over.
  connecting_->set(c);
}

void Host::on_disconnection_complete(const DisconnectionComplete& d) {
  auto it = connections_.find(d.handle);
  if (d.status != 0 || it == connections_.end()) return;
  // This copy keeps the connection alive while lost() erases the map entry that the iterator
  // points to.
  auto c = it->second;
  log(Journal::INFO, HCI_TAG, fmt::format("link to {} down: 0x{:02X} ({})", c->peer().text(), d.reason, error_name(d.reason)));
  c->lost(d.reason);
}

void Host::on_advertising_reports(std::vector<AdvertisingReport> reports) {
  if (!scan_) return;
  for (auto& report : reports) {
    const std::string key = report.address.text();
    auto it = scan_->index.find(key);
    if (it == scan_->index.end()) {
      // Once the list is full, new addresses are skipped, but the loop goes on because later
      // reports may update devices already listed.
      if (scan_->devices.size() >= kMaxScanDevices) continue;
      // The size before the push is the new element's position, 0 for the first device. Positions
      // stay valid when the vector reallocates, which pointers would not.
      it = scan_->index.emplace(key, scan_->devices.size()).first;
      scan_->devices.push_back({report.address, report.rssi, false, {}});
    }
    Advertisement& a = scan_->devices[it->second];
    a.rssi = report.rssi;
    // The flag is set but not cleared: a scan response from the same device has another event type
    // and must not undo what its advertisement said.
    if (report.event_type == adv::ADV_IND || report.event_type == adv::ADV_DIRECT_IND) a.connectable = true;
    a.data.merge(report.data);
  }
}

void Host::on_acl(std::span<const std::uint8_t> packet) {
  const AclHeader acl = parse_acl(packet);
  auto it = connections_.find(acl.handle);
  if (it == connections_.end()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto frame = reassembler_.feed(acl);
  // An L2CAP frame may span several ACL packets; until it is complete there is nothing to
  // dispatch.
  if (!frame) return;
  // The handlers may end the link and erase its map entry, so the connection is held here for the
  // duration of the call.
  auto c = it->second;
  switch (frame->cid) {
    case cid::ATT: return c->gatt().on_pdu(frame->payload);
    case cid::LE_SIGNALING: return on_signaling(*c, frame->payload);
    case cid::SMP: return on_smp(*c, frame->payload);
    default: dropped_.fetch_add(1, std::memory_order_relaxed); return;
  }
}

void Host::on_signaling(Connection& c, std::span<const std::uint8_t> payload) {
  const SignalingCommand s = parse_signaling(payload);
  switch (s.code) {
    case sig::CONNECTION_PARAMETER_UPDATE_REQUEST: {
      const auto p = parse_connection_parameter_update_request(s.data);
      // The central decides on connection parameters, so a request received while this side is the
      // peripheral is refused.
      if (c.role() != Role::central) {
        send_l2cap(c.handle(), cid::LE_SIGNALING, connection_parameter_update_response(s.identifier, sig::PARAMETERS_REJECTED));
        return;
      }
      if (!update_request_valid(p.latency, p.timeout)) {
        log(Journal::WARNING, HCI_TAG,
            fmt::format("rejected connection parameters from {}: latency {}, supervision timeout {}", c.peer().text(), p.latency,
                        p.timeout));
        send_l2cap(c.handle(), cid::LE_SIGNALING, connection_parameter_update_response(s.identifier, sig::PARAMETERS_REJECTED));
        return;
      }
      // Accepted at once; the update itself waits, out of the way of the link-layer procedures that
      // follow a connection, and keeps the shortest interval.
      send_l2cap(c.handle(), cid::LE_SIGNALING, connection_parameter_update_response(s.identifier, sig::PARAMETERS_ACCEPTED));
      c.defer_update(p.latency, p.timeout, options_.timings.parameter_update_delay);
      return;
    }
    case sig::COMMAND_REJECT:
    case sig::CONNECTION_PARAMETER_UPDATE_RESPONSE:
    case 0x07: case 0x15: case 0x16: case 0x18: case 0x1A:  // responses and indications need no answer
      return;
    default:
      // The reply carries the request's identifier, by which the peer matches it to the command it
      // sent.
      send_l2cap(c.handle(), cid::LE_SIGNALING, command_reject(s.identifier, sig::COMMAND_NOT_UNDERSTOOD));
  }
}

void Host::on_smp(Connection& c, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  // Both ways a peer can open pairing get the same refusal. Other SMP packets are ignored, as no
  // pairing is ever under way here.
  if (payload[0] == smp::PAIRING_REQUEST || payload[0] == smp::SECURITY_REQUEST)
    send_l2cap(c.handle(), cid::SMP, Bytes{smp::PAIRING_FAILED, smp::PAIRING_NOT_SUPPORTED});
}

// ---- operations ----

asio::awaitable<void> Host::reset() {
  // Copied for the same reason as in tear_down: lost() erases entries from connections_.
  auto links = connections_;
  for (auto& [handle, c] : links) c->lost(kReasonLocalHost);
  co_await command(op::RESET);
  const Bytes commands = co_await command(op::READ_LOCAL_SUPPORTED_COMMANDS);
  // The first octet of the answer is the status and the rest is the bit table, hence the 1 here
  // and the skipped octet in the copy below.
  if (commands.size() != 1 + supported_.size()) throw HciError("Read Local Supported Commands answered with a wrong length");
  std::copy(commands.begin() + 1, commands.end(), supported_.begin());
  if (options_.vendor_id == kVendorRejectingExtendedConnect)
    supported_[kLeExtendedCreateConnectionBit.octet] &= static_cast<std::uint8_t>(~kLeExtendedCreateConnectionBit.mask);
  const Bytes addr = co_await command(op::READ_BD_ADDR);
  // One status octet and six address octets.
  if (addr.size() != 7) throw HciError("Read BD_ADDR answered with a wrong length");
  local_address_ = Address::from_wire(std::span(addr).subspan(1).first<6>(), 0);
  co_await read_buffer_sizes();
  // The masks come after RESET, which returns them to their defaults. Without the LE meta event
  // enabled, neither advertising reports nor connection completions would arrive.
  co_await command(op::SET_EVENT_MASK, event_mask_params(kEventMask));
  co_await command(op::LE_SET_EVENT_MASK, event_mask_params(kLeEventMask));
}

asio::awaitable<void> Host::read_buffer_sizes() {
  const Bytes le = co_await command(op::LE_READ_BUFFER_SIZE);
  if (le.size() != 4) throw HciError("LE Read Buffer Size answered with a wrong length");
  // The answer holds a status, a little-endian packet length and a one-octet count. For example,
  // 00 FB 00 08 gives a length of 251 and 8 buffers.
  std::size_t length = static_cast<std::size_t>(le[1] | le[2] << 8);
  std::size_t count = le[3];
  if (length == 0 || count == 0) {  // LE shares the controller's ACL buffers
    const Bytes shared = co_await command(op::READ_BUFFER_SIZE);
    if (shared.size() != 8) throw HciError("Read Buffer Size answered with a wrong length");
    // Octet 3 is the synchronous packet length and is skipped. The ACL count follows in octets 4
    // and 5, and is two octets wide here, unlike in the LE answer.
    length = static_cast<std::size_t>(shared[1] | shared[2] << 8);
    count = static_cast<std::size_t>(shared[4] | shared[5] << 8);
  }
  if (length == 0 || count == 0) throw HciError("controller reports no ACL buffers");
  acl_.configure(length, count);
}

asio::awaitable<void> Host::set_scan(bool enable) {
  co_await command(op::LE_SET_SCAN_ENABLE, le_scan_enable_params(enable, false));
}

asio::awaitable<std::vector<Advertisement>> Host::scan(std::chrono::milliseconds duration, bool active) {
  if (scan_) throw HciError("a scan is already running");
  // Created before scanning is switched on, because on_advertising_reports discards reports while
  // there is no scan state. It also marks the scan as running for other callers.
  scan_.emplace();
  std::exception_ptr error;
  try {
    co_await command(op::LE_SET_SCAN_PARAMETERS, le_scan_parameters_params(active, 0x0010, 0x0010));
    co_await set_scan(true);
    co_await sensor::sleep_for(duration);
    co_await set_scan(false);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block. The scan state is
    // cleared below on success and failure alike.
    error = std::current_exception();
  }
  auto result = std::move(scan_->devices);
  scan_.reset();
  if (error) {
    // Cancelled or failed half-way: switch scanning off on the side.
    auto stop = [](std::weak_ptr<Host> weak) -> asio::awaitable<void> {
      if (auto h = weak.lock()) try {
          co_await h->set_scan(false);
        } catch (const std::exception&) {
        }
    };
    // Spawned separately because this coroutine may itself be cancelled, in which case a further
    // await in it would throw before the command went out.
    asio::co_spawn(loop_->executor(), stop(weak_from_this()), asio::detached);
    std::rethrow_exception(error);
  }
  co_return result;
}

// Returns when the controller has accepted the command, not when the link is up; that is reported
// later by a connection complete event.
asio::awaitable<void> Host::create_connection(const ConnectionRequest& request) {
  if (supports(supported_, kLeExtendedCreateConnectionBit)) {
    try {
      co_await command(op::LE_EXTENDED_CREATE_CONNECTION, le_extended_create_connection_params(request));
      co_return;
    } catch (const CommandFailed& e) {
      if (e.status != 0x01) throw;
      // Reported and then refused: use the legacy command from now on.
      log(Journal::WARNING, HCI_TAG, "controller refused LE Extended Create Connection; using the legacy command");
      // Lasts until the next reset(), which reads the supported commands afresh. Execution then
      // falls through to the legacy command, so the caller does not notice the refusal.
      supported_[kLeExtendedCreateConnectionBit.octet] &= static_cast<std::uint8_t>(~kLeExtendedCreateConnectionBit.mask);
    }
  }
  co_await command(op::LE_CREATE_CONNECTION, le_create_connection_params(request));
}

asio::awaitable<std::shared_ptr<Connection>> Host::connect(Address peer, std::chrono::milliseconds timeout) {
  // The controller creates one connection at a time: one given up just now is waited for while it is
  // cancelled there (a bounded wait), not taken for another caller's.
  if (const auto cancelling = cancelling_) {
    asio::error_code ec;
    // The timer is set to the end of time and wakes through cancel(), which arrives as an error
    // code; redirecting it keeps it from being thrown. Several callers may wake together: the
    // first takes connecting_ and the others fail the check below.
    co_await cancelling->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (connecting_) throw HciError("a connection is already being created");
  auto attempt = std::make_shared<Waiter<ConnectionComplete>>(loop_->executor());
  // Set before the command goes out, as the completion event is accepted only for an open attempt.
  connecting_ = attempt;
  ConnectionRequest request;
  request.peer = peer;
  std::exception_ptr error;
  std::optional<ConnectionComplete> done;
  bool issued = false;
  try {
    // Once sent, the command is the controller's: a cancellation waits for its answer, so a connection
    // the controller began is cancelled there as well instead of left pending.
    co_await asio::co_spawn(loop_->executor(), create_connection(request),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // Separates a command that failed from one the controller accepted, after which a creation may
    // still be pending there.
    issued = true;
    done = co_await attempt->wait(timeout, fmt::format("connection to {} timed out", peer.text()));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // With no accepted command, or with the attempt already completed or failed by a teardown, no
    // creation is left to cancel.
    if (!issued || attempt->done()) {
      if (connecting_ == attempt) connecting_.reset();
      std::rethrow_exception(error);
    }
    // Marked before the cancel goes out, so a connect that comes meanwhile waits for it.
    cancelling_ = std::make_shared<asio::steady_timer>(loop_->executor(), asio::steady_timer::time_point::max());
    auto abandon = abandon_connect(attempt, cancelling_);
    // A cancelled coroutine cannot await further, so the cleanup runs detached. After a time-out
    // it is awaited, and the caller gets its exception once the attempt has been dealt with.
    if (sensor::is_cancellation(error)) {
      asio::co_spawn(loop_->executor(), std::move(abandon), asio::detached);
    } else {
      co_await std::move(abandon);
    }
    std::rethrow_exception(error);
  }
  // Cleared before the status check, so a failed attempt does not block the next one.
  connecting_.reset();
  if (done->status != 0) throw CommandFailed(op::LE_CREATE_CONNECTION, done->status);
  auto it = connections_.find(done->handle);
  // The link may have dropped between the completion event and this coroutine resuming, in which
  // case lost() has already removed it.
  if (it == connections_.end()) throw HciError(fmt::format("link to {} lost as it came up", peer.text()));
  auto c = it->second;
  log(Journal::INFO, HCI_TAG, fmt::format("link to {} up: handle 0x{:04X}, {} ms", peer.text(), c->handle(), c->parameters().interval_ms));
  co_return c;
}

// Asks the controller to stop creating the connection and waits for the completion event that ends
// the attempt. That event can still report success if the link came up first, so connecting_ stays
// set until the wait is over.
asio::awaitable<void> Host::abandon_connect(std::shared_ptr<Waiter<ConnectionComplete>> attempt,
                                           std::shared_ptr<asio::steady_timer> cancelling) {
  std::optional<ConnectionComplete> late;
  try {
    co_await command(op::LE_CREATE_CONNECTION_CANCEL);
    late = co_await attempt->wait(options_.timings.connect_cancel_timeout, "connection cancel not confirmed");
  } catch (const std::exception& e) {
    log(Journal::WARNING, HCI_TAG, fmt::format("cancelling a connection attempt: {}", e.what()));
  }
  // The comparisons make sure that just this attempt's own entries are cleared.
  if (connecting_ == attempt) connecting_.reset();
  if (cancelling_ == cancelling) cancelling_.reset();
  // Wakes the waiting connect() calls after both members are cleared, so they find the host free.
  // They need not wait for the disconnect below.
  cancelling->cancel();
  auto it = late && late->status == 0 ? connections_.find(late->handle) : connections_.end();
  if (it != connections_.end()) {
    // The link came up as the attempt was given up: end it.
    auto link = it->second;
    try {
      co_await link->disconnect(kReasonLocalHost);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace hci
