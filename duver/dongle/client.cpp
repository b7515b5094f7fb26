/*
 * Runs a BLE client's operations on the loop of its dongle and carries link events back to the
 * loop that called connect. The public operations wrap a coroutine in on_dongle, which runs it
 * there and turns loop, time-out and HCI errors into BleError. Their shared state sits in a Core
 * held by shared_ptr, so a running operation or a posted callback can outlive the client object.
 * Handlers set on the link hold the Core weakly and reach user code through the gate. connect has
 * to come first: it records the delivery loop and fills the characteristic table that writes and
 * subscriptions look up.
 */
#include "duver/dongle/client.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include "duver/callback_gate.hpp"
#include "duver/dongle/link_log.hpp"
#include "hci/gatt_client.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace duver::dongle {

using sensor::Journal;

namespace {

constexpr int kDefaultAttMtu = 247;
// Marks a stamp that was not set yet. The lowest 64-bit value is used so that 0 remains a valid
// clock reading; stamp_of turns it into nullopt.
constexpr std::int64_t kNoStamp = std::numeric_limits<std::int64_t>::min();
using Clock = std::chrono::steady_clock;

std::optional<std::int64_t> stamp_of(const std::atomic<std::int64_t>& a) {
  const auto v = a.load(std::memory_order_acquire);
  return v == kNoStamp ? std::nullopt : std::optional(v);
}

// Rounds to the nearest millisecond instead of cutting off: 12.6 ms is logged as 13.
long long elapsed_ms(Clock::time_point since) {
  return std::llround(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "AA:BB:CC:DD:EE:FF" for a public address, with "/R" for a random one ("/P" is accepted too).
hci::Address parse_peer(const std::string& text) {
  // For "AA:BB:CC:DD:EE:FF/R" the slash is at 17, so the type is random and the first 17
  // characters are parsed. Without a slash the position is npos, and the substr below then takes
  // the whole text. The comparison is exact: a suffix other than "/R" gives a public address.
  const auto slash = text.find('/');
  const auto type = slash != std::string::npos && text.substr(slash) == "/R" ? hci::AddressType::random_device
                                                                            : hci::AddressType::public_device;
  try {
    return hci::Address::parse(std::string_view(text).substr(0, slash), type);
  } catch (const hci::HciError& e) {
    // on_dongle would convert the HciError too, but with its own text; converting here keeps the
    // rejected address in the message.
    throw BleError(fmt::format("not a radio address: {}", text));
  }
}

ConnectionParameters parameters_of(const hci::LinkParameters& p) {
  return {p.interval_ms, p.peripheral_latency, p.supervision_timeout_ms};
}

}  // namespace

// State shared by the client, its running operations and the link's handlers. The const fields are
// fixed at construction, the next group is touched on the dongle's loop without a lock, the group
// after the mutex needs that mutex, and the atomics may be read from any thread. A new field has
// to join the group that fits the threads using it.
struct DuverClientBumble::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<DongleContext> ctx, std::string spec_, DeviceRecord device_, DisconnectCallback cb)
      : context(std::move(ctx)),
        spec(std::move(spec_)),
        device(std::move(device_)),
        log_mac(_address_to_log_mac(device.address).value_or("")),
        on_disconnect(std::move(cb)) {}

  const std::shared_ptr<DongleContext> context;
  const std::string spec;
  const DeviceRecord device;
  const std::string log_mac;  // empty: the lines go to the common log
  const DisconnectCallback on_disconnect;
  Client* client = nullptr;   // the callbacks' argument, alive while the gate is open
  CallbackGate gate;

  // The dongle's loop only.
  std::shared_ptr<DongleTransport> dongle;
  // Kept after a loss until the next connect replaces it, so users check connected() as well as
  // null.
  std::shared_ptr<hci::Connection> connection;
  std::map<std::string, hci::Characteristic> chars;  // by lower-case UUID
  std::optional<std::int64_t> link_handle;
  std::optional<Clock::time_point> link_up;

  // Guards the fields from here to on_params, which callers' threads and the dongle's loop both
  // use. It is not recursive, so no user callback may run while it is held.
  mutable std::mutex mutex;
  const sensor::EventLoop* delivery_loop = nullptr;  // the loop that connected the client
  std::optional<sensor::ResumePoint> delivery;
  std::optional<int> mtu_wish;
  std::optional<std::pair<std::shared_ptr<SyncWriteGate>, std::optional<GateExpectation>>> armed;
  std::optional<ConnectionParameters> params;
  std::function<void(const ConnectionParameters&)> on_params;

  // True from the end of service discovery until the link's loss is reported. disconnect does not
  // clear it itself; on_link_lost does.
  std::atomic<bool> connected{false};
  std::atomic<int> mtu{23};
  std::atomic<std::int64_t> write_perf_ns{kNoStamp};
  std::atomic<std::int64_t> write_wall_ms{kNoStamp};
  std::atomic<std::int64_t> notify_perf_ns{kNoStamp};

  std::string link() const { return fmt::format("{} via {}", device.address, spec); }
  void info(std::string_view text) const { Journal::i(TAG, text, log_mac); }
  void warn(std::string_view text) const { Journal::w(TAG, text, log_mac); }
  template <class F>
  void debug(F&& make) const {
    Journal::d(TAG, std::forward<F>(make), log_mac);
  }

  // Called just before the operation is handed to the link, so the stamps tell when the send was
  // issued, not when the peer answered.
  void stamp_send() {
    write_perf_ns.store(sensor::perf_now_ns(), std::memory_order_release);
    write_wall_ms.store(sensor::wall_now_ms(), std::memory_order_release);
  }

  // Runs fn where the client was connected: at once when that is the dongle's loop, else posted.
  template <class F>
  void deliver(F fn) {
    // The target is copied under the lock and used after it is freed, because fn may call back
    // into the client, for example connection_parameters, which takes the same mutex.
    const sensor::EventLoop* target = nullptr;
    std::optional<sensor::ResumePoint> where;
    {
      std::lock_guard lock(mutex);
      target = delivery_loop;
      where = delivery;
    }
    if (target != nullptr && target == sensor::EventLoop::current()) {
      gate.run(fn);
      return;
    }
    // The closure owns the Core, so the gate still exists when it runs, even if the client has
    // gone by then. The gate is tested at that moment, not when posting. Before the first connect
    // there is no delivery point and fn is dropped.
    if (where) where->post([self = shared_from_this(), fn = std::move(fn)]() mutable { self->gate.run(fn); });
  }

  // Matches without regard to case. The reference points into chars and dies when the next service
  // discovery clears the map.
  const hci::Characteristic& characteristic(const std::string& uuid) const {
    const auto it = chars.find(lower(uuid));
    if (it == chars.end()) throw BleError(fmt::format("characteristic {} not found on {}", uuid, device.address));
    return it->second;
  }
  // Operations call this after the gate wait, since the link can drop while they are held there.
  hci::Connection& live_link() const {
    if (!connection || !connection->connected()) throw BleError("not connected");
    return *connection;
  }
};

namespace {

using Core = DuverClientBumble::Core;
using GatePass = DuverClientBumble::GatePass;

// The gate wait, the send stamp and then the send, back to back on the dongle's loop.
asio::awaitable<void> pass_gate(Core& core, const GatePass& pass) {
  // The stamp has to follow the wait: taken earlier, it would tell when the operation arrived at
  // the gate rather than when it was let through.
  if (pass.gate) co_await pass.gate->arrive_and_wait();
  if (pass.stamp) core.stamp_send();
}

// Logs the loss, then decides whether the user hears of it. A link that drops during service
// discovery finds connected still false, so the failure surfaces through connect and the
// disconnect callback stays silent.
void on_link_lost(const std::shared_ptr<Core>& core, const hci::Connection* link, std::uint8_t reason) {
  std::string lived;
  if (core->link_up) lived = ", link lived " + sensor::fmt_1f(std::chrono::duration<double>(Clock::now() - *core->link_up).count()) + "s";
  core->warn(fmt::format("HCI link down: {}, handle={}, reason={}{}", core->link(), _format_conn_handle(core->link_handle),
                         reason_text(reason), lived));
  // The raw pointer serves as an identity and is not dereferenced. A late report from a replaced
  // link must not mark the current one as lost.
  if (core->connection.get() != link) return;  // an earlier link of this client
  // exchange clears the flag and tests it in one step, so a second report for the same link finds
  // false and the callback runs once.
  if (!core->connected.exchange(false, std::memory_order_acq_rel)) return;  // never got through connect
  core->deliver([weak = std::weak_ptr(core)] {
    auto c = weak.lock();
    if (c && c->on_disconnect) c->on_disconnect(*c->client);
  });
}

void on_link_up(const std::shared_ptr<Core>& core, const std::shared_ptr<hci::Connection>& link) {
  core->connection = link;
  core->link_handle = link->handle();
  core->link_up = Clock::now();
  core->info(fmt::format("HCI link up: {}, handle={}", core->link(), _format_conn_handle(core->link_handle)));
  {
    std::lock_guard lock(core->mutex);
    core->params = parameters_of(link->parameters());
  }
  // The Core owns the connection and the connection holds these handlers, so a strong reference
  // here would form a cycle that keeps both alive. The same goes for capturing the link itself,
  // hence the raw pointer.
  std::weak_ptr<Core> weak = core;
  link->on_disconnection([weak, raw = link.get()](std::uint8_t reason) {
    if (auto c = weak.lock()) on_link_lost(c, raw, reason);
  });
  link->on_parameters([weak](const hci::LinkParameters& p) {
    auto c = weak.lock();
    if (!c) return;
    std::function<void(const ConnectionParameters&)> cb;
    {
      std::lock_guard lock(c->mutex);
      c->params = parameters_of(p);
      cb = c->on_params;
    }
    // Runs after the lock is freed, since deliver takes the same mutex and the callback may as
    // well.
    if (cb) c->deliver([cb, params = parameters_of(p)] { cb(params); });
  });
}

// Service discovery after the pause some sensor firmware needs to register its services.
asio::awaitable<void> discover_services(std::shared_ptr<Core> core, hci::Connection& link) {
  co_await sensor::sleep_for(core->context->timings.host.discovery_pause);
  core->debug([&] { return fmt::format("GATT service discovery start: {}", core->link()); });
  const auto t0 = Clock::now();
  const auto services = co_await link.gatt().discover();
  core->info(fmt::format("GATT service discovery done: {}, services={}, {}ms", core->link(), services.size(), elapsed_ms(t0)));
  // Reached only when discovery succeeded. Entries of an earlier link are dropped so that their
  // handles are not used on this one.
  core->chars.clear();
  for (const auto& s : services)
    for (const auto& c : s.characteristics) core->chars.emplace(c.uuid.text(), c);  // the first of a repeated UUID serves
}

// Opens (or reuses) the dongle, creates the link and discovers its services. A link that came up
// but cannot be used is taken down again, also when the connect is cancelled.
asio::awaitable<void> open_link(std::shared_ptr<Core> core, std::shared_ptr<sensor::EventLoop> loop) {
  auto& ctx = *core->context;
  core->dongle = ctx.transports.open(core->spec, loop);
  co_await core->dongle->power_on();
  const hci::Address peer = parse_peer(core->device.address);
  auto link = co_await core->dongle->host().connect(peer, ctx.timings.connect);
  // Set up before discovery, so that a loss during the discovery pause is already logged with its
  // handle and lifetime.
  on_link_up(core, link);
  std::exception_ptr failure;
  try {
    co_await discover_services(core, *link);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The link is passed as a parameter, which is copied into the coroutine's frame. A capture would
  // live in the lambda object, which is gone once open_link ends, while the spawned task may still
  // be running.
  auto drop = [](std::shared_ptr<hci::Connection> l) -> asio::awaitable<void> {
    try {
      co_await l->disconnect();
    } catch (const std::exception&) {
      // Given up locally by the host already.
    }
  };
  // Spawned as a task of its own, so the take-down does not depend on a connect that may have been
  // cancelled, and the caller gets the failure without waiting for the link to close.
  loop->spawn(drop(link));
  std::rethrow_exception(failure);
}

// Raises the ATT MTU to the protocol's target; a failed exchange leaves the link as it is.
asio::awaitable<void> raise_mtu(std::shared_ptr<Core> core) {
  // Asks for the wish, or 247 without one, and only ever upwards: a link at 23 requests 247, while
  // a link at 247 with a wish of 100 is left alone.
  int target = kDefaultAttMtu;
  {
    std::lock_guard lock(core->mutex);
    target = core->mtu_wish.value_or(kDefaultAttMtu);
  }
  // The local copy keeps this connection alive across the exchange, whatever happens to
  // core->connection meanwhile.
  auto link = core->connection;
  if (!link) co_return;
  std::exception_ptr failure;
  try {
    if (link->att_mtu() < target) {
      core->debug([&] { return fmt::format("ATT MTU exchange start: {}, current={}, target={}", core->link(), link->att_mtu(), target); });
      const auto t1 = Clock::now();
      co_await link->request_mtu(target);
      core->info(fmt::format("ATT MTU exchanged: {}, mtu={}, {}ms", core->link(), link->att_mtu(), elapsed_ms(t1)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Stored after success and failure alike, so mtu_size reports what the link really has, not what
  // was asked for.
  core->mtu.store(link->att_mtu(), std::memory_order_release);
  if (!failure) co_return;
  // A cancellation must reach the caller; swallowed here, it would make a cancelled connect look
  // complete. Other failures end as a warning.
  if (sensor::is_cancellation(failure)) std::rethrow_exception(failure);
  core->warn(fmt::format("bumble MTU exchange failed: {}: {}", core->link(), error_text(failure)));
}

asio::awaitable<void> connect_on_dongle(std::shared_ptr<Core> core, std::shared_ptr<sensor::EventLoop> loop) {
  // A connect on a client that is already connected keeps the link. connect() has by then recorded
  // the calling loop, so later callbacks go there.
  if (core->connected.load(std::memory_order_acquire)) co_return;
  const auto t0 = Clock::now();
  core->info(fmt::format("bumble connect start: {}", core->link()));
  std::exception_ptr failure;
  try {
    co_await open_link(core, loop);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled connect is the caller's own choice and is passed on without a warning.
    if (!sensor::is_cancellation(failure))
      core->warn(fmt::format("bumble connect failed: {}, {}: {}, {}ms", core->link(), error_type_name(failure),
                             error_text(failure), elapsed_ms(t0)));
    std::rethrow_exception(failure);
  }
  const auto& link = *core->connection;
  const auto& p = link.parameters();
  core->info(fmt::format("bumble connect done: {}, handle={}, att_mtu={}, peer_name={}, conn_params={}ms/latency {}/timeout {}ms, {}ms",
                         core->link(), _format_conn_handle(core->link_handle), link.att_mtu(), sensor::py_str_repr(core->device.name),
                         sensor::py_float(p.interval_ms), p.peripheral_latency, p.supervision_timeout_ms, elapsed_ms(t0)));
  // Stored before connected, so a thread that sees connected as true also sees this link's MTU and
  // not the 23 of the start or an earlier link's value.
  core->mtu.store(link.att_mtu(), std::memory_order_release);
  core->connected.store(true, std::memory_order_release);
  core->dongle->record_owner();
  co_await raise_mtu(core);
}

asio::awaitable<void> write_on_dongle(std::shared_ptr<Core> core, std::string uuid, Bytes data, bool response, GatePass pass) {
  co_await pass_gate(*core, pass);
  auto& link = core->live_link();
  const auto& c = core->characteristic(uuid);
  // A write with response needs the WRITE property, so a characteristic that offers only
  // WRITE_WITHOUT_RESPONSE is refused. A write without response is accepted with either property.
  const bool writable = (c.properties & (response ? hci::prop::WRITE : hci::prop::WRITE_WITHOUT_RESPONSE)) != 0 ||
                        (c.properties & hci::prop::WRITE) != 0;
  if (!writable) throw BleError("characteristic not writable: " + uuid);
  co_await link.gatt().write(c.value_handle, std::move(data), response && (c.properties & hci::prop::WRITE) != 0);
}

asio::awaitable<void> start_notify_on_dongle(std::shared_ptr<Core> core, std::string uuid, NotifyHandler handler, GatePass pass) {
  co_await pass_gate(*core, pass);
  auto& link = core->live_link();
  const auto& c = core->characteristic(uuid);
  const bool notify = (c.properties & hci::prop::NOTIFY) != 0;
  if (!notify && (c.properties & hci::prop::INDICATE) == 0) throw BleError("characteristic has no notifications: " + uuid);
  std::weak_ptr<Core> weak = core;
  // Shared, so that copies of on_value and the closures posted below use one handler object
  // instead of copying the function for every value.
  auto shared_handler = std::make_shared<NotifyHandler>(std::move(handler));
  auto on_value = [weak, shared_handler](std::span<const std::uint8_t> value) {
    auto self = weak.lock();
    if (!self) return;
    // Taken before any hop to another loop, so the stamp is the arrival time and does not include
    // the delivery loop's delay. It is stored right before the handler runs, which lets the
    // handler read its own value's stamp through last_notify_perf_ns.
    const std::int64_t received = sensor::perf_now_ns();
    const sensor::EventLoop* target = nullptr;
    {
      std::lock_guard lock(self->mutex);
      target = self->delivery_loop;
    }
    if (target != nullptr && target == sensor::EventLoop::current()) {
      // The common case: the protocol object runs on the dongle's loop; no copy, no hop.
      self->gate.run([&] {
        self->notify_perf_ns.store(received, std::memory_order_release);
        (*shared_handler)(value);
      });
      return;
    }
    // The span does not own its bytes and the closure may run after this call has returned, so the
    // value is copied.
    self->deliver([self, shared_handler, received, bytes = Bytes(value.begin(), value.end())] {
      self->notify_perf_ns.store(received, std::memory_order_release);
      (*shared_handler)(bytes);
    });
  };
  // The last argument is true when the characteristic has INDICATE but not NOTIFY; with both,
  // notifications are used.
  co_await link.gatt().subscribe(c, std::move(on_value), !notify);
}

asio::awaitable<void> stop_notify_on_dongle(std::shared_ptr<Core> core, std::string uuid, GatePass pass) {
  co_await pass_gate(*core, pass);
  auto& link = core->live_link();
  co_await link.gatt().unsubscribe(core->characteristic(uuid));
}

asio::awaitable<void> disconnect_on_dongle(std::shared_ptr<Core> core) {
  auto link = core->connection;
  // Makes a repeated disconnect, or one before any connect, a no-op.
  if (!link || !link->connected()) co_return;
  co_await link->disconnect();
  // The transport stays open for the dongle's next scan or connection.
}

}  // namespace

DuverClientBumble::DuverClientBumble(std::shared_ptr<DongleContext> context, std::string spec, DeviceRecord device,
                                     DisconnectCallback on_disconnect)
    : core_(std::make_shared<Core>(std::move(context), std::move(spec), std::move(device), std::move(on_disconnect))) {
  core_->client = this;
}

DuverClientBumble::~DuverClientBumble() {
  // Has to come first: it waits for a callback running on another thread and blocks later ones,
  // which would otherwise use the client pointer after the object is gone.
  core_->gate.release();
  auto loop = core_->context->loops(core_->spec);
  if (!loop) return;
  // A destructor cannot await, so the take-down is posted. The closure holds the Core and the loop
  // because the client no longer exists when it runs, and core->connection may be read only on
  // that loop.
  loop->post([core = core_, loop] {
    auto link = core->connection;
    if (link && link->connected()) loop->spawn(disconnect_on_dongle(core));
  });
}

const DeviceRecord& DuverClientBumble::device() const { return core_->device; }

// An asio::awaitable does nothing until it is awaited, so op, though created by the caller, does
// all its work on the dongle's loop. operation_bound limits the whole operation, including a wait
// at the gate. Exceptions not listed here pass through unchanged.
template <class T>
asio::awaitable<T> DuverClientBumble::on_dongle(asio::awaitable<T> op) {
  auto& ctx = *core_->context;
  try {
    auto loop = ctx.template loop_for<BleError>(core_->spec);
    co_return co_await sensor::run_on(*loop, std::move(op), ctx.timings.operation_bound);
  } catch (const sensor::LoopClosedError&) {
    throw BleError(fmt::format("event loop of dongle {} closed", core_->spec));
  } catch (const sensor::TimeoutError&) {
    throw BleError(fmt::format("dongle {} did not answer in time", core_->spec));
  } catch (const hci::HciError& e) {
    throw BleError(e.what());
  }
}

asio::awaitable<void> DuverClientBumble::connect() {
  {
    // Fetched before the lock, so that the coroutine does not suspend while holding the mutex. The
    // delivery point is recorded before the link is opened, so events during the connect already
    // find their loop.
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(core_->mutex);
    core_->delivery_loop = sensor::EventLoop::current();
    core_->delivery = sensor::ResumePoint::here(ex);
  }
  auto loop = core_->context->loop_for<BleError>(core_->spec);
  co_await on_dongle(connect_on_dongle(core_, loop));
}

bool DuverClientBumble::is_connected() const { return core_->connected.load(std::memory_order_acquire); }

int DuverClientBumble::mtu_size() const { return core_->mtu.load(std::memory_order_acquire); }

// Three outcomes. With nothing armed, the operation passes at once and is stamped. With a gate
// armed for something else, it passes unstamped and the gate stays armed: a start_notify ahead of
// an expected write leaves both for that write. On a match the gate is taken out, so one operation
// gets it, waits and is stamped.
DuverClientBumble::GatePass DuverClientBumble::take_gate(std::string_view kind, std::span<const std::uint8_t> data) {
  std::lock_guard lock(core_->mutex);
  if (!core_->armed) return {};
  if (!_sync_gate_match(core_->armed->second, kind, data)) return {nullptr, false};
  GatePass pass{std::move(core_->armed->first), true};
  // Moving the gate out leaves a pair with a null pointer behind; the reset makes the slot count
  // as unarmed again.
  core_->armed.reset();
  return pass;
}

asio::awaitable<void> DuverClientBumble::write_gatt_char(std::string char_uuid, Bytes data, bool response) {
  // Matched before data is moved into the operation, since the expectation is compared with the
  // payload.
  auto pass = take_gate("write", data);
  co_await on_dongle(write_on_dongle(core_, std::move(char_uuid), std::move(data), response, std::move(pass)));
}

asio::awaitable<void> DuverClientBumble::start_notify(std::string char_uuid, NotifyHandler handler) {
  auto pass = take_gate("start_notify", {});
  co_await on_dongle(start_notify_on_dongle(core_, std::move(char_uuid), std::move(handler), std::move(pass)));
}

asio::awaitable<void> DuverClientBumble::stop_notify(std::string char_uuid) {
  auto pass = take_gate("stop_notify", {});
  co_await on_dongle(stop_notify_on_dongle(core_, std::move(char_uuid), std::move(pass)));
}

asio::awaitable<void> DuverClientBumble::disconnect() { co_await on_dongle(disconnect_on_dongle(core_)); }

// Read when a connect reaches its MTU exchange; a wish set later waits for the next connect.
void DuverClientBumble::set_att_mtu_wish(int mtu) {
  std::lock_guard lock(core_->mutex);
  core_->mtu_wish = mtu;
}

// An operation that has already taken an earlier gate keeps waiting at that one.
void DuverClientBumble::arm_sync_write_gate(std::shared_ptr<SyncWriteGate> gate, std::optional<GateExpectation> expect) {
  std::lock_guard lock(core_->mutex);
  core_->armed.emplace(std::move(gate), std::move(expect));
}

std::optional<std::int64_t> DuverClientBumble::last_write_perf_ns() const { return stamp_of(core_->write_perf_ns); }
std::optional<std::int64_t> DuverClientBumble::last_write_wall_ms() const { return stamp_of(core_->write_wall_ms); }
std::optional<std::int64_t> DuverClientBumble::last_notify_perf_ns() const { return stamp_of(core_->notify_perf_ns); }

std::optional<ConnectionParameters> DuverClientBumble::connection_parameters() const {
  std::lock_guard lock(core_->mutex);
  // params keeps its last values after a loss, so the flag decides whether they still apply.
  // is_connected reads an atomic and does not take the mutex held here.
  if (!is_connected()) return std::nullopt;
  return core_->params;
}

// The callback hears later changes, not the current values. An update already being delivered may
// still call the one it replaces.
void DuverClientBumble::on_connection_parameters_update(std::function<void(const ConnectionParameters&)> cb) {
  std::lock_guard lock(core_->mutex);
  core_->on_params = std::move(cb);
}

}  // namespace duver::dongle
