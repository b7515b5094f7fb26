// Capture replay: a capture's recorded notifications decoded again through a data context of the
// replay's own and published as "signal_frame" messages, as from a live stream, paced as recorded.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/decode_state/capture_decoding.hpp"
#include "sensor/decode_state/capture_steps.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/radio_worker/command_dispatcher.hpp"
#include "sensor/radio_worker/radio_worker.hpp"
#include "sensor/radio_worker/stream_handlers.hpp"
#include "sensor/toolbox/bridges.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"
#include "sensor/toolbox/path_text.hpp"
#include "sensor/toolbox/pytext.hpp"
#include "sensor/trace_store/bin_reader.hpp"

namespace sensor {

namespace {

namespace ts = trace_store;

// A command value's truth, as the application's language takes it.
bool truth_of(const WireRecord& value) {
  switch (value.type()) {
    case WireRecord::value_t::boolean: return value.get<bool>();
    case WireRecord::value_t::number_integer:
    case WireRecord::value_t::number_unsigned:
    case WireRecord::value_t::number_float: return value.get<double>() != 0.0;
    case WireRecord::value_t::string:
    case WireRecord::value_t::array:
    case WireRecord::value_t::object: return !value.empty();
    default: return false;
  }
}

// The stretches of a capture a replay did not read as records of a known kind, as its answer tells them in file
// order: the first ones each with its offset, the rest summed, so the answer of a capture damaged all over stays
// short.
class DamageTold {
 public:
  void add(const ts::CaptureDamage& stretch) {
    if (named_.size() < NAMED) {
      named_.push_back(stretch);
      return;
    }
    Sum& sum = stretch.records > 0 ? more_runs_ : more_unread_;
    ++sum.stretches;
    sum.records += stretch.records;
    sum.bytes += stretch.bytes_unread;
  }
  std::string text() const {
    std::string text;
    for (const auto& stretch : named_) {
      if (stretch.records > 0)
        text += fmt::format("; {} at offset {}: {} bytes skipped", ts::unknown_kind_text(stretch.records),
                            stretch.offset, stretch.bytes_unread);
      else
        text += fmt::format("; damaged at offset {}: {} bytes unread", stretch.offset, stretch.bytes_unread);
    }
    if (more_runs_.stretches > 0)
      text += fmt::format("; {} more run{}: {}, {} bytes skipped", more_runs_.stretches,
                          more_runs_.stretches == 1 ? "" : "s", ts::unknown_kind_text(more_runs_.records),
                          more_runs_.bytes);
    if (more_unread_.stretches > 0)
      text += fmt::format("; {} more damaged stretch{}: {} bytes unread", more_unread_.stretches,
                          more_unread_.stretches == 1 ? "" : "es", more_unread_.bytes);
    return text;
  }

 private:
  struct Sum {
    std::uint64_t stretches = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
  };
  static constexpr std::size_t NAMED = 10;
  std::vector<ts::CaptureDamage> named_;
  Sum more_runs_;
  Sum more_unread_;
};

// One run of "replay_bin", on the worker's main loop.
class CaptureReplay {
 public:
  CaptureReplay(std::string mac, std::string path, bool realtime, const ReplayControl& control, ReplayPacer& pacer,
                CaptureFeed::Options feed)
      : mac_(std::move(mac)),
        path_(std::move(path)),
        realtime_(realtime),
        control_(control),
        pacer_(pacer),
        decoding_(*EventLoop::current(), std::move(feed)) {}

  // The answer's text, and whether it reports success.
  asio::awaitable<std::pair<bool, std::string>> run() {
    std::string error;
    try {
      auto outlining = outline_capture();
      if (co_await std::move(outlining)) {
        auto reading = read_records();
        co_await std::move(reading);
      }
      auto finish = decoding_.feed().finish();
      co_await std::move(finish);
      // A replay left before it reached the capture's configuration has not found it missing.
      if (!left_ && !decoding_.feed().configured()) {
        error = "Error: no config record found in bin file";
        Journal::e(RADIO_WORKER_TAG, fmt::format("Replay failed: {} {}", mac_, error), mac_);
      }
    } catch (...) {
      const auto failure = std::current_exception();
      if (is_cancellation(failure)) throw;
      Journal::exception(RADIO_WORKER_TAG, "Replay failed: " + mac_, mac_);
      error = "Error: " + detail::failure_text(failure);
    }
    if (!error.empty()) co_return std::pair{false, error};
    // No one asked for a replay cut short at the deadline: it did not do what was asked.
    if (stopped_ && control_.deadline_passed.load())
      co_return std::pair{false, fmt::format("Error: replay stopped at the sender's deadline after {} packets (skipped {})",
                                             packets_, skipped_)};
    const std::string what = stopped_ ? "OK: replay stopped after" : "OK: replayed";
    std::string text = fmt::format("{} {} packets (skipped {})", what, packets_, skipped_);
    // After the text callers read: what of the capture could not be read, in file order.
    text += damage_.text();
    co_return std::pair{true, std::move(text)};
  }

  // Ends the replay's decoding; what the data pump still publishes afterwards is not counted.
  void close() noexcept { decoding_.feed().close(); }
  // A stop or the worker's exit came: the feed's wait in progress ends. Any thread.
  void interrupt() noexcept { decoding_.feed().interrupt(); }

  std::uint64_t published() const {
    const auto& ctx = decoding_.feed().context();
    return ctx ? ctx->_published_signal_frame_msgs.load() : 0;
  }

 private:
  // A first reading of the capture, for what its records in file order tell too late: the streams a
  // synchronised start gave up, none of whose batches may be published, and each recording's first
  // configuration. False once the replay leaves: a stop or pause sent right behind the replay takes effect
  // before anything is read, and one sent while a large capture is read, within a turn.
  asio::awaitable<bool> outline_capture() {
    // Gives the loop up as often as the hand-over does at a full raw queue.
    constexpr std::size_t RECORDS_PER_TURN = DUVER_DATA_QUEUE_MAXSIZE;
    auto reader = ts::iter_bin_records(path_);
    CaptureOutline outline;
    for (std::size_t read = 0;; ++read) {
      if (read % RECORDS_PER_TURN == 0) {
        co_await pacer_.give_way();
        if (leaving()) co_return false;
      }
      auto record = reader.next();
      if (!record) break;
      outline.read(*record);
    }
    outline_ = std::move(outline);
    co_return true;
  }

  asio::awaitable<void> read_records() {
    auto reader = ts::iter_bin_records(path_);
    CaptureSteps steps(std::move(outline_));
    while (auto record = reader.next()) {
      for (const auto& stretch : reader.damage()) damage_.add(stretch);
      if (leaving()) co_return;
      co_await pacer_.hold_while_paused(control_);
      if (leaving()) co_return;
      steps.read(std::move(*record));
      if (!co_await take_steps(steps)) co_return;
    }
    for (const auto& stretch : reader.damage()) damage_.add(stretch);
    steps.end();
    co_await take_steps(steps);
  }

  // Carries out the steps the records read so far let go, in order; false once the replay leaves.
  asio::awaitable<bool> take_steps(CaptureSteps& steps) {
    using Kind = CaptureStep::Kind;
    while (auto step = steps.next()) {
      if (step->kind == Kind::packet) {
        co_await hand_over(std::move(*step));
      } else if (step->kind == Kind::config || step->kind == Kind::config_ahead) {
        co_await apply_config(*step);
      } else {
        co_await decoding_.take(*step);
      }
      if (leaving()) co_return false;
    }
    co_return true;
  }

  // Leaves the record loop on a stop or the worker's exit; only a stop makes the answer say so.
  bool leaving() {
    if (!pacer_.ending(control_)) return false;
    left_ = true;
    stopped_ = control_.stop.load();
    return true;
  }

  // A configuration that cannot be applied is logged and passed over: the packets after it are decoded with
  // the one in force. A damaged record taken ahead is told where it stands.
  asio::awaitable<void> apply_config(const CaptureStep& step) {
    try {
      // Awaited apart from the test: g++ 12 miscompiles a co_await in this condition (an illegal instruction
      // where the coroutine resumes).
      auto taking = decoding_.take_config(step);
      const auto refusal = co_await std::move(taking);
      if (!refusal)
        Journal::i(RADIO_WORKER_TAG, "Replay config applied: " + mac_, mac_);
      else if (step.kind == CaptureStep::Kind::config)
        Journal::e(RADIO_WORKER_TAG, fmt::format("Replay config record failed: {}: {}", mac_, *refusal), mac_);
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      Journal::exception(RADIO_WORKER_TAG, "Replay config record failed: " + mac_, mac_);
    }
  }

  asio::awaitable<void> hand_over(CaptureStep packet) {
    if (!decoding_.decodes(packet)) {
      ++skipped_;
      co_return;
    }
    decoding_.note_first_packet(packet);
    ts::BinRecord& record = packet.record;
    // A stamp that cannot be a date is damage: no gap leads into it or out of it, as the capture's duration,
    // which bounds the sender's wait, counts none.
    const bool dated = ts::stamp_is_date(record.ts_ms);
    if (realtime_ && dated && previous_ts_ && record.ts_ms > *previous_ts_) {
      co_await pacer_.wait_gap(std::chrono::milliseconds(record.ts_ms - *previous_ts_), control_);
      if (leaving()) co_return;
    }
    if (dated) previous_ts_ = record.ts_ms;
    const bool handed = co_await decoding_.feed().feed(std::move(record.payload));
    if (!handed || leaving()) co_return;
    ++packets_;
  }

  const std::string mac_;
  const std::string path_;
  const bool realtime_;
  const ReplayControl& control_;
  ReplayPacer& pacer_;
  CaptureDecoding decoding_;
  std::uint64_t packets_ = 0;
  std::uint64_t skipped_ = 0;
  CaptureOutline outline_;  // from the first reading, until the second takes it
  std::optional<std::uint64_t> previous_ts_;  // of the last packet handed over whose stamp is a date
  DamageTold damage_;     // what of the capture was not read as records of a known kind
  bool left_ = false;     // on a stop or the worker's exit, before the capture's end
  bool stopped_ = false;  // on a stop
};

}  // namespace

std::shared_ptr<ReplayControl> WorkerStreams::replay_of(const std::string& mac) const {
  std::lock_guard lock(replays_mutex_);
  const auto it = replays_.find(mac);
  return it == replays_.end() ? nullptr : it->second;
}

bool WorkerStreams::pause_replay(const std::string& mac, bool paused) {
  const auto control = replay_of(mac);
  if (control) control->paused = paused;
  return control != nullptr;
}

bool WorkerStreams::stop_replay(const std::string& mac) {
  const auto control = replay_of(mac);
  if (control) control->request_stop();
  return control != nullptr;
}

asio::awaitable<void> WorkerStreams::replay_bin(WireRecord cmd) {
  const std::string mac = command_mac(cmd);
  if (mac.empty()) throw std::invalid_argument("replay_bin needs a device_mac");
  const WireRecord path = command_field(cmd, "path");
  const std::string path_text = path.is_string() ? path.get<std::string>() : std::string();
  const bool realtime = truth_of(command_field(cmd, "realtime"));
  if (const auto why = path_text_refusal(path_text)) {
    answer(cmd, false, fmt::format("Error: cannot replay {}: {}", printable_text(path_text), *why));
    co_return;
  }
  // A live stream and a replay of one device would interleave their batches at the application.
  if (const auto live = worker_.devices().data_ctx(mac); live && live->isDataTransfering()) {
    answer(cmd, false, "Error: device is streaming, stop data notification before replay");
    co_return;
  }
  const auto control = std::make_shared<ReplayControl>();
  {
    std::lock_guard lock(replays_mutex_);
    if (!replays_.emplace(mac, control).second) {
      answer(cmd, false, "Error: replay already running");
      co_return;
    }
  }
  struct Registration {
    WorkerStreams& streams;
    const std::string& mac;
    ~Registration() {
      std::lock_guard lock(streams.replays_mutex_);
      streams.replays_.erase(mac);
    }
  } registration{*this, mac};

  Journal::i(RADIO_WORKER_TAG,
             fmt::format("Replay bin start: {} file={} realtime={}", mac, path_text, py_bool(realtime)), mac);
  MessagePublisher& publisher = worker_.publisher();
  EventLoop& loop = *EventLoop::current();
  CaptureFeed::Options feed;
  feed.mac = mac;
  feed.source = "replay";
  feed.on_device_info_changed = [&publisher, mac](const nlohmann::ordered_json& fields) {
    publisher.publish("device_info_update", {{"device_mac", mac}, {"fields", fields}});
  };
  // The replay's own context decodes on this loop, between the replay's waits.
  feed.start_consumer = [this, &loop, mac](const std::shared_ptr<DeviceHandleDataCtx>& ctx) {
    const TaskHandle pump = loop.spawn(run_data_pump(mac, ctx, [] { return true; }), [mac](std::exception_ptr e) {
      report_detached_outcome("replay data pump " + mac, e);
    });
    if (!pump) throw LoopClosedError(loop.name());
  };
  feed.keep_going = [this, control] { return !control->stop.load() && !worker_.should_exit(); };
  feed.timings = timings_.replay_feed;

  CaptureReplay replay(mac, path_text, realtime, *control, pacer_, std::move(feed));
  control->set_stop_hook([&replay] { replay.interrupt(); });
  struct Unhook {
    ReplayControl& control;
    ~Unhook() { control.set_stop_hook({}); }
  } const unhook{*control};
  // Past the sender's deadline no one takes the answer, and the handle no longer takes the batches.
  asio::steady_timer expiry(co_await asio::this_coro::executor, MultiStream::deadline_of(command_field(cmd, "deadline_ms")));
  if (expiry.expiry() != MultiStream::NO_DEADLINE) {
    expiry.async_wait([control, mac](std::error_code ec) {
      if (ec) return;
      Journal::w(RADIO_WORKER_TAG, "Replay bin past the sender's deadline, stopping: " + mac, mac);
      control->deadline_passed = true;
      control->request_stop();
    });
  }
  const auto [ok, result] = co_await replay.run();
  expiry.cancel();
  const std::uint64_t published = replay.published();
  replay.close();
  Journal::i(RADIO_WORKER_TAG, fmt::format("Replay bin finished: {} {}", mac, result), mac);
  answer(cmd, ok, result, {{"published_data_msgs", published}});
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_BEGIN
}
SENSOR_GCC_FRAME_DELETE_FALSE_POSITIVE_END

}  // namespace sensor
