#include "sensor/radio_worker/scan_rounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/scan_record.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

constexpr std::string_view TAG = RADIO_WORKER_TAG;
// Rounds of the native stack hold no dongle; the log lines name that spec as Python would print it.
constexpr std::string_view NO_SPEC = py_none;

bool advertises_qrv(const duver::AdvertisementData& adv) {
  return std::ranges::find(adv.service_uuids, SERVICE_GUID) != adv.service_uuids.end();
}

}  // namespace

ScanRounds::ScanRounds(std::shared_ptr<duver::Backend> radio, MessagePublisher& publisher, ScannedDevices& scanned,
                       Timings timings)
    : radio_(std::move(radio)), publisher_(publisher), scanned_(scanned), timings_(timings) {}

asio::awaitable<void> ScanRounds::scan_once(std::int64_t period_ms) { co_await _run_scan_round(period_ms, true); }

asio::awaitable<void> ScanRounds::start_scan(std::int64_t period_ms) { co_await _run_scan_round(period_ms, false); }

asio::awaitable<duver::DiscoveryResult> ScanRounds::_discover(std::int64_t period_ms, std::string_view tag) {
  if (!radio_) throw std::runtime_error("no BLE back end");
  const std::chrono::milliseconds period(period_ms);
  duver::ClientOptions options;
  options.service_uuids = {std::string(RFSTAR_SERVICE_GUID), std::string(SERVICE_GUID)};
  std::exception_ptr failure;
  try {
    co_return co_await with_timeout(radio_->discover(period, std::move(options)), period + timings_.grace);
  } catch (const TimeoutError&) {
    failure = std::current_exception();
  } catch (const duver::DiscoveryTimeout&) {
    failure = std::current_exception();
  }
  // A round that timed out ends with what it found: nothing.
  Journal::w(TAG, fmt::format("{} round timed out (dongle lost?), finishing round", tag));
  Journal::controller(TAG, fmt::format("{} round timed out (dongle lost?), spec={}", tag, NO_SPEC));
  co_return duver::DiscoveryResult{};
}

asio::awaitable<void> ScanRounds::_run_scan_round(std::int64_t period_ms, bool once) {
  const std::string_view tag = once ? "scan_once" : "start_scan";
  std::exception_ptr failure;
  try {
    const auto found = co_await _discover(period_ms, tag);
    WireRecord records = _process_ble_devices(found);
    Journal::controller(TAG, fmt::format("{} result: {} device(s), spec={}", tag, records.size(), NO_SPEC));
    publisher_.publish(once ? "scan_once_result" : "devices", {{"devices", std::move(records)}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  const std::string text = detail::failure_text(failure);
  Journal::exception(TAG, fmt::format("{} failed: {}, spec={}", tag, text, NO_SPEC));
  publisher_.publish("error", {{"message", fmt::format("{} failed: {}", tag, text)}});
}

WireRecord ScanRounds::_process_ble_devices(const duver::DiscoveryResult& found_devices) {
  WireRecord records = WireRecord::array();
  for (const auto& [address, found] : found_devices) {
    if (found.device.name.empty() || !advertises_qrv(found.advertisement)) continue;
    auto record = _serialize_device(found.device, found.advertisement);
    if (!record) continue;
    scanned_.remember((*record)["mac"].get<std::string>(), found.device);
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace sensor
