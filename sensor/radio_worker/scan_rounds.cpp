/*
 * Runs the rounds of single and continuous scans: borrows a dongle where there is a pool,
 * discovers for the period, filters and remembers the sensors, gives the dongle back, then
 * publishes the reports. Both entry points meet in _run_scan_round_on_dongle_loop; below it,
 * _run_scan_round turns failures other than cancellation into reports. A continuous pass that
 * finds no free dongle is parked in pending_scan_ until _retry_pending_scan posts it again. mutex_
 * guards that slot and the counts of empty rounds, and is released before each co_await.
 */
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

// Rounds of the native stack hold no dongle; the log lines name that spec as Python would print it.
constexpr std::string_view NO_SPEC = py_none;

// The match is an exact text comparison, so a UUID in upper case or in short form would not count.
bool advertises_qrv(const duver::AdvertisementData& adv) {
  return std::ranges::find(adv.service_uuids, SERVICE_GUID) != adv.service_uuids.end();
}

std::string spec_text(const std::optional<TransportSpec>& spec) { return spec ? *spec : std::string(NO_SPEC); }

}  // namespace

// publisher and scanned are kept as references, so both must outlive this object and its running
// rounds.
ScanRounds::ScanRounds(std::shared_ptr<duver::Backend> radio, MessagePublisher& publisher, ScannedDevices& scanned,
                       Timings timings, ScanDongles dongles)
    : radio_(std::move(radio)), publisher_(publisher), scanned_(scanned), timings_(timings), dongles_(std::move(dongles)) {}

// Three outcomes: without a pool, needed is false and the round uses the system's stack; with one,
// the lease is either there or empty because no dongle was free. Callers must test both fields,
// since an empty lease alone is no refusal.
ScanRounds::Borrowed ScanRounds::_scan_dongle_kwargs() {
  if (!dongles_.dongles || !dongles_.dongles->pool()) return {};
  return {true, dongles_.dongles->borrow_for_scan()};
}

asio::awaitable<void> ScanRounds::scan_once(std::int64_t period_ms, std::string cmd_id) {
  auto borrowed = _scan_dongle_kwargs();
  if (borrowed.needed && !borrowed.lease) {
    Journal::w(RADIO_WORKER_TAG, "Scan ignored: no free dongle (all in use)");
    Journal::controller(RADIO_WORKER_TAG, "scan_once skipped: no free dongle (all in use)");
    publish_scan_refusal(publisher_, "scan_once", cmd_id, "no free dongle (all in use)");
    co_return;
  }
  co_await _run_scan_round_on_dongle_loop(period_ms, std::move(borrowed.lease), true, std::move(cmd_id));
}

asio::awaitable<void> ScanRounds::start_scan(std::int64_t period_ms, std::string cmd_id) {
  auto borrowed = _scan_dongle_kwargs();
  {
    // The newest request decides the slot: a pass without a dongle overwrites an older waiting
    // one, and a pass that got its dongle clears it, so no stale period or cmd_id is retried
    // later.
    std::lock_guard lock(mutex_);
    if (borrowed.needed && !borrowed.lease)
      pending_scan_ = PendingPass{period_ms, cmd_id};
    else
      pending_scan_.reset();
  }
  if (borrowed.needed && !borrowed.lease) {
    Journal::w(RADIO_WORKER_TAG, "Scan ignored: no free dongle (all in use), pending until one is available");
    Journal::controller(RADIO_WORKER_TAG, "start_scan skipped: no free dongle, pending until one is available");
    co_return;
  }
  co_await _run_scan_round_on_dongle_loop(period_ms, std::move(borrowed.lease), false, std::move(cmd_id));
}

void ScanRounds::stop_scan() {
  std::lock_guard lock(mutex_);
  pending_scan_.reset();
}

void ScanRounds::_retry_pending_scan() {
  const auto& d = dongles_;
  const auto pool = d.dongles ? d.dongles->pool() : nullptr;
  PendingPass pass;
  {
    std::lock_guard lock(mutex_);
    if (!pending_scan_ || !pool || !pool->has_free() || !d.loops) return;
    // Taking the pass out under the lock keeps two concurrent calls from posting it twice.
    // start_scan borrows anew, so if the dongle is taken in between, the pass is parked again.
    pass = std::move(*pending_scan_);
    pending_scan_.reset();
  }
  Journal::i(RADIO_WORKER_TAG, "Retrying pending scan after dongle change");
  Journal::controller(RADIO_WORKER_TAG, fmt::format("retrying pending scan (period={}) after dongle change", pass.period_ms));
  // Nobody awaits the posted coroutine, so this callback is where its failure gets logged;
  // cancellation stays silent.
  d.loops->scan_loop()->spawn(start_scan(pass.period_ms, std::move(pass.cmd_id)), [](std::exception_ptr e) {
    if (e && !is_cancellation(e)) Journal::e(RADIO_WORKER_TAG, "start_scan failed: " + detail::failure_text(e));
  });
}

asio::awaitable<void> ScanRounds::_run_scan_round_on_dongle_loop(std::int64_t period_ms, std::optional<DongleLease> lease,
                                                                  bool once, std::string cmd_id) {
  std::optional<TransportSpec> spec;
  std::shared_ptr<EventLoop> loop;
  if (lease) {
    spec = lease->spec;
    loop = dongles_.dongles->pool()->get_loop(lease->spec);
  }
  std::exception_ptr failure;
  std::vector<Report> reports;
  try {
    // A dongle's traffic stays on its own loop, so the dongle passes to a connection without its
    // transport being reopened.
    if (loop && !loop->in_loop_thread()) {
      // With the default timings a 2000 ms period gives 2000 + 5000 + 30000 = 37000 ms. The wait
      // in _discover is bounded at 7000 ms, which leaves the rest for evicting a dead transport on
      // the dongle's loop.
      const auto bound = std::chrono::milliseconds(period_ms) + timings_.grace + timings_.dongle_round_grace;
      reports = co_await run_on(*loop, _run_scan_round(period_ms, spec, once, std::move(cmd_id)), bound);
    } else {
      reports = co_await _run_scan_round(period_ms, spec, once, std::move(cmd_id));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is held back until here so that the lease is returned on success, error and
  // cancellation alike.
  if (lease) dongles_.dongles->return_scan_dongle(*lease);
  if (failure) std::rethrow_exception(failure);
  for (const auto& report : reports) publisher_.publish(report.type, report.fields);
}

asio::awaitable<duver::DiscoveryResult> ScanRounds::_discover(std::int64_t period_ms, const std::optional<TransportSpec>& spec,
                                                              std::string_view tag) {
  if (!radio_) throw std::runtime_error("no BLE back end");
  const std::chrono::milliseconds period(period_ms);
  duver::ClientOptions options;
  if (spec) options = dongles_.dongles->pool()->scanner_kwargs(*spec);
  // Set after scanner_kwargs, whose assignment replaces the whole options object and would wipe
  // this list.
  options.service_uuids = {std::string(RFSTAR_SERVICE_GUID), std::string(SERVICE_GUID)};
  std::exception_ptr failure;
  try {
    co_return co_await with_timeout(radio_->discover(period, std::move(options)), period + timings_.grace);
  } catch (const TimeoutError&) {
    failure = std::current_exception();
  } catch (const duver::DiscoveryTimeout&) {
    failure = std::current_exception();
  }
  // A round that timed out ends with what it found: nothing. Its dongle's transport may be dead.
  Journal::w(RADIO_WORKER_TAG, fmt::format("{} round timed out (dongle lost?), finishing round", tag));
  Journal::controller(RADIO_WORKER_TAG, fmt::format("{} round timed out (dongle lost?), spec={}", tag, spec_text(spec)));
  // The eviction sits after the handlers because C++ allows no co_await inside a catch block. The
  // empty result returned below also counts as an empty round in _note_scan_round_result.
  if (spec) co_await dongles_.dongles->_discard_dongle_transport(spec);
  co_return duver::DiscoveryResult{};
}

asio::awaitable<std::vector<ScanRounds::Report>> ScanRounds::_run_scan_round(std::int64_t period_ms,
                                                                             std::optional<TransportSpec> spec, bool once,
                                                                             std::string cmd_id) {
  const std::string_view tag = once ? "scan_once" : "start_scan";
  std::exception_ptr failure;
  try {
    const auto found = co_await _discover(period_ms, spec, tag);
    WireRecord records = _process_ble_devices(found);
    const std::size_t count = records.size();
    Journal::controller(RADIO_WORKER_TAG, fmt::format("{} result: {} device(s), spec={}", tag, count, spec_text(spec)));
    co_await _note_scan_round_result(spec, count);
    co_return std::vector{result_report(once, std::move(records), cmd_id)};
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation goes on to the caller and is not reported as a scan error.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  const std::string text = detail::failure_text(failure);
  Journal::exception(RADIO_WORKER_TAG, fmt::format("{} failed: {}, spec={}", tag, text, spec_text(spec)));
  std::vector<Report> reports{Report{"error", {{"message", fmt::format("{} failed: {}", tag, text)}}}};
  // The scan that waits for this round ends now, with nothing found, instead of at its own bound.
  if (once) reports.push_back(result_report(once, WireRecord::array(), cmd_id));
  co_return reports;
}

ScanRounds::Report ScanRounds::result_report(bool once, WireRecord devices, const std::string& cmd_id) {
  return Report{once ? "scan_once_result" : "devices", scan_result_fields(std::move(devices), cmd_id)};
}

// A half-dead cached transport shows only as empty rounds: after a few in a row it is evicted.
asio::awaitable<void> ScanRounds::_note_scan_round_result(std::optional<TransportSpec> spec, std::size_t device_count) {
  if (!spec) co_return;
  int empty_rounds = 0;
  {
    std::lock_guard lock(mutex_);
    if (device_count > 0) {
      scan_empty_rounds_.erase(*spec);
      co_return;
    }
    // With the limit of 3, empty rounds bring the count to 1 and 2 and stop at the next line; the
    // third goes on to evict. A round with a device erases the count above, so only rounds in a
    // row add up. Erasing it before the eviction gives the fresh transport three new tries.
    empty_rounds = ++scan_empty_rounds_[*spec];
    if (empty_rounds < SCAN_EMPTY_ROUND_TRANSPORT_RESET) co_return;
    scan_empty_rounds_.erase(*spec);
  }
  const std::string line =
      fmt::format("scan watchdog: {} consecutive empty rounds on {}, discarding cached transport", empty_rounds, *spec);
  Journal::w(RADIO_WORKER_TAG, line);
  Journal::controller(RADIO_WORKER_TAG, line);
  co_await dongles_.dongles->_discard_dongle_transport(spec);
}

WireRecord ScanRounds::_process_ble_devices(const duver::DiscoveryResult& found_devices) {
  WireRecord records = WireRecord::array();
  for (const auto& [address, found] : found_devices) {
    // Discovery also asks for the RFSTAR service, so devices that advertise only that one can
    // arrive here and are dropped.
    if (found.device.name.empty() || !advertises_qrv(found.advertisement)) continue;
    auto record = _serialize_device(found.device, found.advertisement);
    if (!record) continue;
    // The MAC is read before the record is moved into the list; a later connect finds the device
    // under the same text the application receives.
    scanned_.remember((*record)["mac"].get<std::string>(), found.device);
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace sensor
