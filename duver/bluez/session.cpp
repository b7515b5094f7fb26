/*
 * Keeps a cache of BlueZ devices current from bus signals and uses it for discovery, address
 * lookup and link state. Signals update devices_, mark devices as seen in each running discovery
 * pass, and reach a connected client through links_, which is keyed by device path. State changes
 * happen on the bus loop; user callbacks are posted to the executor stored in the link.
 * Subscriptions come before the first snapshot, and a lost bus or daemon drops the cache and ends
 * each live link.
 */
#include "duver/bluez/session.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace duver::bluez {

namespace {

// Both names mean that no answer came in time; discover() reports them as DiscoveryTimeout and
// other bus errors as DiscoveryError.
bool is_timeout(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.NoReply" || e.getName() == "org.freedesktop.DBus.Error.Timeout";
}

}  // namespace

Session::Session(const BluezOptions& options)
    : bus_("bluez_bus", options.bus_address), timings_(options.timings), adapter_name_(options.adapter) {
  bus_.on_lost([this](const sdbus::Error& e) { lose_everything("the D-Bus connection failed: " + describe(e)); });
}

// Clearing adapter_ makes the next adapter_path() ask BlueZ again instead of using a path from
// before the loss. lose_link() only posts callbacks, so no user code runs while links_ is being
// walked.
void Session::lose_everything(const std::string& why) {
  bridge(sensor::Journal::WARNING, why + ": every link is lost");
  devices_.clear();
  adapter_.reset();
  for (auto& [path, weak] : links_)
    if (auto core = weak.lock()) lose_link(core);
}

// The signal handlers capture this, so the loop is stopped before the members they use are
// destroyed.
Session::~Session() { bus_.stop(); }

std::shared_ptr<Session> Session::create(const BluezOptions& options) {
  auto* session = new Session(options);
  // Destruction joins the bus thread, which cannot join itself. When the last reference goes on
  // that thread, the deletion moves to another one.
  return std::shared_ptr<Session>(session, [](Session* s) {
    if (s->bus_.loop().in_loop_thread())
      std::thread([s] { delete s; }).detach();
    else
      delete s;
  });
}


// matches_ keeps the returned slots, which hold the match rules in place, and also serves as the
// mark that subscription was done.
void Session::ensure_subscribed() {
  if (!matches_.empty()) return;
  auto& c = bus_.connection();
  const std::string from = fmt::format("type='signal',sender='{}',", kService);
  matches_.push_back(c.addMatch(from + fmt::format("interface='{}',member='InterfacesAdded'", kObjectManagerIface),
                                [this](sdbus::Message& m) { on_interfaces_added(m); }));
  matches_.push_back(c.addMatch(from + fmt::format("interface='{}',member='InterfacesRemoved'", kObjectManagerIface),
                                [this](sdbus::Message& m) { on_interfaces_removed(m); }));
  matches_.push_back(c.addMatch(from + fmt::format("interface='{}',member='PropertiesChanged'", kPropertiesIface),
                                [this](sdbus::Message& m) { on_properties_changed(m); }));
  matches_.push_back(c.addMatch(fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                            "member='NameOwnerChanged',arg0='{}'",
                                            kService),
                                [this](sdbus::Message& m) { on_owner_changed(m); }));
}

asio::awaitable<ManagedObjects> Session::managed_objects() {
  // Subscribing first means that a change made while the snapshot is on its way still arrives as a
  // signal.
  ensure_subscribed();
  auto reply = co_await call("/", kObjectManagerIface, "GetManagedObjects");
  ManagedObjects objects;
  reply >> objects;
  for (const auto& [path, ifaces] : objects) {
    const auto it = ifaces.find(kDeviceIface);
    if (it == ifaces.end()) continue;
    // Merges into an entry that signals may already have created; devices missing from the
    // snapshot are not removed here.
    auto& d = devices_[path];
    d.path = path;
    apply_device_properties(d, it->second);
  }
  co_return objects;
}

asio::awaitable<std::string> Session::adapter_path() {
  if (adapter_) co_return *adapter_;
  auto objects = co_await managed_objects();
  // When nothing matches, adapter_ stays empty, so a later call looks again, for instance after an
  // adapter was plugged in.
  adapter_ = first_adapter(objects, adapter_name_);
  if (!adapter_)
    throw DiscoveryError(adapter_name_.empty() ? std::string("no Bluetooth adapter") : "no Bluetooth adapter " + adapter_name_);
  co_return *adapter_;
}

// Sets the filter, scans for the given time, then builds the result from the devices that were
// marked as seen during the scan. Devices that are merely in the cache are not reported.
asio::awaitable<DiscoveryResult> Session::discover(std::chrono::milliseconds timeout, std::vector<std::string> service_uuids) {
  std::string adapter;
  try {
    adapter = co_await adapter_path();
    Properties filter{{"Transport", sdbus::Variant(std::string("le"))}};
    if (!service_uuids.empty()) filter["UUIDs"] = sdbus::Variant(service_uuids);
    co_await call(adapter, kAdapterIface, "SetDiscoveryFilter", filter);
  } catch (const sdbus::Error& e) {
    if (is_timeout(e)) throw DiscoveryTimeout("discovery set-up timed out: " + describe(e));
    throw DiscoveryError("discovery set-up failed: " + describe(e));
  }
  // Registered before StartDiscovery, so devices signalled ahead of its reply are counted too.
  auto pass = std::make_shared<Pass>();
  passes_.push_back(pass);
  // Takes the pass off the list on each way out, errors and cancellation included, so mark_seen()
  // does not go on filling it.
  struct Unregister {
    Session* self;
    std::shared_ptr<Pass> pass;
    ~Unregister() { std::erase(self->passes_, pass); }
  } unregister{this, pass};
  try {
    co_await call(adapter, kAdapterIface, "StartDiscovery");
  } catch (const sdbus::Error& e) {
    if (is_timeout(e)) throw DiscoveryTimeout("StartDiscovery timed out: " + describe(e));
    throw DiscoveryError("StartDiscovery failed: " + describe(e));
  }
  std::exception_ptr interrupted;
  try {
    co_await sensor::sleep_for(timeout);
  } catch (...) {
    // The exception is kept because StopDiscovery must be sent before it travels on. That call
    // awaits nothing, so it also works in a cancelled coroutine.
    interrupted = std::current_exception();  // cancelled: the adapter still stops scanning
  }
  call_and_forget(adapter, kAdapterIface, "StopDiscovery");
  if (interrupted) std::rethrow_exception(interrupted);

  DiscoveryResult found;
  for (const auto& path : pass->order) {
    const auto it = devices_.find(path);
    // A device may have been removed since it was seen, may belong to another adapter, or may have
    // no address yet.
    if (it == devices_.end() || it->second.adapter != adapter || it->second.address.empty()) continue;
    auto d = to_discovered(it->second);
    // mark_seen() does not look at UUIDs, so the requested ones are checked here as well.
    if (!advertises_any(d.advertisement, service_uuids)) continue;
    found.emplace_back(it->second.address, std::move(d));
  }
  bridge(sensor::Journal::DEBUG, fmt::format("discovery on {} ended: {} devices seen, {} taken", adapter, pass->order.size(),
                                             found.size()));
  co_return found;
}

asio::awaitable<std::string> Session::device_path(const std::string& address) {
  const auto known = [&]() -> std::optional<std::string> {
    // The adapter is compared only once it is known; until then a match on any adapter is
    // accepted. Addresses are compared exactly, letter case included.
    for (const auto& [path, d] : devices_)
      if (d.address == address && (!adapter_ || d.adapter == *adapter_)) return path;
    return std::nullopt;
  };
  if (auto p = known()) co_return *p;
  co_await adapter_path();
  // Needed even after adapter_path(), which returns a cached path without refreshing devices_.
  co_await managed_objects();
  if (auto p = known()) co_return *p;
  throw BleError(fmt::format("Device with address {} was not found", address));
}

void Session::route(const std::shared_ptr<LinkCore>& core) { links_[core->path] = core; }

// A newer link may have taken over the same path through route(). Its entry stays; only this
// core's own entry or an expired one is erased.
void Session::unroute(const LinkCore& core) {
  const auto it = links_.find(core.path);
  if (it != links_.end() && (it->second.expired() || it->second.lock().get() == &core)) links_.erase(it);
}

// Sends without waiting, so it can be used where a coroutine cannot await. Only a failure to send
// is noticed; an error on the BlueZ side never comes back.
void Session::call_and_forget(const std::string& path, const char* iface, const char* method) {
  try {
    auto proxy = bus_.proxy(kService, path);
    auto message = proxy->createMethodCall(iface, method);
    message.dontExpectReply();
    proxy->callMethod(message);
    // The message was sent outside a bus callback, so the pump has to look at the connection again
    // to flush it.
    bus_.kick();
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, fmt::format("{}.{} on {} not sent: {}", iface, method, path, describe(e)));
  }
}

// Posts fn to the link's delivery executor, or drops it when none is set. The executor is copied
// under the mutex, so the lock is not held while posting or while fn runs.
void Session::deliver(const std::shared_ptr<LinkCore>& core, std::function<void()> fn) {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(core->mutex);
    ex = core->delivery;
  }
  if (!ex) return;
  asio::post(*ex, [core, fn = std::move(fn)] {
    core->gate.run([&] {
      // Exceptions from user callbacks end here, so they do not unwind into the loop that runs the
      // executor.
      try {
        fn();
      } catch (const std::exception& e) {
        bridge(sensor::Journal::ERROR, fmt::format("callback failed: {}: {}", core->device.address, e.what()));
      } catch (...) {
        bridge(sensor::Journal::ERROR, fmt::format("callback failed: {}: unknown error", core->device.address));
      }
    });
  });
}

// Can be called repeatedly for the same link: linked is cleared on the first pass, so the
// disconnect callback is posted once per established link.
void Session::lose_link(const std::shared_ptr<LinkCore>& core) {
  core->device_connected = false;
  core->services_resolved = false;
  // The flags are already cleared, so a waiter that wakes sees the loss. This comes before the
  // linked check because a connection still being set up has waiters too, though it gets no
  // disconnect callback.
  wake(*core);
  release_acquired(*core);
  if (!core->linked) return;
  core->linked = false;
  core->connected.store(false, std::memory_order_release);
  bridge(sensor::Journal::DEBUG, fmt::format("link lost: {}", core->device.address));
  deliver(core, [weak = std::weak_ptr<LinkCore>(core)] {
    auto c = weak.lock();
    if (c && c->on_disconnect) c->on_disconnect(*c->client);
  });
}

// The handler is looked up when the value is delivered, not when it arrives, so a value still
// queued when its handler is removed is dropped.
void Session::deliver_value(const std::shared_ptr<LinkCore>& core, std::string uuid, Bytes value) {
  deliver(core, [weak = std::weak_ptr<LinkCore>(core), uuid = std::move(uuid), value = std::move(value)] {
    auto c = weak.lock();
    if (!c) return;
    std::shared_ptr<const NotifyHandler> handler;
    {
      std::lock_guard lock(c->mutex);
      const auto h = c->handlers.find(uuid);
      if (h == c->handlers.end()) return;
      // The shared pointer keeps the handler alive if it is removed during the call, and the mutex
      // is free again by the time it runs.
      handler = h->second;
    }
    (*handler)(value);
  });
}

void Session::release_acquired(LinkCore& core) {
  for (auto& [uuid, socket] : core.acquired) {
    std::error_code ignored;
    socket->close(ignored);  // its reader ends with the cancelled read
  }
  core.acquired.clear();
}

void Session::wake(LinkCore& core) {
  // Cancelling only ends the waits in progress and carries no state, so callers change the flags
  // first.
  if (core.state_wake) core.state_wake->cancel();
}

void Session::mark_seen(const std::string& path) {
  // The set filters repeats while the list keeps the order of first sight: signals for A, B, A
  // leave A, B.
  for (auto& pass : passes_)
    if (pass->seen.insert(path).second) pass->order.push_back(path);
}

void Session::on_interfaces_added(sdbus::Message& msg) {
  try {
    sdbus::ObjectPath path;
    Interfaces ifaces;
    msg >> path >> ifaces;
    // The signal also announces services and characteristics; only objects that carry Device1
    // matter here.
    const auto it = ifaces.find(kDeviceIface);
    if (it == ifaces.end()) return;
    auto& d = devices_[path];
    d.path = path;
    apply_device_properties(d, it->second);
    mark_seen(path);
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, "malformed InterfacesAdded ignored: " + describe(e));
  }
}

void Session::on_interfaces_removed(sdbus::Message& msg) {
  try {
    sdbus::ObjectPath path;
    std::vector<std::string> ifaces;
    msg >> path >> ifaces;
    // An object can lose some interfaces and stay; only the loss of Device1 means that the device
    // is gone.
    if (std::find(ifaces.begin(), ifaces.end(), kDeviceIface) == ifaces.end()) return;
    devices_.erase(path);
    const auto it = links_.find(path);
    if (it == links_.end()) return;
    if (auto core = it->second.lock()) {
      bridge(sensor::Journal::WARNING, fmt::format("device {} vanished: {}", core->device.address, std::string(path)));
      lose_link(core);
    }
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, "malformed InterfacesRemoved ignored: " + describe(e));
  }
}

// Device changes update the cache and the link state, while characteristic changes carry
// notification values. The path comes from the message header, since the body names only the
// interface.
void Session::on_properties_changed(sdbus::Message& msg) {
  try {
    const std::string path = msg.getPath();
    std::string iface;
    Properties changed;
    msg >> iface >> changed;
    if (iface == kDeviceIface) {
      const auto dev = devices_.find(path);
      if (dev != devices_.end()) {
        apply_device_properties(dev->second, changed);
        // Only advertising data counts as a sighting. A change of Connected, for example, does not
        // put a device into the discovery result.
        if (changed.contains("RSSI") || changed.contains("ServiceData") || changed.contains("ManufacturerData")) mark_seen(path);
      }
      const auto it = links_.find(path);
      if (it == links_.end()) return;
      auto core = it->second.lock();
      if (!core) return;
      // Starts from the link's current flags, since a change lists only some properties. With
      // connected true, a change holding only ServicesResolved=true leaves connected true and does
      // not end the link.
      DeviceState now;
      now.connected = core->device_connected;
      now.services_resolved = core->services_resolved;
      apply_device_properties(now, changed);
      core->device_connected = now.connected;
      core->services_resolved = now.services_resolved;
      if (!now.connected) lose_link(core);
      // Also wakes waiters when the link is up, for instance when the services have just been
      // resolved.
      wake(*core);
      return;
    }
    if (iface != kCharIface) return;
    const auto slash = path.rfind('/');
    // Cuts two segments off the characteristic's path to reach the device. For "/d/s/c" the last
    // slash is at 4, the search from 3 finds the one at 2, and the device path is "/d".
    const auto parent_end = path.rfind('/', slash == std::string::npos || slash == 0 ? 0 : slash - 1);
    if (parent_end == std::string::npos) return;
    const auto it = links_.find(path.substr(0, parent_end));
    if (it == links_.end()) return;
    auto core = it->second.lock();
    // Values that arrive before the link is established or after it was lost are dropped.
    if (!core || !core->linked) return;
    const auto uuid = core->uuid_of.find(path);
    auto value = changed_value(changed);
    if (uuid == core->uuid_of.end() || !value) return;
    deliver_value(core, uuid->second, std::move(*value));
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, "malformed PropertiesChanged ignored: " + describe(e));
  }
}

void Session::on_owner_changed(sdbus::Message& msg) {
  try {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    // An empty new owner means that the daemon has gone. A first start also raises this signal,
    // but with a new owner, and needs no action here.
    if (name != kService || !new_owner.empty()) return;
    lose_everything("org.bluez left the bus");
  } catch (const sdbus::Error& e) {
    bridge(sensor::Journal::DEBUG, "malformed NameOwnerChanged ignored: " + describe(e));
  }
}

}  // namespace duver::bluez
