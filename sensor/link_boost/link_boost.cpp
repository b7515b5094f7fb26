/*
 * Hooks the Windows client's connect so that a connect which returns is followed by a request for
 * throughput-optimised parameters. apply installs the wrapper under a lock and marks the class;
 * from then on the wrapper calls _set_high_throughput, which looks up a parameter set, then a
 * request operation, and gives the resulting request object to the client. Problems on this path
 * become debug lines and a false result, while exceptions of the original connect pass through.
 */
#include "sensor/link_boost/link_boost.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace sensor::link_boost {

namespace {

constexpr std::string_view kChannel = "sensor.link_boost";
// Each list holds two spellings of one name, tried in order until one is usable.
constexpr std::array<std::string_view, 2> REQUEST_ATTR_CANDIDATES{"request_preferred_connection_parameters",
                                                                   "RequestPreferredConnectionParameters"};
constexpr std::array<std::string_view, 2> kFactoryNames{"throughput_optimized", "ThroughputOptimized"};

std::mutex log_mutex;
std::function<void(std::string_view, std::string_view)> log_sink;  // guarded by log_mutex
std::mutex apply_mutex;  // one installation at a time

// The sink runs with log_mutex held, so it must not call set_log_sink or anything that logs here:
// the mutex is not recursive.
void debug(std::string_view line) {
  std::lock_guard lock(log_mutex);
  if (log_sink) log_sink(kChannel, line);
}

// A message with "%s" replaced by the text of the failure being handled.
void debug_failure(std::string_view format) {
  // The bare throw below rethrows the exception in flight to read its text, so this may only be
  // called from within a catch block; elsewhere it would terminate the process. Exceptions not
  // derived from std::exception keep this default text.
  std::string text = "unknown error";
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::string line(format);
  const auto at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, text);
  debug(line);
}

class OsPlatform final : public Platform {
 public:
  bool is_windows() const override {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
  }
  WindowsClientClass& windows_client_class() override {
    throw std::runtime_error("this kit has no Windows BLE client");
  }
  ParameterFactory parameter_factory(std::string_view) override {
    throw std::runtime_error("no Windows Bluetooth API projection");
  }
};

void _try_patch_connect(Platform& platform) {
  if (!platform.is_windows()) return;
  WindowsClientClass* cls = nullptr;
  try {
    cls = &platform.windows_client_class();
  } catch (...) {
    debug_failure("duver WinRT backend not available: %s");
    return;
  }
  // Without this check a second apply would wrap the wrapper, and each connect would send the
  // request twice.
  if (cls->patched()) return;
  // The platform is captured by reference and used at each later connect, so it must outlive the
  // installed wrapper.
  cls->wrap_connect([&platform](Connect wrapped) -> Connect {
    // patched_connect: a failed connect fails as it would unwrapped and asks for nothing.
    return [&platform, wrapped = std::move(wrapped)](WindowsClient& client) {
      // The connect comes first because the request needs a connected device. The request's own
      // outcome is ignored, so callers see exactly what the wrapped connect returned.
      const bool result = wrapped(client);
      _set_high_throughput(platform, client);
      return result;
    };
  });
  // Marked only after the wrapping succeeded; if wrap_connect throws, the class stays unmarked and
  // a later apply tries again.
  cls->mark_patched();
  debug("Applied duver WinRT high-throughput patch");
}

}  // namespace

Platform& os_platform() {
  static OsPlatform platform;
  return platform;
}

void set_log_sink(std::function<void(std::string_view, std::string_view)> sink) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
}

void apply(Platform& platform) {
  std::lock_guard lock(apply_mutex);
  try {
    _try_patch_connect(platform);
  } catch (...) {
    debug_failure("Failed to apply WinRT high-throughput patch: %s");
  }
}

bool _set_high_throughput(Platform& platform, WindowsClient& backend) {
  if (!platform.is_windows()) return false;
  try {
    const auto requester = backend.requester();
    if (!requester) return false;
    ParameterSet params;
    // A throw from parameter_factory ends the whole attempt, since it means the API projection is
    // missing and another name would not help. An empty factory, or one that throws when called,
    // only moves on to the next name. A factory that returns null ends the loop too and is
    // reported as not found below.
    for (const auto name : kFactoryNames) {
      ParameterFactory factory;
      try {
        factory = platform.parameter_factory(name);
      } catch (...) {
        debug_failure("winrt BluetoothLEPreferredConnectionParameters not available: %s");
        return false;
      }
      if (!factory) continue;
      try {
        params = factory();
        break;
      } catch (...) {
        // The next name may serve.
      }
    }
    if (!params) {
      debug("BluetoothLEPreferredConnectionParameters.throughput_optimized not found");
      return false;
    }
    RequestOperation request;
    for (const auto name : REQUEST_ATTR_CANDIDATES)
      if ((request = requester->operation(name))) break;
    if (!request) {
      debug("BluetoothLEDevice.request_preferred_connection_parameters not found");
      return false;
    }
    try {
      // The request object is handed to the client at once, since nothing here would keep it
      // beyond this call.
      backend.keep_request(request(params));
    } catch (...) {
      debug_failure("Failed to request high-throughput connection parameters: %s");
      return false;
    }
    debug("Requested WinRT high-throughput connection parameters");
    return true;
  } catch (...) {
    // Nothing of the request may make a connect fail.
    debug_failure("Failed to request high-throughput connection parameters: %s");
    return false;
  }
}

}  // namespace sensor::link_boost
