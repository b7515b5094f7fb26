// Synchronised stream start and stop: validation and busy marks, one worker request, the per-device
// outcome. The two directions differ only in the texts, the request and the bookkeeping below.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>
#include <vector>

#include "sensor/device_hub/hub_core.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/toolbox/named_thread.hpp"

namespace sensor::detail {
namespace {

// The views point at string literals, so they never dangle. The spacing belongs to the texts:
// `busy` ends in a space because the MAC follows it directly, and `pending` begins with one
// because it follows the MAC.
struct DirectionTexts {
  std::string_view name;      // of the warning lines
  std::string_view busy;      // the busy refusal
  std::string_view pending;   // the time-out line's end
  std::string_view type;      // the worker command
};

const DirectionTexts& texts(HubCore::Direction direction) {
  static const DirectionTexts start{"multiStartDataNotification", "already starting ", " may still be starting",
                                    "multi_start_notification"};
  static const DirectionTexts stop{"multiStopDataNotification", "already starting/stopping ", " may still be stopping",
                                   "multi_stop_notification"};
  return direction == HubCore::Direction::start ? start : stop;
}

// Null handles are skipped but repeated ones stay, so the call line shows what the caller passed:
// A, null, A gives ['A', 'A'].
std::string quoted_macs(const Handles& sensors) {
  std::vector<std::string> macs;
  for (const auto& h : sensors) {
    if (h) macs.push_back(fmt::format("'{}'", h->BLEDevice().Address));
  }
  return fmt::format("[{}]", fmt::join(macs, ", "));
}

}  // namespace

// Each MAC is answered once, in order of first appearance, with nulls left out: A, null, B, A
// gives A false, B false. No busy mark is touched, so there is nothing to release afterwards.
std::optional<StreamResults> HubCore::refused_on_link_thread(std::string_view form, const Handles& sensors) const {
  if (!link_->on_own_thread()) return std::nullopt;
  Journal::controller(TAG, fmt::format("{} called: {}", form, quoted_macs(sensors)));
  Journal::e(TAG, fmt::format("{} refused: the worker link's own thread (a state callback) cannot wait for its answer",
                              form));
  StreamResults results;
  std::set<std::string> seen;
  for (const auto& handle : sensors) {
    if (!handle) continue;
    const std::string mac = handle->BLEDevice().Address;
    if (seen.insert(mac).second) results.emplace_back(mac, false);
  }
  return results;
}

// Sorts the sensors into refused ones, answered false in `results`, and participants, whose busy
// mark this request now holds. The marks outlive the call: it must be followed by finish_multi,
// abandon or unsent, or the participants go on being refused as busy.
HubCore::MultiRequest HubCore::prepare_multi(std::string_view form, Direction direction, const Handles& sensors,
                                             const DeviceHub::MultiStartOptions& options, Duration timeout) {
  const auto& t = texts(direction);
  Journal::controller(TAG, fmt::format("{} called: {}", form, quoted_macs(sensors)));
  MultiRequest request{std::string(form), direction, {}, {}, {}, WireRecord::object(), timeout, {}};
  std::set<std::string> seen;
  for (const auto& handle : sensors) {
    if (!handle) continue;
    const std::string mac = handle->BLEDevice().Address;
    // A repeated sensor is dropped before the checks; otherwise its second entry would meet the
    // mark set by its first and add a false result for a MAC that is taking part.
    if (!seen.insert(mac).second) continue;
    auto& core = HandleAccess::core(*handle);
    std::string_view refusal;
    // Compares the handle itself, not just its MAC: a different handle object for a registered MAC
    // is refused too.
    if (registered(mac) != handle) {
      refusal = "unregistered sensor ";
    } else if (!core.is_ready() || !core.has_inited.load()) {
      refusal = "not ready or not inited ";
    } else if (core.is_starting.exchange(true)) {  // the test and the mark in one step
      // Tested last because it changes the flag. A sensor refused earlier keeps its flag
      // untouched, and one found busy stays marked for the operation that owns it.
      refusal = t.busy;
    }
    if (!refusal.empty()) {
      Journal::w(TAG, fmt::format("{}: {}{}", t.name, refusal, mac));
      request.results.emplace_back(mac, false);
      continue;
    }
    // Reached only by accepted sensors, so entry i of `operations`, and of `awaited` for a stop,
    // belongs to participant i. The later steps rely on that index.
    if (direction == Direction::start) {
      request.operations.push_back(core.begin_stream_start());
    } else {
      request.operations.push_back(core.begin_stream_stop());
      request.awaited.push_back(core.awaited_here());
      core.resume_pending.store(false);
    }
    request.participants.push_back(handle);
  }
  // Begun as an array so that the command carries an empty list, not null, when every sensor was
  // refused.
  WireRecord macs = WireRecord::array();
  for (const auto& h : request.participants) macs.push_back(h->BLEDevice().Address);
  request.cmd = {{"type", t.type}, {"device_macs", std::move(macs)}};
  if (direction == Direction::start) {
    request.cmd["max_delay_dispersion_ms"] = options.maxDelayDispersionMs;
    request.cmd["max_attempts"] = options.maxAttempts;
  }
  return request;
}

// Call it once per request: the flag is cleared unconditionally, so a second call could wipe the
// mark of a newer operation. The flag goes last because from then on another request may take the
// handle.
void HubCore::release(const MultiRequest& request) {
  for (std::size_t i = 0; i < request.participants.size(); ++i) {
    auto& core = HandleAccess::core(*request.participants[i]);
    // A start that was applied has handed on what it held already.
    if (request.direction == Direction::start) core.end_start_hold("not confirmed", request.operations[i]);
    core.is_starting.store(false);
  }
}

void HubCore::abandon(const MultiRequest& request) {
  // A start the worker may still be making is taken back, so no stream runs that the handles do not
  // count as running.
  if (request.direction == Direction::start && !request.participants.empty()) {
    WireRecord stop{{"type", "multi_stop_notification"}, {"device_macs", request.cmd.at("device_macs")}};
    // A failed send is only logged, so that the flags and marks below are still put back.
    try {
      link_->send_command(stop);
    } catch (...) {
      Journal::exception(TAG, request.form + ": stop of the unconfirmed start failed");
    }
    // Done while the busy marks are still held, so this false cannot overwrite the state of a
    // newer synchronised start.
    for (const auto& h : request.participants) HandleAccess::core(*h).set_data_transfering(false);
  }
  release(request);
}

// The refused sensors come first in the answer, then the participants. The results are moved out,
// so the request has none left afterwards.
StreamResults HubCore::unsent(MultiRequest& request) {
  release(request);
  for (const auto& h : request.participants) request.results.emplace_back(h->BLEDevice().Address, false);
  return std::move(request.results);
}

// A participant succeeds only if the reply's "result" object holds a boolean true under its MAC.
// With {"A": true, "B": "busy"}, A is confirmed and B is logged with its text and answered false;
// a MAC not listed is logged as "None".
StreamResults HubCore::finish_multi(MultiRequest& request, const std::optional<WireRecord>& reply) {
  const auto& t = texts(request.direction);
  // Stands in for whatever the reply lacks, so both pointers are always valid and a lookup finds
  // no device.
  const WireRecord none;
  const WireRecord* per_device = &none;
  const WireRecord* generations = &none;
  if (reply && reply->is_object()) {
    const auto it = reply->find("result");
    if (it != reply->end() && it->is_object()) {
      per_device = &*it;
    } else if (it != reply->end() && !it->is_null()) {
      // The worker failed the request as a whole: its text stands for every device.
      Journal::w(TAG, fmt::format("{} failed: {}", t.name, result_text(*it)));
    }
    if (const auto g = reply->find("stream_generations"); g != reply->end() && g->is_object()) generations = &*g;
  }
  for (std::size_t i = 0; i < request.participants.size(); ++i) {
    auto& core = HandleAccess::core(*request.participants[i]);
    const std::string mac = core.mac();
    const auto value = per_device->is_object() ? per_device->find(mac) : per_device->end();
    const bool ok = value != per_device->end() && value->is_boolean() && value->get<bool>();
    // `ok` implies a reply, since only a reply can supply the value, so `*reply` below is safe to
    // dereference.
    if (ok) {
      if (request.direction == Direction::start) {
        core.confirm_stream_start(request.operations[i], stream_generation_in(*generations, mac));
      } else {
        core.confirm_stream_stop(request.operations[i], stream_end_in(*reply, mac));
      }
    } else if (reply) {
      Journal::w(TAG, fmt::format("{} failed: {}: {}", t.name, mac,
                                  value != per_device->end() ? result_text(*value) : std::string("None")));
      // A failed stop leaves the flag alone, because nothing has confirmed that the stream ended.
      if (request.direction == Direction::start) core.set_data_transfering(false);
    } else {
      Journal::w(TAG, fmt::format("{}: no result within timeout, {}{}", t.name, mac, t.pending));
    }
    request.results.emplace_back(mac, ok);
  }
  // The marks are held until every outcome has been applied, so no new synchronised request can
  // slip in between.
  if (reply) {
    release(request);
  } else {
    abandon(request);
  }
  return std::move(request.results);
}

void HubCore::after_stream_ends_delivered(std::shared_ptr<const MultiRequest> request, StreamResults results,
                                          std::function<void(StreamResults)> then) {
  if (request->direction != Direction::stop) return then(std::move(results));
  // Holds copies of the results and of `then`, because both are needed again below if the pool
  // does not queue the job; the caller then gets its answer without the wait.
  auto job = [request, results, then]() mutable {
    deliver_stream_ends(*request, results);
    then(std::move(results));
  };
  if (callback_executor_.submit(job) != Submitted::queued) then(std::move(results));
}

void HubCore::deliver_stream_ends(const MultiRequest& request, const StreamResults& results) {
  if (request.direction != Direction::stop) return;
  std::vector<std::pair<std::string, std::function<void()>>> waits;  // a thread's name, the wait
  for (std::size_t i = 0; i < request.participants.size(); ++i) {
    const auto& handle = request.participants[i];
    auto& core = HandleAccess::core(*handle);
    // Matched by MAC, not by index, because refused sensors precede the participants in `results`:
    // with A refused and B stopped, B is participant 0 but result 1.
    const bool stopped = std::any_of(results.begin(), results.end(),
                                     [&](const auto& result) { return result.first == core.mac() && result.second; });
    if (stopped) {
      waits.emplace_back("StreamEnd-" + core.mac(), [handle, form = request.form, awaited = request.awaited[i]] {
        // A failure is kept inside its own wait, so it cannot stop the remaining waits or the
        // caller's continuation.
        try {
          HandleAccess::core(*handle).deliver_stream_end(form, awaited);
        } catch (const std::exception& e) {
          Journal::e(TAG, fmt::format("{}: waiting for the last batches of {} failed: {}", form,
                                      handle->BLEDevice().Address, e.what()));
        }
      });
    }
  }
  if (waits.empty()) return;
  // One on this thread, the others beside it; each ends within its own bound, and all are joined here.
  std::vector<NamedThread> beside;
  // Starts at 1 because the first wait runs on this thread: three stopped streams need two extra
  // threads, and one needs none.
  for (std::size_t i = 1; i < waits.size(); ++i) {
    try {
      beside.emplace_back(waits[i].first, waits[i].second);
    } catch (const std::system_error&) {
      // Runs to its end before the next thread is requested, so here the bounds add up instead of
      // overlapping.
      waits[i].second();  // no thread to be had: in turn
    }
  }
  waits.front().second();
}

}  // namespace sensor::detail
