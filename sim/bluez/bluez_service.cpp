/*
 * Plays the BlueZ daemon on a message bus, backed by simulated sensors. StartDiscovery turns
 * advertisements into device objects, Connect opens a client to the sensor and exports its service
 * and characteristics, and notifications flow back as property changes or through an acquired
 * socket. Each served method passes through answer(), which records it, may inject a failure and
 * otherwise runs a coroutine on the bus loop. Devices, characteristics and discovery state belong
 * to that loop, and the control calls that need them go through run_here(). The call record,
 * injected failures, resolve delay and acquire offer are guarded by the mutex instead.
 */
#include "sim/bluez/bluez_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "duver/bluez/object_tree.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sim/gatt.hpp"

namespace sim {

namespace {

using duver::bluez::kAdapterIface;
using duver::bluez::kCharIface;
using duver::bluez::kDeviceIface;
using duver::bluez::kServiceIface;

constexpr const char* kAdapterPath = "/org/bluez/hci0";
// How long run_here() blocks its caller for the loop.
constexpr auto kControlBound = std::chrono::seconds(10);
constexpr auto kConnectBound = std::chrono::seconds(5);  // BlueZ gives up on a peripheral that never answers

// Colons are not allowed in a D-Bus object path, so an address beginning 0A:1B gives a last
// element beginning dev_0A_1B. The result is also the key in devices_.
std::string device_path(const std::string& address) {
  std::string p = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(p.begin(), p.end(), ':', '_');
  return p;
}

sdbus::Error failed(const std::string& text) { return sdbus::Error("org.bluez.Error.Failed", text); }

}  // namespace

// Lives as long as one link's export: drop_gatt() lets go of it, and a reconnect makes a new one.
// Operations under way hold their own shared reference.
struct BluezService::Char {
  std::string uuid;
  std::vector<std::string> flags;
  bool notifying = false;
  duver::Bytes value;
  std::unique_ptr<sdbus::IObject> object;
  // Our end of the socket handed out by AcquireNotify, while a client holds it.
  std::shared_ptr<asio::posix::stream_descriptor> acquired;
  std::vector<duver::Bytes> put_in_socket;  // every value sent into an acquired socket, in order

  // Can be called again or with nothing acquired. Closing also ends the wait in watch_release(),
  // and the reset tells that coroutine the socket is no longer current.
  void release() {
    if (!acquired) return;
    std::error_code ignored;
    acquired->close(ignored);  // the client reads the end of its notifications
    acquired.reset();
  }
};

// One discovered peripheral. It stays in devices_ across disconnects, and client is kept for the
// next Connect; the service and chars exist just while a link is resolved. removed is for
// coroutines that still hold the device after it has left the map.
struct BluezService::Device {
  std::string path;
  std::string address;
  std::string name;
  std::int16_t rssi = 0;
  std::vector<std::string> uuids;
  std::map<std::string, sdbus::Variant> service_data;
  std::unique_ptr<sdbus::IObject> object;
  std::shared_ptr<duver::Client> client;  // held by each operation while it runs
  bool connected = false;
  bool resolved = false;
  bool removed = false;
  std::uint64_t epoch = 0;  // one per link; a late resolution checks it
  std::unique_ptr<sdbus::IObject> service;
  std::map<std::string, std::shared_ptr<Char>> chars;  // by object path
};

// The name and the root objects are set up on the bus loop, and the constructor waits for it, so a
// failure such as a refused name is thrown from here.
BluezService::BluezService(std::shared_ptr<SimBackend> sensors, const std::string& bus_address)
    : sensors_(std::move(sensors)), bus_("fake_bluez", bus_address) {
  run_here([this] {
    bus_.connection().requestName(duver::bluez::kService);
    root_ = sdbus::createObject(bus_.connection(), "/");
    root_->addObjectManager();
    root_->finishRegistration();
    export_adapter();
  });
}

BluezService::~BluezService() {
  bus_.stop();
  // The loop has ended: what it owned goes on this thread, devices before the connection.
  for (auto& [path, d] : devices_) d->client.reset();
  devices_.clear();
}

// Runs fn on the bus loop and blocks until it is done, passing on its exception. Call it from
// another thread: on the loop itself the wait would hold up the very task it waits for, until the
// bound expires.
void BluezService::run_here(std::function<void()> fn) {
  // Shared with the posted task, so the promise still exists if the wait below gives up before the
  // task has run.
  auto done = std::make_shared<std::promise<void>>();
  auto outcome = done->get_future();
  bus_.loop().post([this, done, fn = std::move(fn)] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
    bus_.kick();
  });
  if (outcome.wait_for(kControlBound) != std::future_status::ready) throw std::runtime_error("fake BlueZ did not answer");
  outcome.get();
}

void BluezService::set_resolve_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  resolve_delay_ = delay;
}

// Keyed by the bare method name, so a failure set for Connect hits whichever device is called
// next. With times = 2 the first two calls fail and the third runs; a negative count is not used
// up and fails each call until it is replaced; 0 turns the failure off. A second call for the same
// method overwrites the first.
void BluezService::fail_method(const std::string& method, const std::string& error_name, int times) {
  std::lock_guard lock(mutex_);
  failures_[method] = Failure{error_name, times};
}

std::vector<std::string> BluezService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Does nothing for an unknown mac. The characteristics and service are withdrawn before the device
// that contains them.
void BluezService::remove_device(const std::string& mac) {
  run_here([this, mac] {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      auto& d = *it->second;
      if (d.address != mac) continue;
      // Set first, for a connect() suspended in its co_await: it holds the device and checks this
      // flag when it resumes.
      d.removed = true;
      drop_gatt(d);
      d.object->emitInterfacesRemovedSignal();
      d.client.reset();  // the peripheral's link goes quietly, as with the object
      // Erasing invalidates the iterator and may destroy the device behind d, hence the return
      // straight after it.
      devices_.erase(it);
      return;
    }
  });
}

// Registers a method whose calls go through answer(). The name is copied into a string because the
// handler outlives this call.
void BluezService::serve(sdbus::IObject& object, const char* iface, const char* method, const char* in, const char* out,
                         Work work) {
  object.registerMethod(iface, method, in, out, [this, name = std::string(method), work](sdbus::MethodCall call) {
    answer(std::move(call), name, work);
  });
}

// Handles one incoming call: records it, then either sends the injected error or starts the work
// and returns to the loop. The reply follows when the work's coroutine ends, so several calls can
// be in progress at once.
void BluezService::answer(sdbus::MethodCall call, const std::string& method, const Work& work) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so calls() also lists the calls that were made to fail.
    // An entry reads as interface, dot, method, space, object path.
    calls_.push_back(fmt::format("{}.{} {}", call.getInterfaceName(), method, call.getPath()));
    const auto f = failures_.find(method);
    if (f != failures_.end() && f->second.times != 0) {
      if (f->second.times > 0) --f->second.times;
      call.createErrorReply(sdbus::Error(f->second.error, "injected failure of " + method)).send();
      return;
    }
  }
  // The lambda captures nothing and takes the call and the work as parameters: those move into the
  // coroutine frame, while the lambda object itself is gone once answer() returns. Holding the
  // work there also keeps a handler's captures alive while it is suspended.
  auto respond = [](sdbus::MethodCall c, Work w) -> asio::awaitable<void> {
    auto reply = c.createReply();
    // The outcome is settled before anything is sent, so the caller gets either the reply or the
    // error. D-Bus errors keep their name; other standard exceptions become
    // org.bluez.Error.Failed.
    std::optional<sdbus::Error> error;
    try {
      co_await w(c, reply);
    } catch (const sdbus::Error& e) {
      error = e;
    } catch (const std::exception& e) {
      error = failed(e.what());
    }
    if (error)
      c.createErrorReply(*error).send();
    else
      reply.send();
  };
  asio::co_spawn(bus_.loop().context(), respond(std::move(call), work), [this](std::exception_ptr) { bus_.kick(); });
}

void BluezService::export_adapter() {
  adapter_ = sdbus::createObject(bus_.connection(), kAdapterPath);
  auto& a = *adapter_;
  a.registerProperty(kAdapterIface, "Address", "s", [](sdbus::PropertyGetReply& r) { r << std::string("00:1A:7D:DA:71:01"); });
  a.registerProperty(kAdapterIface, "Powered", "b", [](sdbus::PropertyGetReply& r) { r << true; });
  a.registerProperty(kAdapterIface, "Discovering", "b", [this](sdbus::PropertyGetReply& r) { r << discovering_; });
  // Each call replaces the whole filter. Without a UUIDs entry the list ends up empty, and the
  // next discovery is not narrowed by an earlier one.
  serve(a, kAdapterIface, "SetDiscoveryFilter", "a{sv}", "", [this](sdbus::MethodCall& c, sdbus::MethodReply&) -> asio::awaitable<void> {
    std::map<std::string, sdbus::Variant> filter;
    c >> filter;
    filter_uuids_.clear();
    const auto it = filter.find("UUIDs");
    if (it != filter.end()) filter_uuids_ = it->second.get<std::vector<std::string>>();
    co_return;
  });
  serve(a, kAdapterIface, "StartDiscovery", "", "", [this](sdbus::MethodCall&, sdbus::MethodReply&) { return start_discovery(); });
  serve(a, kAdapterIface, "StopDiscovery", "", "", [this](sdbus::MethodCall&, sdbus::MethodReply&) -> asio::awaitable<void> {
    discovering_ = false;
    adapter_->emitPropertiesChangedSignal(kAdapterIface, {"Discovering"});
    co_return;
  });
  a.finishRegistration();
  a.emitInterfacesAddedSignal();
}

// Makes a single pass with no waiting time rather than scanning until StopDiscovery. As the
// method's reply is sent after this coroutine ends, new devices are announced before
// StartDiscovery returns to its caller.
asio::awaitable<void> BluezService::start_discovery() {
  discovering_ = true;
  adapter_->emitPropertiesChangedSignal(kAdapterIface, {"Discovering"});
  duver::ClientOptions options;
  options.service_uuids = filter_uuids_;
  const auto found = co_await sensors_->discover(std::chrono::milliseconds(0), options);
  // A device seen before keeps its object and the name and UUIDs of its first sighting; just its
  // signal strength is refreshed. Calling StartDiscovery again is thus how a client gets a new
  // RSSI.
  for (const auto& [address, seen] : found) {
    const auto it = devices_.find(device_path(address));
    if (it == devices_.end()) {
      add_device(address, seen);
      continue;
    }
    it->second->rssi = static_cast<std::int16_t>(seen.advertisement.rssi);
    it->second->object->emitPropertiesChangedSignal(kDeviceIface, {"RSSI"});
  }
}

// Exports a device that is not in devices_ yet. The properties and methods are registered before
// finishRegistration(), and the object is announced after it, so a client that reacts to the
// signal finds it complete.
std::shared_ptr<BluezService::Device> BluezService::add_device(const std::string& address, const duver::Discovered& found) {
  auto d = std::make_shared<Device>();
  d->path = device_path(address);
  d->address = address;
  d->name = found.advertisement.local_name;
  d->rssi = static_cast<std::int16_t>(found.advertisement.rssi);
  d->uuids = found.advertisement.service_uuids;
  for (const auto& [uuid, data] : found.advertisement.service_data) d->service_data[uuid] = sdbus::Variant(data);
  d->object = sdbus::createObject(bus_.connection(), d->path);
  auto& o = *d->object;
  // The getters may use a plain pointer because the device owns the object that holds them, so
  // they go when it goes.
  Device* raw = d.get();
  o.registerProperty(kDeviceIface, "Address", "s", [raw](sdbus::PropertyGetReply& r) { r << raw->address; });
  o.registerProperty(kDeviceIface, "Name", "s", [raw](sdbus::PropertyGetReply& r) { r << raw->name; });
  o.registerProperty(kDeviceIface, "Alias", "s", [raw](sdbus::PropertyGetReply& r) { r << raw->name; });
  o.registerProperty(kDeviceIface, "Adapter", "o", [](sdbus::PropertyGetReply& r) { r << sdbus::ObjectPath(kAdapterPath); });
  o.registerProperty(kDeviceIface, "RSSI", "n", [raw](sdbus::PropertyGetReply& r) { r << raw->rssi; });
  o.registerProperty(kDeviceIface, "UUIDs", "as", [raw](sdbus::PropertyGetReply& r) { r << raw->uuids; });
  o.registerProperty(kDeviceIface, "ServiceData", "a{sv}", [raw](sdbus::PropertyGetReply& r) { r << raw->service_data; });
  o.registerProperty(kDeviceIface, "Connected", "b", [raw](sdbus::PropertyGetReply& r) { r << raw->connected; });
  o.registerProperty(kDeviceIface, "ServicesResolved", "b", [raw](sdbus::PropertyGetReply& r) { r << raw->resolved; });
  // Weak, as the device owns the object that stores this handler and a shared pointer would keep
  // both alive for good. After a removal lock() gives null, which connect() answers with
  // UnknownObject.
  serve(o, kDeviceIface, "Connect", "", "", [this, weak = std::weak_ptr<Device>(d)](sdbus::MethodCall&, sdbus::MethodReply&) {
    return connect(weak.lock());
  });
  serve(o, kDeviceIface, "Disconnect", "", "", [this, weak = std::weak_ptr<Device>(d)](sdbus::MethodCall&, sdbus::MethodReply&) {
    return disconnect(weak.lock());
  });
  o.finishRegistration();
  o.emitInterfacesAddedSignal();
  devices_[d->path] = d;
  return d;
}

// Opens the link, marks the device connected, then resolves its services at once or after the
// configured delay. The device is held by value so that it outlives the waits. A device that is
// already connected answers with success and changes nothing.
asio::awaitable<void> BluezService::connect(std::shared_ptr<Device> d) {
  if (!d || d->removed) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "device removed");
  if (d->connected) co_return;
  // The client is made on the first Connect and reused for later links. Its loss callback holds
  // the device weakly because the device owns the client.
  if (!d->client) {
    auto on_loss = [this, weak = std::weak_ptr<Device>(d)](duver::Client&) {
      if (auto dev = weak.lock()) link_lost(*dev);
    };
    d->client = sensors_->make_client({d->address, d->name}, std::move(on_loss), {});
  }
  // A copy of its own: remove_device() may reset d->client while this coroutine waits.
  auto client = d->client;
  try {
    co_await sensor::with_timeout(client->connect(), kConnectBound);
  } catch (const sensor::TimeoutError&) {
    throw failed("le-connection-abort-by-local");
  } catch (const duver::BleError& e) {
    throw failed(e.what());
  }
  // Checked again because the device may have been removed during the wait; marking it connected
  // would then announce a change on a withdrawn object.
  if (d->removed) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "device removed");
  d->connected = true;
  // Gives this link its own number. If link 1 drops and link 2 comes up before link 1's delay is
  // over, the late task for 1 finds epoch 2 and does nothing; the task started for 2 resolves in
  // its own time.
  ++d->epoch;
  d->object->emitPropertiesChangedSignal(kDeviceIface, {"Connected"});
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = resolve_delay_;
  }
  // Without a delay the services are exported before the Connect reply goes out. With one, the
  // reply comes first and ServicesResolved changes later, so a client has to wait for it.
  if (delay.count() == 0) {
    resolve_services(*d);
    co_return;
  }
  // State goes in as parameters, not captures, because this lambda object ends with connect()
  // while its coroutine is still sleeping.
  auto late = [](std::shared_ptr<Device> dev, std::uint64_t epoch, std::chrono::milliseconds wait,
                 BluezService* self) -> asio::awaitable<void> {
    co_await sensor::sleep_for(wait);
    if (dev->connected && dev->epoch == epoch && !dev->removed) self->resolve_services(*dev);
  };
  asio::co_spawn(bus_.loop().context(), late(d, d->epoch, delay, this), [this](std::exception_ptr) { bus_.kick(); });
}

// Fails with NotConnected when no link is up, unlike connect(), which accepts being called twice.
asio::awaitable<void> BluezService::disconnect(std::shared_ptr<Device> d) {
  if (!d || d->removed) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "device removed");
  if (!d->connected) throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
  auto client = d->client;
  try {
    co_await client->disconnect();
  } catch (const duver::BleError& e) {
    throw failed(e.what());
  }
  link_lost(*d);  // a no-op when the peripheral's own report came first
}

// Builds the GATT tree for a fresh link from the chip family of the sensor at this address. If
// that sensor is unknown, it returns with the device still unresolved.
void BluezService::resolve_services(Device& d) {
  const auto all = sensors_->sensors();
  const auto s = std::find_if(all.begin(), all.end(), [&](const auto& x) { return x->profile().radio_address() == d.address; });
  if (s == all.end()) return;
  const auto family = (*s)->profile().family;
  const std::string service_path = d.path + "/service000a";
  d.service = sdbus::createObject(bus_.connection(), service_path);
  const std::string service_uuid(family == ChipFamily::QRV ? kQrvService : kRfstarService);
  d.service->registerProperty(kServiceIface, "UUID", "s", [service_uuid](sdbus::PropertyGetReply& r) { r << service_uuid; });
  d.service->registerProperty(kServiceIface, "Primary", "b", [](sdbus::PropertyGetReply& r) { r << true; });
  d.service->registerProperty(kServiceIface, "Device", "o", [p = d.path](sdbus::PropertyGetReply& r) { r << sdbus::ObjectPath(p); });
  d.service->finishRegistration();
  d.service->emitInterfacesAddedSignal();
  std::vector<std::string> cmd_flags{"write", "write-without-response"};
  // Some families answer on the characteristic that takes the commands; it then needs notify as
  // well, or a client could not subscribe to the responses.
  if (response_char(family) == cmd_char(family)) cmd_flags.push_back("notify");
  export_characteristic(d, service_path, std::string(cmd_char(family)), cmd_flags, 0x0b);
  export_characteristic(d, service_path, std::string(data_char(family)), {"read", "notify"}, 0x0e);
  // Comes last: clients take ServicesResolved as the sign that the service and its characteristics
  // can be read.
  d.resolved = true;
  d.object->emitPropertiesChangedSignal(kDeviceIface, {"ServicesResolved"});
}

// Needs d to be in devices_ already, since at() throws otherwise, and d.client to be set for the
// MTU. The index becomes four hex digits in the path, so 0x0e gives char000e.
void BluezService::export_characteristic(Device& d, const std::string& service_path, const std::string& uuid,
                                         std::vector<std::string> flags, int index) {
  const std::string path = fmt::format("{}/char{:04x}", service_path, index);
  auto c = std::make_shared<Char>();
  c->uuid = uuid;
  c->flags = std::move(flags);
  c->object = sdbus::createObject(bus_.connection(), path);
  Char* raw = c.get();  // for the getters, which the object (owned by the Char) holds
  auto& o = *c->object;
  const std::weak_ptr<Char> weak = c;
  const std::weak_ptr<Device> device = devices_.at(d.path);
  // The characteristic and the link it belongs to, for an operation that may outlive either.
  const Take take = [weak, device] {
    auto ch = weak.lock();
    auto dev = device.lock();
    if (!ch || !dev) throw sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "characteristic removed");
    if (!dev->client || !dev->connected) throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
    return std::pair{ch, dev->client};
  };
  o.registerProperty(kCharIface, "UUID", "s", [raw](sdbus::PropertyGetReply& r) { r << raw->uuid; });
  o.registerProperty(kCharIface, "Service", "o", [service_path](sdbus::PropertyGetReply& r) { r << sdbus::ObjectPath(service_path); });
  o.registerProperty(kCharIface, "Flags", "as", [raw](sdbus::PropertyGetReply& r) { r << raw->flags; });
  o.registerProperty(kCharIface, "Notifying", "b", [raw](sdbus::PropertyGetReply& r) { r << raw->notifying; });
  o.registerProperty(kCharIface, "Value", "ay", [raw](sdbus::PropertyGetReply& r) { r << raw->value; });
  // Read once, at export. A reconnect exports the characteristics anew and so picks up the MTU of
  // its own link.
  o.registerProperty(kCharIface, "MTU", "q", [mtu = static_cast<std::uint16_t>(d.client->mtu_size())](sdbus::PropertyGetReply& r) { r << mtu; });
  // Returns the last value notified through StartNotify, empty before the first, without asking
  // the sensor. Values sent into an acquired socket do not update it.
  serve(o, kCharIface, "ReadValue", "a{sv}", "ay", [take](sdbus::MethodCall&, sdbus::MethodReply& reply) -> asio::awaitable<void> {
    reply << take().first->value;
    co_return;
  });
  serve(o, kCharIface, "WriteValue", "aya{sv}", "", [take](sdbus::MethodCall& call, sdbus::MethodReply&) -> asio::awaitable<void> {
    auto [ch, client] = take();
    duver::Bytes value;
    std::map<std::string, sdbus::Variant> options;
    call >> value >> options;
    const auto type = options.find("type");
    // A write waits for the peripheral's response unless the type option is the string "command";
    // a missing option, another type or another text all count as a request.
    const bool command = type != options.end() && type->second.containsValueOfType<std::string>() &&
                         type->second.get<std::string>() == "command";
    try {
      co_await client->write_gatt_char(ch->uuid, std::move(value), !command);
    } catch (const duver::BleError& e) {
      throw failed(e.what());
    }
  });
  serve(o, kCharIface, "StartNotify", "", "", [this, take, weak](sdbus::MethodCall&, sdbus::MethodReply&) -> asio::awaitable<void> {
    auto [ch, client] = take();
    if (ch->notifying) co_return;
    // Holds the characteristic weakly, so a value that arrives after the link's objects were
    // dropped is ignored. The value is stored before the signal, whose getter reads it.
    auto on_value = [this, weak](std::span<const std::uint8_t> bytes) {
      auto target = weak.lock();
      if (!target) return;
      target->value.assign(bytes.begin(), bytes.end());
      target->object->emitPropertiesChangedSignal(kCharIface, {"Value"});
      bus_.kick();
    };
    try {
      co_await client->start_notify(ch->uuid, std::move(on_value));
    } catch (const duver::BleError& e) {
      throw failed(e.what());
    }
    // Set after the subscription has succeeded, so a failed StartNotify leaves the flag false and
    // can be tried again.
    ch->notifying = true;
    ch->object->emitPropertiesChangedSignal(kCharIface, {"Notifying"});
  });
  // The offer is read at export: changing it affects the characteristics of the next resolution,
  // not those already on the bus. Without it neither NotifyAcquired nor AcquireNotify exists on
  // the object.
  if (std::find(c->flags.begin(), c->flags.end(), "notify") != c->flags.end() && acquire_offered()) {
    o.registerProperty(kCharIface, "NotifyAcquired", "b", [raw](sdbus::PropertyGetReply& r) { r << (raw->acquired != nullptr); });
    serve_acquire_notify(o, take);
  }
  serve(o, kCharIface, "StopNotify", "", "", [take](sdbus::MethodCall&, sdbus::MethodReply&) -> asio::awaitable<void> {
    auto [ch, client] = take();
    // Stopping what was not started succeeds without touching the sensor.
    if (!ch->notifying) co_return;
    try {
      co_await client->stop_notify(ch->uuid);
    } catch (const duver::BleError& e) {
      throw failed(e.what());
    }
    ch->notifying = false;
    ch->object->emitPropertiesChangedSignal(kCharIface, {"Notifying"});
  });
  o.finishRegistration();
  o.emitInterfacesAddedSignal();
  d.chars[path] = std::move(c);
}

// Hands the client one end of a socket pair and forwards notifications into the other. Must be
// called before the object's finishRegistration().
void BluezService::serve_acquire_notify(sdbus::IObject& object, Take take) {
  serve(object, kCharIface, "AcquireNotify", "a{sv}", "hq", [this, take](sdbus::MethodCall&, sdbus::MethodReply& reply) -> asio::awaitable<void> {
    auto [ch, client] = take();
    // Refused while StartNotify is active or another socket is held, so that one subscription does
    // not replace the other.
    if (ch->notifying || ch->acquired) throw sdbus::Error("org.bluez.Error.NotPermitted", "Notify acquired");
    int fds[2];
    // SOCK_SEQPACKET keeps each value a separate message and still lets a reader see the other end
    // close.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw failed("no socket pair");
    // Takes ownership at once, so the descriptor is also closed when start_notify() below fails.
    sdbus::UnixFd theirs(fds[1], sdbus::adopt_fd);
    auto ours = std::make_shared<asio::posix::stream_descriptor>(bus_.loop().context(), fds[0]);
    // Each value one datagram; a client too slow to read loses values, as BlueZ's socket does.
    auto on_value = [socket = std::weak_ptr<asio::posix::stream_descriptor>(ours),
                     weak = std::weak_ptr<Char>(ch)](std::span<const std::uint8_t> bytes) {
      const auto s = socket.lock();
      if (!s || !s->is_open()) return;
      // MSG_DONTWAIT keeps a full socket from blocking the caller, and MSG_NOSIGNAL turns a closed
      // peer into an error instead of SIGPIPE. A value is recorded just when all of it was sent,
      // so put_in_socket leaves out the lost ones.
      const auto sent = ::send(s->native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (auto target = weak.lock(); target && sent == static_cast<ssize_t>(bytes.size()))
        target->put_in_socket.emplace_back(bytes.begin(), bytes.end());
    };
    try {
      co_await client->start_notify(ch->uuid, std::move(on_value));
    } catch (const duver::BleError& e) {
      throw failed(e.what());
    }
    // Stored before the watcher is spawned, because watch_release() picks up the socket from here.
    ch->acquired = std::move(ours);
    ch->object->emitPropertiesChangedSignal(kCharIface, {"NotifyAcquired"});
    reply << theirs << static_cast<std::uint16_t>(client->mtu_size());
    asio::co_spawn(bus_.loop().context(), watch_release(ch, client), [this](std::exception_ptr) { bus_.kick(); });
  });
}

// The client never writes to its end: our end turns readable only when the client closes it.
asio::awaitable<void> BluezService::watch_release(std::shared_ptr<Char> ch, std::weak_ptr<duver::Client> link) {
  // Keeps the descriptor alive during the wait and identifies it afterwards: if ch->acquired has
  // been reset or replaced meanwhile, this watcher leaves the characteristic alone.
  const auto socket = ch->acquired;
  std::error_code ec;
  co_await socket->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || ch->acquired != socket) co_return;  // the link went first
  // Released before the sensor is asked to stop, so values arriving during that wait find no
  // socket and are dropped.
  ch->release();
  ch->object->emitPropertiesChangedSignal(kCharIface, {"NotifyAcquired"});
  if (auto client = link.lock(); client && client->is_connected()) {
    try {
      co_await client->stop_notify(ch->uuid);
    } catch (const duver::BleError&) {
      // the link is going: nothing left to stop
    }
  }
}

void BluezService::offer_acquire_notify(bool offer) {
  std::lock_guard lock(mutex_);
  offer_acquire_ = offer;
}

bool BluezService::acquire_offered() const {
  std::lock_guard lock(mutex_);
  return offer_acquire_;
}

// Reads devices_ without a lock, so it has to run on the bus loop; both callers go through
// run_here(). Returns null for an unknown device and also for one whose link is down, as its
// characteristics are gone.
std::shared_ptr<BluezService::Char> BluezService::find_char(const std::string& mac, const std::string& char_uuid) const {
  for (const auto& [path, d] : devices_) {
    if (d->address != mac) continue;
    for (const auto& [char_path, c] : d->chars)
      if (c->uuid == char_uuid) return c;
  }
  return nullptr;
}

bool BluezService::notify_acquired(const std::string& mac, const std::string& char_uuid) {
  bool held = false;
  run_here([&] {
    const auto c = find_char(mac, char_uuid);
    held = c && c->acquired;
  });
  return held;
}

// The record belongs to the characteristic: it survives a release and grows with the next acquire
// on the same link, but after a disconnect the result is empty.
std::vector<duver::Bytes> BluezService::acquired_values(const std::string& mac, const std::string& char_uuid) {
  std::vector<duver::Bytes> values;
  run_here([&] {
    if (const auto c = find_char(mac, char_uuid)) values = c->put_in_socket;
  });
  return values;
}

// Reached from the client's loss callback and from disconnect(); whichever comes second finds
// connected false and returns, so the change is signalled once per link. The client stays for the
// next Connect.
void BluezService::link_lost(Device& d) {
  if (!d.connected) return;
  d.connected = false;
  d.resolved = false;
  drop_gatt(d);
  d.object->emitPropertiesChangedSignal(kDeviceIface, {"Connected", "ServicesResolved"});
  bus_.kick();
}

// Withdraws the characteristics before their service. Each socket is closed first, so a client
// reading it sees the end. Does nothing when no services were resolved.
void BluezService::drop_gatt(Device& d) {
  for (auto& [path, c] : d.chars) {
    c->release();
    c->object->emitInterfacesRemovedSignal();
  }
  d.chars.clear();
  if (d.service) d.service->emitInterfacesRemovedSignal();
  d.service.reset();
}

}  // namespace sim
