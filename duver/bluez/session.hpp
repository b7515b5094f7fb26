#pragma once
// The back end's side of the bus: one connection and loop, BlueZ's devices as last heard, the signal
// routing to connected clients and the discovery passes. Everything but construction runs on the
// bus loop.

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "duver/bluez/bus_loop.hpp"
#include "duver/bluez/object_tree.hpp"
#include "duver/callback_gate.hpp"
#include "duver/client.hpp"
#include "sensor/journal/journal.hpp"

namespace duver::bluez {

// The tag of the back end's log lines.
inline constexpr const char* BLUEZ_TAG = "Bluez";

// One line of this back end's log, bridged as the libraries' lines are: scan lines to the controller
// log, lines that name a registered device to its log.
inline void bridge(int level, std::string_view text) { sensor::Journal::bridge(level, BLUEZ_TAG, text); }

// A D-Bus error as BlueZ's errors reach the caller: its name and message.
inline std::string describe(const sdbus::Error& e) { return e.getName() + ": " + e.getMessage(); }

struct Timings {
  std::chrono::milliseconds call{25000};               // each D-Bus call's own reply time-out
  std::chrono::milliseconds services_resolved{20000};  // Connect's reply to ServicesResolved
  std::chrono::milliseconds bus_bound{60000};          // a client's whole wait on the bus loop
};

struct BluezOptions {
  std::string bus_address;  // empty: the system bus
  std::string adapter;      // "hci1"; empty: the first adapter
  Timings timings;
};

class Session;

// One client's link as the bus loop tracks it, shared with the client.
struct LinkCore {
  LinkCore(std::shared_ptr<Session> s, DeviceRecord d, DisconnectCallback cb)
      : session(std::move(s)), device(std::move(d)), on_disconnect(std::move(cb)) {}

  const std::shared_ptr<Session> session;
  const DeviceRecord device;
  const DisconnectCallback on_disconnect;
  Client* client = nullptr;  // the owner; reached only through a delivery it has not released

  // Bus loop only.
  std::string path;                                // the device's object path
  std::map<std::string, Characteristic> chars;     // by UUID
  std::map<std::string, std::string> uuid_of;      // characteristic path -> UUID
  bool linked = false;              // a connect completed and no loss was seen since
  bool device_connected = false;    // BlueZ's Connected, as last heard
  bool services_resolved = false;   // BlueZ's ServicesResolved, as last heard
  std::shared_ptr<asio::steady_timer> state_wake;  // cancelled when the device's state changes
  // Sockets of acquired notifications, by UUID: closing one releases it at BlueZ.
  std::map<std::string, std::shared_ptr<asio::posix::stream_descriptor>> acquired;

  // Any thread.
  std::atomic<bool> connected{false};
  std::atomic<int> mtu{23};
  std::mutex mutex;
  std::optional<asio::any_io_executor> delivery;  // the loop that connected the client
  // By UUID; one subscription is told from a later one of the same characteristic by its handler's address.
  std::map<std::string, std::shared_ptr<const NotifyHandler>, std::less<>> handlers;

  CallbackGate gate;  // the client releases it when it goes: nothing reaches it afterwards
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(const BluezOptions& options);
  ~Session();
  // The session of a back end. The last owner may let go on the bus loop itself (a client dropped by
  // the end of an operation there); the session then ends on a thread of its own, which can join the
  // loop's thread.
  static std::shared_ptr<Session> create(const BluezOptions& options);

  BusLoop& bus() { return bus_; }
  const Timings& timings() const { return timings_; }

  asio::awaitable<DiscoveryResult> discover(std::chrono::milliseconds timeout, std::vector<std::string> service_uuids);
  // The device's object path, from the last known tree or a fresh one; throws BleError when BlueZ
  // does not know the address.
  asio::awaitable<std::string> device_path(const std::string& address);
  asio::awaitable<ManagedObjects> managed_objects();

  // Signals about `core->path` reach `core` until it is unrouted.
  void route(const std::shared_ptr<LinkCore>& core);
  void unroute(const LinkCore& core);
  // Ends the core's link as lost: its disconnect callback runs once, on the loop that connected it.
  void lose_link(const std::shared_ptr<LinkCore>& core);

  // A method call on a BlueZ object, awaited on the bus loop.
  template <class... Args>
  asio::awaitable<sdbus::MethodReply> call(const std::string& path, const char* iface, const char* method,
                                           const Args&... args) {
    auto proxy = bus_.proxy(kService, path);
    auto message = proxy->createMethodCall(iface, method);
    if constexpr (sizeof...(Args) > 0) (message << ... << args);
    co_return co_await bus_.call(std::move(message), std::move(proxy), timings_.call);
  }
  // Sends without waiting for the outcome; for clean-up where nobody is left to hear it.
  void call_and_forget(const std::string& path, const char* iface, const char* method);

  // Posts fn to the core's delivery loop, where it runs unless the client has gone.
  static void deliver(const std::shared_ptr<LinkCore>& core, std::function<void()> fn);
  // Hands a characteristic's value to its notification handler, on the core's delivery loop.
  static void deliver_value(const std::shared_ptr<LinkCore>& core, std::string uuid, Bytes value);
  // Closes the core's acquired notification sockets.
  static void release_acquired(LinkCore& core);

 private:
  struct Pass {
    std::vector<std::string> order;  // device paths in the order first seen
    std::set<std::string> seen;
  };

  void ensure_subscribed();
  asio::awaitable<std::string> adapter_path();
  void on_interfaces_added(sdbus::Message& msg);
  void on_interfaces_removed(sdbus::Message& msg);
  void on_properties_changed(sdbus::Message& msg);
  void on_owner_changed(sdbus::Message& msg);
  void lose_everything(const std::string& why);
  void mark_seen(const std::string& path);
  void wake(LinkCore& core);

  BusLoop bus_;
  const Timings timings_;
  const std::string adapter_name_;

  // Bus loop only.
  std::vector<sdbus::Slot> matches_;
  std::optional<std::string> adapter_;
  std::map<std::string, DeviceState> devices_;  // by object path
  std::map<std::string, std::weak_ptr<LinkCore>> links_;  // by device path
  std::vector<std::shared_ptr<Pass>> passes_;
};

}  // namespace duver::bluez
