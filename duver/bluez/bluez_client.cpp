#include "duver/bluez/bluez_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>

#include "sensor/toolbox/run_on.hpp"

namespace duver::bluez {

namespace {

constexpr int kDefaultMtu = 23;
constexpr std::size_t kMaxValue = 512;  // the longest attribute value ATT carries
constexpr auto kCleanupBound = std::chrono::seconds(2);  // a going client's wait for its clean-up on the bus loop

bool already_gone(const sdbus::Error& e) {
  return e.getName() == "org.bluez.Error.NotConnected" || e.getName() == "org.freedesktop.DBus.Error.UnknownObject" ||
         e.getName() == "org.freedesktop.DBus.Error.UnknownMethod";
}

void require_linked(const LinkCore& core) {
  if (!core.linked) throw BleError("not connected");
}

const Characteristic& find_char(const LinkCore& core, const std::string& uuid) {
  const auto it = core.chars.find(lower(uuid));
  if (it == core.chars.end()) throw BleError(fmt::format("characteristic {} not found on {}", uuid, core.device.address));
  return it->second;
}

// Waits until the device's services are resolved; the link must stay up meanwhile.
asio::awaitable<void> await_services(LinkCore& core, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!core.services_resolved) {
    if (!core.device_connected) throw BleError(fmt::format("{} disconnected before its services were resolved", core.device.address));
    if (std::chrono::steady_clock::now() >= deadline)
      throw BleError(fmt::format("services of {} not resolved within {} ms", core.device.address, limit.count()));
    core.state_wake->expires_at(deadline);
    std::error_code ec;
    co_await core.state_wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
}

void load_characteristics(LinkCore& core, const ManagedObjects& objects) {
  core.chars.clear();
  core.uuid_of.clear();
  int mtu = kDefaultMtu;
  for (auto& c : characteristics_of(objects, core.path)) {
    if (c.mtu) mtu = std::max(mtu, *c.mtu);
    core.uuid_of[c.path] = c.uuid;
    core.chars.emplace(c.uuid, std::move(c));  // the first of a repeated UUID serves
  }
  core.mtu.store(mtu, std::memory_order_release);
}

asio::awaitable<void> connect_on_bus(std::shared_ptr<LinkCore> core) {
  if (core->linked) co_return;
  Session& s = *core->session;
  const std::string& name = core->device.name.empty() ? core->device.address : core->device.name;
  try {
    core->path = co_await s.device_path(core->device.address);
  } catch (const sdbus::Error& e) {
    throw BleError(fmt::format("Device with address {} not looked up: {}", core->device.address, describe(e)));
  }
  s.route(core);
  core->state_wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  core->device_connected = false;
  core->services_resolved = false;
  try {
    co_await s.call(core->path, kDeviceIface, "Connect");
  } catch (const sdbus::Error& e) {
    throw BleError(fmt::format("Connect {} failed: {}", name, describe(e)));
  }
  try {
    auto reply = co_await s.call(core->path, kPropertiesIface, "GetAll", std::string(kDeviceIface));
    Properties props;
    reply >> props;
    DeviceState now;
    apply_device_properties(now, props);
    core->device_connected = now.connected;
    core->services_resolved = now.services_resolved;
    co_await await_services(*core, s.timings().services_resolved);
    load_characteristics(*core, co_await s.managed_objects());
  } catch (...) {
    // Connected at BlueZ but unusable here: take the link down again, also when cancelled.
    s.call_and_forget(core->path, kDeviceIface, "Disconnect");
    try {
      throw;
    } catch (const sdbus::Error& e) {
      throw BleError(fmt::format("Connect {} failed: {}", name, describe(e)));
    }
  }
  core->linked = true;
  core->connected.store(true, std::memory_order_release);
}

// Hands each value already readable on an acquired characteristic's socket, one datagram per value, to
// the delivery loop in order, without waiting. False once BlueZ has hung up or the socket failed.
bool deliver_readable(asio::posix::stream_descriptor& socket, const std::shared_ptr<LinkCore>& core, const std::string& uuid) {
  std::array<std::uint8_t, kMaxValue> buffer;
  for (;;) {
    const auto n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      Session::deliver_value(core, uuid, Bytes(buffer.begin(), buffer.begin() + n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
}

// Notifications from the socket of an acquired characteristic until BlueZ hangs up (the link went) or
// the client closes its end. Only readiness is awaited and every read is synchronous here, so a value
// is either handed on or still in the socket, where a stop finds it.
asio::awaitable<void> read_acquired(std::shared_ptr<asio::posix::stream_descriptor> socket, std::weak_ptr<LinkCore> weak,
                                    std::string uuid) {
  for (;;) {
    if (!socket->is_open()) co_return;  // closed: the client may be going, and must not end up released here
    {
      auto core = weak.lock();
      if (!core || !core->linked || !deliver_readable(*socket, core, uuid)) co_return;
    }
    std::error_code ec;
    co_await socket->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> acquire_notify(std::shared_ptr<LinkCore> core, const Characteristic& c) {
  if (core->acquired.contains(c.uuid)) co_return;
  auto reply = co_await core->session->call(c.path, kCharIface, "AcquireNotify", Properties{});
  sdbus::UnixFd fd;
  std::uint16_t mtu = 0;
  reply >> fd >> mtu;
  auto socket = std::make_shared<asio::posix::stream_descriptor>(co_await asio::this_coro::executor, fd.release());
  core->acquired[c.uuid] = socket;
  if (mtu > core->mtu.load(std::memory_order_acquire)) core->mtu.store(mtu, std::memory_order_release);
  asio::co_spawn(socket->get_executor(), read_acquired(socket, core, c.uuid), asio::detached);
}

// Ends the subscription `listening` of `uuid`, unless a later one took its place.
void stop_listening(LinkCore& core, const std::string& uuid, const std::shared_ptr<const NotifyHandler>& listening) {
  std::lock_guard lock(core.mutex);
  if (const auto it = core.handlers.find(uuid); it != core.handlers.end() && it->second == listening)
    core.handlers.erase(it);
}

// Notifications through AcquireNotify where BlueZ offers it (a socket, no D-Bus message per value),
// otherwise through StartNotify and the Value's PropertiesChanged.
asio::awaitable<void> start_notify_on_bus(std::shared_ptr<LinkCore> core, std::string uuid, NotifyHandler handler) {
  require_linked(*core);
  const auto& c = find_char(*core, uuid);
  if (!c.has_flag("notify") && !c.has_flag("indicate")) throw BleError("characteristic has no notifications: " + uuid);
  const std::string key = c.uuid;
  const bool acquire = c.acquirable && c.has_flag("notify");
  const auto listening = std::make_shared<const NotifyHandler>(std::move(handler));
  {
    std::lock_guard lock(core->mutex);
    core->handlers[key] = listening;  // in place before the first notification can come
  }
  try {
    if (acquire)
      co_await acquire_notify(core, c);
    else
      co_await core->session->call(c.path, kCharIface, "StartNotify");
  } catch (...) {
    stop_listening(*core, key, listening);
    try {
      throw;
    } catch (const sdbus::Error& e) {
      throw BleError(fmt::format("{} {} failed: {}", acquire ? "AcquireNotify" : "StartNotify", uuid, describe(e)));
    }
  }
}

asio::awaitable<void> stop_notify_on_bus(std::shared_ptr<LinkCore> core, std::string uuid) {
  require_linked(*core);
  const auto& c = find_char(*core, uuid);
  // Heard until BlueZ has answered: the values the sensor sent before it took the stop, handed to the
  // delivery loop, arrive first, and the handler goes after them on that loop.
  std::shared_ptr<const NotifyHandler> listening;
  {
    std::lock_guard lock(core->mutex);
    if (const auto it = core->handlers.find(c.uuid); it != core->handlers.end()) listening = it->second;
  }
  struct StopListening {
    const std::shared_ptr<LinkCore>& core;
    const std::string& uuid;
    const std::shared_ptr<const NotifyHandler>& listening;
    ~StopListening() {
      Session::deliver(core, [c = core, u = uuid, l = listening] { stop_listening(*c, u, l); });
    }
  } const stop_after{core, c.uuid, listening};
  if (const auto it = core->acquired.find(c.uuid); it != core->acquired.end()) {
    // What BlueZ has put into the socket is handed on ahead of the handler's removal. What it had not
    // put there yet when our end closes is gone with the socket: nothing here can wait for it.
    deliver_readable(*it->second, core, c.uuid);
    std::error_code ignored;
    it->second->close(ignored);  // BlueZ releases the notifications when our end closes
    core->acquired.erase(it);
    co_return;
  }
  try {
    co_await core->session->call(c.path, kCharIface, "StopNotify");
  } catch (const sdbus::Error& e) {
    throw BleError(fmt::format("StopNotify {} failed: {}", uuid, describe(e)));
  }
}

asio::awaitable<void> write_on_bus(std::shared_ptr<LinkCore> core, std::string uuid, Bytes data, bool response) {
  require_linked(*core);
  const auto& c = find_char(*core, uuid);
  if (!c.has_flag(response ? "write" : "write-without-response") && !c.has_flag("write"))
    throw BleError("characteristic not writable: " + uuid);
  const Properties options{{"type", sdbus::Variant(std::string(response ? "request" : "command"))}};
  try {
    co_await core->session->call(c.path, kCharIface, "WriteValue", data, options);
  } catch (const sdbus::Error& e) {
    throw BleError(fmt::format("WriteValue {} failed: {}", uuid, describe(e)));
  }
}

asio::awaitable<void> disconnect_on_bus(std::shared_ptr<LinkCore> core) {
  if (!core->linked && !core->device_connected) co_return;
  try {
    co_await core->session->call(core->path, kDeviceIface, "Disconnect");
  } catch (const sdbus::Error& e) {
    if (!already_gone(e)) throw BleError(fmt::format("Disconnect {} failed: {}", core->device.address, describe(e)));
  }
  core->session->lose_link(core);
}

}  // namespace

BluezClient::BluezClient(std::shared_ptr<Session> session, DeviceRecord device, DisconnectCallback on_disconnect)
    : core_(std::make_shared<LinkCore>(std::move(session), std::move(device), std::move(on_disconnect))) {
  core_->client = this;
}

BluezClient::~BluezClient() {
  core_->gate.release();
  auto& loop = core_->session->bus().loop();
  auto done = std::make_shared<std::promise<void>>();
  auto cleaned = done->get_future();
  loop.post([core = core_, done]() mutable {
    if (core->linked || core->device_connected) core->session->call_and_forget(core->path, kDeviceIface, "Disconnect");
    Session::release_acquired(*core);
    core->session->unroute(*core);
    core.reset();  // before the signal: the waiting destructor, not the bus loop, lets go of the session last
    done->set_value();
  });
  // Bounded: past it (or on the bus loop itself) the session may end on the bus loop, which is safe too.
  if (!loop.in_loop_thread()) cleaned.wait_for(kCleanupBound);
}

template <class T>
asio::awaitable<T> BluezClient::on_bus(asio::awaitable<T> op) {
  auto& loop = core_->session->bus().loop();
  try {
    co_return co_await sensor::run_on(loop, std::move(op), core_->session->timings().bus_bound);
  } catch (const sensor::LoopClosedError&) {
    throw BleError("D-Bus connection closed");
  } catch (const sensor::TimeoutError&) {
    throw BleError("no answer on the D-Bus connection");
  }
}

asio::awaitable<void> BluezClient::connect() {
  {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(core_->mutex);
    core_->delivery = ex;
  }
  co_await on_bus(connect_on_bus(core_));
}

asio::awaitable<void> BluezClient::start_notify(std::string char_uuid, NotifyHandler handler) {
  co_await on_bus(start_notify_on_bus(core_, std::move(char_uuid), std::move(handler)));
}

asio::awaitable<void> BluezClient::stop_notify(std::string char_uuid) {
  co_await on_bus(stop_notify_on_bus(core_, std::move(char_uuid)));
}

asio::awaitable<void> BluezClient::write_gatt_char(std::string char_uuid, Bytes data, bool response) {
  co_await on_bus(write_on_bus(core_, std::move(char_uuid), std::move(data), response));
}

asio::awaitable<void> BluezClient::disconnect() { co_await on_bus(disconnect_on_bus(core_)); }

}  // namespace duver::bluez
