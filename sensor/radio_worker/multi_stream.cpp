/*
 * Starts and stops the streams of several devices as one group and answers with a record from MAC
 * to true or a reason text. A command becomes a list of distinct devices; a start first stops
 * those already streaming, looks them up again and hands them, with the idle ones, to repeated
 * aligned attempts. Whatever operation a pass carries, it runs through one_pass, which dispatches
 * to each device's own loop and then collects the outcomes in turn. The sender's deadline shortens
 * the waits on the way, except in passes that abandon streams. The lookup and the timings are
 * const members, so calls share no changing state through the object.
 */
#include "sensor/radio_worker/multi_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/message_publisher.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

namespace {

std::vector<std::string> macs_of(const std::vector<TargetPtr>& targets) {
  std::vector<std::string> macs;
  for (const auto& t : targets) macs.push_back(t->mac());
  return macs;
}

// The operation keeps its target alive: a wait that timed out leaves it running on its loop.
asio::awaitable<void> run_holding(TargetPtr target,
                                  asio::awaitable<void> (StreamTarget::*op)(std::shared_ptr<duver::SyncWriteGate>),
                                  std::shared_ptr<duver::SyncWriteGate> gate) {
  co_await ((*target).*op)(std::move(gate));
}

}  // namespace

bool all_true(const WireRecord& results) {
  // The type is tested first, so a reason text such as "Timeout" counts as not true instead of
  // being read as a boolean.
  return std::all_of(results.begin(), results.end(), [](const WireRecord& v) { return v.is_boolean() && v.get<bool>(); });
}

MultiStream::MultiStream(TargetLookup lookup, Timings timings) : lookup_(std::move(lookup)), timings_(timings) {}

// A kind of value that yields no number leaves n empty and gets the default. Traced: 2.9 gives 2,
// "5" gives 5, false gives 0 and is raised to 1, null gives 3.
int MultiStream::attempts_of(const WireRecord& value) {
  std::optional<long long> n;
  if (value.is_boolean()) {
    n = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    // Tested before the signed branch, because an unsigned value also counts as an integer there
    // and one above the signed range would turn negative. Capping it while still unsigned keeps a
    // huge count huge.
    n = static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<int>::max()));
  } else if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // NaN and the infinities leave n empty, so they get the default. The clamp is done on the
    // double, since casting a double outside the target's range is undefined.
    if (std::isfinite(d)) n = static_cast<long long>(std::clamp(d, -1.0, double(std::numeric_limits<int>::max())));
  } else if (value.is_string()) {
    n = py_int(value.get_ref<const std::string&>());
  }
  if (!n) return MAX_ATTEMPTS;
  return static_cast<int>(std::clamp<long long>(*n, 1, std::numeric_limits<int>::max()));
}

MultiStream::Deadline MultiStream::deadline_of(const WireRecord& value) {
  // Only an integer sets a deadline: a float such as 1500.0 leaves the operation without one.
  return value.is_number_integer() ? steady_at_ms(value.get<std::int64_t>()) : NO_DEADLINE;
}

std::chrono::milliseconds MultiStream::device_wait_until(Deadline deadline) const {
  if (deadline == NO_DEADLINE) return timings_.device_wait;
  // Rounded up, so a fraction of a millisecond still left counts as 1 and not as 0. With a device
  // wait of 25 s, a deadline 400 ms away gives 400 ms, one a minute away gives 25 s, and one
  // already past gives zero instead of a negative wait.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds::zero(), timings_.device_wait);
}

double MultiStream::dispersion_limit_of(const WireRecord& value) {
  // NaN is refused because every comparison with it is false: the spread check in start_aligned
  // would then accept any spread.
  if (!value.is_number() || std::isnan(value.get<double>()))
    throw std::invalid_argument("max_delay_dispersion_ms must be a number of milliseconds, got " + py_repr(value));
  return value.get<double>();
}

std::string MultiStream::first_packet_timeout_text() const {
  // Counted as a double to keep the fraction: 1500 ms are 1.5 seconds, where whole seconds would
  // give 1.
  return py_float(std::chrono::duration<double>(timings_.first_packet_timeout).count());
}

std::vector<std::pair<std::string, TargetOrReason>> MultiStream::sort_devices(const WireRecord& cmd) const {
  WireRecord macs = command_field(cmd, "device_macs");
  // Null and false both mean an empty list, which leads to an empty result. Other values that are
  // no array, true among them, are refused.
  if (macs.is_null() || (macs.is_boolean() && !macs.get<bool>())) macs = WireRecord::array();
  if (!macs.is_array()) throw std::invalid_argument("device_macs must be a list of MACs, got " + py_repr(macs));
  std::vector<std::pair<std::string, TargetOrReason>> devices;
  std::set<std::string> seen;
  for (const auto& item : macs) {
    // One item that is no text refuses the whole command; no operation has been dispatched to a
    // device by then.
    if (!item.is_string()) throw std::invalid_argument("device_macs must be a list of MACs, got " + py_repr(macs));
    const std::string& mac = item.get_ref<const std::string&>();
    // A MAC listed twice is one device: one party of the gate, one entry of the answer.
    if (seen.insert(mac).second) devices.emplace_back(mac, lookup_(mac));
  }
  return devices;
}

// Say A is idle, B streams and the lookup refuses C: C's reason goes straight into the result, B
// is stopped and looked up again, then A and B enter start_aligned together. Had B's stop failed,
// B would get that failure as its entry and A would start alone.
asio::awaitable<WireRecord> MultiStream::start(const WireRecord& cmd) {
  Journal::controller(RADIO_WORKER_TAG, "multi_start_notification: " + py_repr(command_field(cmd, "device_macs")));
  // Checked before anything is touched: a limit found unusable later would leave streams running.
  const WireRecord limit = command_field(cmd, "max_delay_dispersion_ms");
  const double max_dispersion_ms = dispersion_limit_of(limit);
  const int max_attempts = attempts_of(command_field(cmd, "max_attempts"));
  const Deadline deadline = deadline_of(command_field(cmd, "deadline_ms"));

  WireRecord result = WireRecord::object();
  // Declared outside the try block because idle is also the list of devices to abandon when
  // something throws. Restarted devices join it only after their stop succeeded.
  std::vector<TargetPtr> idle, streaming;
  for (auto& [mac, found] : sort_devices(cmd)) {
    if (const auto* reason = std::get_if<std::string>(&found)) {
      result[mac] = *reason;
      continue;
    }
    const TargetPtr& target = std::get<TargetPtr>(found);
    (target->streaming() ? streaming : idle).push_back(target);
  }

  std::exception_ptr failure;
  try {
    if (!streaming.empty()) {
      // Restarted with the others, so their streams share the new start moment.
      Journal::controller(RADIO_WORKER_TAG, "multi_start_notification restart (stop first): " + py_list(macs_of(streaming)));
      const WireRecord stops = co_await stop_once(streaming, "multi_start_notification restart stop", deadline);
      for (const auto& target : streaming) {
        // The record is const, so the key must exist; one_pass writes an entry for each target it
        // is given.
        const WireRecord& stopped = stops[target->mac()];
        if (stopped != true) {
          result[target->mac()] = stopped;
          continue;
        }
        // Looked up anew because the stop suspended this coroutine, and the device may no longer
        // be able to take part.
        TargetOrReason again = lookup_(target->mac());
        if (const auto* reason = std::get_if<std::string>(&again)) {
          result[target->mac()] = *reason;
        } else {
          idle.push_back(std::get<TargetPtr>(again));
        }
      }
    }
    if (!idle.empty()) {
      const WireRecord aligned = co_await start_aligned(idle, max_dispersion_ms, max_attempts, deadline);
      for (const auto& [mac, value] : aligned.items()) result[mac] = value;
    }
  } catch (...) {
    // Only stored here, since co_await is not allowed inside a catch handler; the cleanup pass
    // runs after it and then the stored exception is raised again.
    failure = std::current_exception();
    if (is_cancellation(failure)) throw;
  }
  if (failure) {
    // Nothing started here may be left streaming by a start that failed.
    if (!idle.empty()) co_await abandon_once(idle);
    std::rethrow_exception(failure);
  }
  co_return result;
}

asio::awaitable<WireRecord> MultiStream::stop(const WireRecord& cmd) {
  Journal::controller(RADIO_WORKER_TAG, "multi_stop_notification: " + py_repr(command_field(cmd, "device_macs")));
  WireRecord result = WireRecord::object();
  // Only devices that stream join the pass. The gate is sized by the number of targets, so an idle
  // device must not be counted as a party with nothing to write.
  std::vector<TargetPtr> streaming;
  for (auto& [mac, found] : sort_devices(cmd)) {
    if (const auto* reason = std::get_if<std::string>(&found)) {
      result[mac] = *reason;
    } else if (std::get<TargetPtr>(found)->streaming()) {
      streaming.push_back(std::get<TargetPtr>(found));
    } else {
      result[mac] = true;  // nothing to send
    }
  }
  if (!streaming.empty()) {
    const Deadline deadline = deadline_of(command_field(cmd, "deadline_ms"));
    const WireRecord stops = co_await stop_once(streaming, "multi_stop_once", deadline);
    for (const auto& [mac, value] : stops.items()) result[mac] = value;
  }
  co_return result;
}

// The list of targets shrinks when a device fails to stop between attempts; excluded keeps the
// reason for such a device. Success answers true for the targets still in the list, failure gives
// each its own start error or the shared last reason, and excluded entries appear in both answers.
asio::awaitable<WireRecord> MultiStream::start_aligned(std::vector<TargetPtr> targets, double max_dispersion_ms,
                                                       int max_attempts, Deadline deadline) {
  WireRecord last_results = WireRecord::object();
  std::string last_reason = "unknown";
  WireRecord excluded = WireRecord::object();
  // A whole limit is printed as an integer, so 5.0 reads "5" in the reason while 2.5 keeps its
  // fraction.
  const std::string limit_text = py_repr(std::trunc(max_dispersion_ms) == max_dispersion_ms
                                             ? WireRecord(static_cast<std::int64_t>(max_dispersion_ms))
                                             : WireRecord(max_dispersion_ms));
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    const WireRecord start_results = co_await start_once(targets, deadline);
    last_results = start_results;
    WireRecord fail_note = WireRecord::object();
    for (const auto& [mac, value] : start_results.items())
      if (value != true) fail_note[mac] = value;
    if (!fail_note.empty()) {
      last_reason = "start failed: " + py_repr(fail_note);
    } else {
      // Waited for only when every start succeeded; with one start failed the attempt is lost
      // already and the wait would only delay the retry.
      const auto delays = co_await await_first_packet_delays(targets, timings_.first_packet_timeout, deadline);
      std::vector<std::string> missing;
      for (const auto& target : targets) {
        const bool seen = std::any_of(delays.begin(), delays.end(), [&](const auto& d) { return d.first == target->mac(); });
        if (!seen) missing.push_back(target->mac());
      }
      if (!missing.empty()) {
        last_reason = fmt::format("no first packet within {}s: {}", first_packet_timeout_text(), py_list(missing));
      } else {
        // front() exists here: start passes a list that is not empty, the loop ends once the list
        // runs empty, and no target is missing from delays.
        std::int64_t lowest = delays.front().second, highest = lowest;
        WireRecord delay_map = WireRecord::object();
        for (const auto& [mac, delay] : delays) {
          lowest = std::min(lowest, delay);
          highest = std::max(highest, delay);
          delay_map[mac] = delay;
        }
        const std::int64_t dispersion = highest - lowest;
        Journal::controller(RADIO_WORKER_TAG, fmt::format("multi_start attempt {}: delays={}, dispersion={}ms", attempt,
                                             py_repr(delay_map), dispersion));
        // A spread equal to the limit passes. With a limit of 5, delays of 12, 14 and 17 ms spread
        // by 5 and are accepted, while 12, 14 and 18 spread by 6 and lead to another attempt.
        if (max_dispersion_ms < 0 || !(static_cast<double>(dispersion) > max_dispersion_ms)) {
          WireRecord result = excluded;
          for (const auto& target : targets) result[target->mac()] = true;
          co_return result;
        }
        last_reason = fmt::format("first packet delay dispersion {}ms > {}ms", dispersion, limit_text);
      }
    }
    // The last attempt leaves without stopping here, because the pass after the loop does that.
    if (attempt == max_attempts) break;
    // Checked after an attempt, not before, so the first one is made even when the deadline has
    // already passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      last_reason += " (no time left for another attempt)";
      break;
    }
    Journal::controller(RADIO_WORKER_TAG, fmt::format("multi_start attempt {} failed, restarting: {}", attempt, last_reason));
    // Devices that started well are stopped too, since all must share the next start moment.
    const WireRecord stops = co_await abandon_once(targets);
    for (const auto& [mac, value] : stops.items()) {
      if (value == true) continue;
      const std::string reason = value.is_string() ? value.get<std::string>() : py_repr(value);
      excluded[mac] = "stop failed during retry: " + reason;
      Journal::e(RADIO_WORKER_TAG, fmt::format("multi_start retry stop failed: {}: {}", mac, reason), mac);
    }
    // A device that failed to stop may still be streaming and cannot be aligned. Dropping it also
    // sizes the next gate correctly: if B of A, B and C fails, the next pass has two parties.
    std::erase_if(targets, [&](const TargetPtr& t) { return excluded.contains(t->mac()); });
    if (targets.empty()) break;
  }
  // A device reported failed is not left streaming.
  if (!targets.empty()) co_await abandon_once(targets);
  WireRecord result = excluded;
  // A device that did start gets the group's reason, one that did not keeps its own. If A started
  // and B timed out, A reads "start failed: ..." with B's failure in it and B reads "Timeout".
  for (const auto& [mac, value] : last_results.items()) {
    if (!excluded.contains(mac)) result[mac] = value == true ? WireRecord(last_reason) : value;
  }
  Journal::controller(RADIO_WORKER_TAG, fmt::format("multi_start failed after {} attempts: {}", max_attempts, last_reason));
  co_return result;
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_BEGIN
}
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_END

asio::awaitable<WireRecord> MultiStream::start_once(const std::vector<TargetPtr>& targets, Deadline deadline) {
  co_return co_await one_pass(targets, &StreamTarget::start, "multi_start_once", deadline);
}

asio::awaitable<WireRecord> MultiStream::stop_once(const std::vector<TargetPtr>& targets, std::string_view what,
                                                   Deadline deadline) {
  co_return co_await one_pass(targets, &StreamTarget::stop, what, deadline);
}

asio::awaitable<WireRecord> MultiStream::abandon_once(const std::vector<TargetPtr>& targets) {
  // No deadline here: the cleanup gets the full device wait even when the sender's time is up.
  co_return co_await one_pass(targets, &StreamTarget::abandon, "multi_stop_once", NO_DEADLINE);
}

asio::awaitable<WireRecord> MultiStream::one_pass(const std::vector<TargetPtr>& targets, Operation op,
                                                  std::string_view what, Deadline deadline) {
  // Shared ownership, because an operation that outlives its wait still holds the gate after this
  // pass has returned.
  const auto gate = std::make_shared<duver::SyncWriteGate>(static_cast<int>(targets.size()), timings_.gate_timeout);
  // Every operation is under way before the first wait begins.
  std::vector<std::optional<Dispatched<void>>> pending;
  // Grows in step with pending, one entry per target in either branch, so index i means the same
  // device in all three lists.
  std::vector<std::string> refused;
  for (const auto& target : targets) {
    const std::string& mac = target->mac();
    try {
      auto started = dispatch(target->command_loop(), run_holding(target, op, gate));
      pending.emplace_back(co_await std::move(started));
      refused.emplace_back();
      Journal::d(RADIO_WORKER_TAG, [&] { return fmt::format("{} dispatched to device loop: {}", what, mac); }, mac);
    } catch (const LoopClosedError& e) {
      pending.emplace_back();
      refused.emplace_back(e.what());
    }
  }
  WireRecord results = WireRecord::object();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& mac = targets[i]->mac();
    if (!pending[i]) {
      Journal::e(RADIO_WORKER_TAG, fmt::format("{} failed: {}: {}", what, mac, refused[i]), mac);
      results[mac] = refused[i];
      continue;
    }
    try {
      co_await pending[i]->wait(device_wait_until(deadline));
      results[mac] = true;
    } catch (const TimeoutError&) {
      Journal::e(RADIO_WORKER_TAG, fmt::format("{} timeout: {}", what, mac), mac);
      // Only the wait has ended. The operation may still complete later, so a start answered this
      // way can yet turn the stream on; start_aligned therefore abandons these devices as well.
      results[mac] = "Timeout";
    } catch (...) {
      // A failure becomes that device's text, and the loop goes on to collect the others.
      // Cancellation ends the whole pass.
      const auto failure = std::current_exception();
      if (is_cancellation(failure)) throw;
      Journal::exception(RADIO_WORKER_TAG, fmt::format("{} failed: {}", what, mac), mac);
      results[mac] = detail::failure_text(failure);
    }
  }
  co_return results;
}

asio::awaitable<std::vector<std::pair<std::string, std::int64_t>>> MultiStream::await_first_packet_delays(
    const std::vector<TargetPtr>& targets, std::chrono::milliseconds timeout, Deadline sender_deadline) {
  // The earlier of the two limits wins: with a timeout of 2000 ms and 300 ms left to the sender,
  // polling ends after 300 ms. If the sender's deadline is already past, no device is checked and
  // the list comes back empty.
  const auto deadline = std::min(std::chrono::steady_clock::now() + timeout, sender_deadline);
  std::vector<std::pair<std::string, std::int64_t>> delays;
  std::vector<bool> found(targets.size(), false);
  while (std::chrono::steady_clock::now() < deadline && delays.size() < targets.size()) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (found[i]) continue;
      // Measured at the packet's arrival: the poll only bounds how late the check notices it.
      const auto delay = targets[i]->first_packet_delay_ms();
      if (!delay) continue;
      found[i] = true;
      delays.emplace_back(targets[i]->mac(), *delay);
    }
    // Leaves before the sleep, so the last packet found does not cost one more poll interval.
    if (delays.size() == targets.size()) break;
    co_await sleep_for(timings_.first_packet_poll);
  }
  co_return delays;
}

}  // namespace sensor
