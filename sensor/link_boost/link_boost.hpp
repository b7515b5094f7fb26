#pragma once
// Throughput-optimised connection parameters on Windows: once installed, every connect of the BLE
// library's Windows client asks Windows for them before it returns. Elsewhere it changes nothing.
// The platform is reached through the small interfaces below, so the contract holds without Windows.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sensor::link_boost {

using ParameterSet = std::shared_ptr<const void>;  // BluetoothLEPreferredConnectionParameters
using RequestObject = std::shared_ptr<const void>;  // what a preferred-parameters request returns
using ParameterFactory = std::function<ParameterSet()>;
using RequestOperation = std::function<RequestObject(const ParameterSet&)>;

// A connected BluetoothLEDevice.
class LeDevice {
 public:
  virtual ~LeDevice() = default;
  // The operation of that name; empty when the device has none.
  virtual RequestOperation operation(std::string_view name) = 0;
};

// A client object of the BLE library's Windows client.
class WindowsClient {
 public:
  virtual ~WindowsClient() = default;
  virtual std::shared_ptr<LeDevice> requester() = 0;  // null when there is no connected device
  // Holds the latest request object for the client's lifetime, replacing an earlier one.
  virtual void keep_request(RequestObject request) = 0;
};

// The Windows client's connect: the result passes through; a failure is an exception.
using Connect = std::function<bool(WindowsClient&)>;

// The Windows client class: its connect operation, shared by every client object, and the marker.
class WindowsClientClass {
 public:
  virtual ~WindowsClientClass() = default;
  virtual bool patched() const = 0;
  virtual void mark_patched() = 0;
  // Puts wrap(current connect) in place of the class's connect.
  virtual void wrap_connect(const std::function<Connect(Connect)>& wrap) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool is_windows() const = 0;
  // Throws with the reason when the BLE library's Windows client is not available.
  virtual WindowsClientClass& windows_client_class() = 0;
  // The factory of that name on BluetoothLEPreferredConnectionParameters; throws with the reason when
  // the Windows API projection is missing, returns an empty function when there is no such factory.
  virtual ParameterFactory parameter_factory(std::string_view name) = 0;
};

// This process's platform. The kit ships no Windows client, so on Windows the patch finds none.
Platform& os_platform();

// Debug lines of the channel "sensor.link_boost" go to this sink; none by default.
void set_log_sink(std::function<void(std::string_view channel, std::string_view line)> sink);

// Installs the post-connect request at most once; never fails.
void apply(Platform& platform = os_platform());
// Asks Windows for the throughput-optimised parameters on a connected client; true when asked.
bool _set_high_throughput(Platform& platform, WindowsClient& backend);

}  // namespace sensor::link_boost
