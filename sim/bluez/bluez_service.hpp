#pragma once
// A BlueZ of our own for tests: the org.bluez objects the BlueZ back end uses, served on a D-Bus bus
// and backed by the simulated sensors of a SimBackend. Adapter hci0 discovers the advertising sensors;
// a connected device shows its GATT service and characteristics; notifications arrive as
// PropertiesChanged of a characteristic's Value, as BlueZ sends them.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duver/bluez/bus_loop.hpp"
#include "sim/backend.hpp"

namespace sim {

class BluezService {
 public:
  // Owns "org.bluez" on the bus at `bus_address`; throws sdbus::Error when it cannot.
  BluezService(std::shared_ptr<SimBackend> sensors, const std::string& bus_address);
  ~BluezService();
  BluezService(const BluezService&) = delete;
  BluezService& operator=(const BluezService&) = delete;

  // Faults, callable from any thread.
  // Services resolve this long after Connect has answered (at once by default).
  void set_resolve_delay(std::chrono::milliseconds delay);
  // The next `times` calls of `method` ("Connect", "StartNotify", ...; -1: all) answer with this error.
  void fail_method(const std::string& method, const std::string& error_name, int times = -1);
  // Characteristics that notify offer AcquireNotify (as BlueZ does) when they resolve after this.
  void offer_acquire_notify(bool offer);
  // Whether a client holds the notifications of this characteristic of the device through AcquireNotify.
  bool notify_acquired(const std::string& mac, const std::string& char_uuid);
  // The values sent into that characteristic's acquired sockets so far, in order. Taken on the loop
  // the sensors' notifications arrive on, so it includes every one a sensor sent before the call.
  std::vector<duver::Bytes> acquired_values(const std::string& mac, const std::string& char_uuid);
  // The device object of this MAC vanishes, as when BlueZ forgets a device, connected or not.
  void remove_device(const std::string& mac);
  // Methods called so far, as "Interface.Method path", in order.
  std::vector<std::string> calls() const;

 private:
  struct Char;
  struct Device;
  struct Failure {
    std::string error;
    int times;
  };
  using Work = std::function<asio::awaitable<void>(sdbus::MethodCall&, sdbus::MethodReply&)>;

  void run_here(std::function<void()> fn);
  bool acquire_offered() const;  // runs fn on the bus loop and waits (bounded)
  void export_adapter();
  void serve(sdbus::IObject& object, const char* iface, const char* method, const char* in, const char* out, Work work);
  void answer(sdbus::MethodCall call, const std::string& method, const Work& work);

  asio::awaitable<void> start_discovery();
  std::shared_ptr<Device> add_device(const std::string& address, const duver::Discovered& found);
  asio::awaitable<void> connect(std::shared_ptr<Device> d);
  asio::awaitable<void> disconnect(std::shared_ptr<Device> d);
  void resolve_services(Device& d);
  void link_lost(Device& d);
  void drop_gatt(Device& d);
  void export_characteristic(Device& d, const std::string& service_path, const std::string& uuid,
                             std::vector<std::string> flags, int index);
  // A characteristic and the link it belongs to, for an operation that may outlive either.
  using Take = std::function<std::pair<std::shared_ptr<Char>, std::shared_ptr<duver::Client>>()>;
  void serve_acquire_notify(sdbus::IObject& object, Take take);
  std::shared_ptr<Char> find_char(const std::string& mac, const std::string& char_uuid) const;  // bus loop only
  asio::awaitable<void> watch_release(std::shared_ptr<Char> ch, std::weak_ptr<duver::Client> client);

  const std::shared_ptr<SimBackend> sensors_;
  duver::bluez::BusLoop bus_;

  mutable std::mutex mutex_;  // guards the fault settings and the call log
  std::chrono::milliseconds resolve_delay_{0};
  bool offer_acquire_ = false;
  std::map<std::string, Failure> failures_;
  std::vector<std::string> calls_;

  // Bus loop only.
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> adapter_;
  bool discovering_ = false;
  std::vector<std::string> filter_uuids_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by object path
};

}  // namespace sim
