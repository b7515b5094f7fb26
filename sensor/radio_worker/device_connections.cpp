/*
 * Serves the "init" command and keeps what the device's connect attempts are judged by: an epoch
 * and a state text per device, both guarded by state_mutex_. An "init" runs through the device's
 * data context, stores the battery interval, publishes one battery reading and then replaces the
 * battery poll before it answers. Ordinary failures become a refused answer, while cancellation is
 * passed on to the caller. A forced link drop is only queued on the protocol object's own loop,
 * and destruction closes the contexts of the devices still entered.
 */
#include "sensor/radio_worker/device_connections.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/failure_log.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

// The integer a command carries under `key` (its type's fallback when absent); a fraction is dropped.
// The range is checked before the conversion, which is undefined outside it (NaN included).
std::int64_t integer_field(const WireRecord& cmd, std::string_view key) {
  const WireRecord value = command_field(cmd, key);
  if (!value.is_number()) throw std::invalid_argument(fmt::format("{} must be a number", key));
  constexpr double INT64_END = 0x1p63;  // -2^63 is the least int64, 2^63 the first above the greatest
  // NaN fails the first comparison and so is refused. A signed integer fits by its type, while an
  // unsigned 9223372036854775808 is refused, as it would otherwise turn negative in the
  // conversion.
  const bool fits = value.is_number_float()
                        ? value.get<double>() >= -INT64_END && value.get<double>() < INT64_END
                        : !value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX;
  if (!fits) throw std::invalid_argument(fmt::format("{} out of range: {}", key, py_repr(value)));
  // 2.9 becomes 2 and -2.9 becomes -2.
  return value.is_number_float() ? static_cast<std::int64_t>(value.get<double>()) : value.get<std::int64_t>();
}

}  // namespace

std::string DeviceConnections::text_field(const WireRecord& cmd, std::string_view key) {
  const WireRecord value = command_field(cmd, key);
  if (!value.is_string()) throw std::invalid_argument(fmt::format("{} must be a text", key));
  return value.get<std::string>();
}

DeviceConnections::DeviceConnections(RadioWorker& worker, Timings timings, std::unique_ptr<LinkSlots> slots)
    : worker_(worker),
      timings_(timings),
      slots_(slots ? std::move(slots) : std::make_unique<NativeLinkSlots>(worker.loops())),
      reconnect_(worker, *this, timings.reconnect) {}

DeviceConnections::~DeviceConnections() {
  for (const auto& mac : worker_.devices().macs()) {
    const auto device = worker_.devices().remove(mac);
    // The device is removed first, so a lookup no longer finds it while its context closes. The
    // result is checked because the device may have gone since the list was read.
    if (device && device->data_ctx) device->data_ctx->close();
  }
  // Stopped here rather than by its own destructor, so that it ends while reconnect_ and the other
  // members still exist.
  closer_.stop();
}

// ---- shared state ----

std::uint64_t DeviceConnections::next_epoch(const std::string& mac) {
  std::lock_guard lock(state_mutex_);
  // A new entry starts at 0, so the first connect gets 1 and 0 stays free to mean "never
  // connected".
  return ++epochs_[mac];
}

std::uint64_t DeviceConnections::connect_epoch(const std::string& mac) const {
  std::lock_guard lock(state_mutex_);
  const auto it = epochs_.find(mac);
  return it == epochs_.end() ? 0 : it->second;
}

// An attempt stamped 3 stops being current as soon as the device's epoch becomes 4, whoever raised
// it.
bool DeviceConnections::current(const Attempt& attempt) const { return connect_epoch(attempt.mac) == attempt.epoch; }

void DeviceConnections::raise_connect_epoch(const std::string& mac) {
  std::lock_guard lock(state_mutex_);
  // A device without an entry has had no attempt that could be made stale, so none is created and
  // its epoch stays 0.
  if (const auto it = epochs_.find(mac); it != epochs_.end()) ++it->second;
}

void DeviceConnections::set_state(const std::string& mac, std::string state) {
  std::lock_guard lock(state_mutex_);
  states_[mac] = std::move(state);
}

std::string DeviceConnections::device_state(const std::string& mac) const {
  std::lock_guard lock(state_mutex_);
  const auto it = states_.find(mac);
  return it == states_.end() ? "Disconnected" : it->second;
}

bool DeviceConnections::registered(const std::string& mac) const { return worker_.devices().connected(mac); }

bool DeviceConnections::link_up(const std::string& mac) const {
  const auto kavrin = worker_.devices().kavrin(mac);
  const auto client = kavrin ? kavrin->client() : nullptr;
  return client && client->is_connected();
}

std::vector<std::string> DeviceConnections::connected_devices() const { return worker_.devices().macs(); }

void DeviceConnections::answer(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra) {
  worker_.publisher().publish("command_result", command_result_fields(cmd, success, std::move(result), extra));
}

// ---- init ----

asio::awaitable<void> DeviceConnections::init(WireRecord cmd) {
  const std::string mac = text_field(cmd, "device_mac");
  const auto ctx = worker_.devices().data_ctx(mac);
  if (!ctx) {
    answer(cmd, false, "Not connected");
    co_return;
  }
  bool success = false;
  std::int64_t interval_ms = 0;
  std::exception_ptr failure;
  try {
    const auto package_sample_count = integer_field(cmd, "package_sample_count");
    interval_ms = integer_field(cmd, "power_refresh_interval");
    // The context takes an int: 3000000000 passes the 64-bit check above but would change its
    // value in the cast below.
    if (!std::in_range<int>(package_sample_count))
      throw std::invalid_argument(fmt::format("packageCount out of range: {}", package_sample_count));
    success = co_await ctx->init(static_cast<int>(package_sample_count));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled "init" ends as cancelled, without an answer; swallowing this would hide the stop
    // from whoever awaits it.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log_exception("_do_init failed: " + mac, failure, mac);
    answer(cmd, false, detail::failure_text(failure));
    co_return;
  }
  if (success) {
    // Reached only on success, so a refused "init" leaves the earlier interval and poll as they
    // were.
    worker_.devices().set_power_interval(mac, interval_ms);
    co_await publish_battery_level(mac);
    // One poll per device: the one an earlier "init" started ends here.
    worker_.loops().take_battery_task(mac).cancel();
    // The old poll is already cancelled, so an interval of 0 or less turns polling off.
    if (interval_ms > 0 && worker_.streams()) worker_.streams()->start_battery_poll(mac);
  }
  // The flag is also the result: a context that returns false without throwing is answered false
  // with a null device_info.
  answer(cmd, success, success,
         {{"device_info", success ? device_info_to_wire(ctx->device_info()) : WireRecord(nullptr)}});
}

asio::awaitable<void> DeviceConnections::publish_battery_level(const std::string& mac) {
  const auto kavrin = worker_.devices().kavrin(mac);
  if (!kavrin) co_return;
  std::exception_ptr failure;
  try {
    const std::int64_t power = co_await kavrin->get_battery_level();
    worker_.publisher().publish("power_changed", {{"device_mac", mac}, {"power", power}});
  } catch (...) {
    failure = std::current_exception();
  }
  // Only cancellation leaves this method; a failed reading does not stop the "init" that awaits it
  // from succeeding.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  if (failure) log_exception("Unexpected error", failure, mac);
}

// ---- forced link drop ----

bool DeviceConnections::force_link_drop(const std::string& mac) {
  const auto device = worker_.devices().find(mac);
  if (!device || !device->data_ctx || !device->kavrin) return false;
  EventLoop& loop = device->kavrin->kavrin_event_loop;
  const auto client = device->kavrin->client();
  if (loop.closed() || !client || !client->is_connected()) return false;
  // The context is a parameter, not a capture: the coroutine frame keeps its own copy of a
  // parameter, whereas captures would end with this lambda when the function returns, before the
  // coroutine has run through.
  auto drop = [](std::shared_ptr<DeviceHandleDataCtx> ctx) -> asio::awaitable<void> {
    co_await ctx->_force_half_dead_disconnect("recovery stuck after reconnect");
  };
  // True means that the drop was queued, not that the link is down yet. A later failure can only
  // be logged, as the caller has gone on.
  return static_cast<bool>(loop.spawn(drop(device->data_ctx), [mac](std::exception_ptr e) {
    if (e && !is_cancellation(e)) log_exception("Unexpected error", e, mac);
  }));
}

}  // namespace sensor
