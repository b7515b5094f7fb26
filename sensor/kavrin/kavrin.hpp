#pragma once
// The protocol object of one connected sensor: its BLE link, the command/response exchange over the
// command characteristic, and the command set. Every BLE operation runs on the protocol loop; callers
// on other loops reach it through _run_in_kavrin_loop.
//
// Create it with std::make_shared: operations that outlive their caller (a detached disconnect,
// response routing) keep the object alive.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "duver/client.hpp"
#include "sensor/journal/journal.hpp"
#include "sensor/kavrin/capture_recorder.hpp"
#include "sensor/kavrin/cross_loop.hpp"
#include "sensor/kavrin/legacy_converters.hpp"
#include "sensor/kavrin/protocol.hpp"
#include "sensor/kavrin/raw_data_records.hpp"
#include "sensor/kavrin/response_channel.hpp"
#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/toolbox/async_mutex.hpp"
#include "sensor/toolbox/bounded_queue.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/toolbox/run_on.hpp"
#include "sensor/toolbox/settings.hpp"
#include "sensor/trace_store/bin_format.hpp"

namespace sensor::kavrin {

using namespace std::chrono_literals;

// Every bound of the protocol object; tests shorten them.
struct Timings {
  Duration write = 2s;           // one command write (a gated write adds the gate's own time-out)
  Duration reply = 2s;           // the reply to one command
  // The reply to a universal stream's switch, as long as the other families' notification switch: it comes in
  // line with the stream's data and is read once every frame before it is parsed, so a loaded machine's
  // backlog delays it far beyond an idle command's reply.
  Duration stream_switch_reply = TIMEOUT;
  Duration link = TIMEOUT;       // each connect attempt, notification start and disconnect
  Duration settle = 500ms;       // after the library's connect has returned
  Duration retry_pause = 1s;     // after a failed connect attempt other than the last
  // At most one "queue full" warning per handler in this interval: a stalled parser meets a full
  // queue at every packet, and the packets go to recovery without waiting.
  Duration queue_full_warn_interval = QUEUE_FULL_WAIT_TIMEOUT;
};

// The last failed command write: wall-clock seconds and the command.
struct CommandFailure {
  double time = 0.0;
  Command cmd{};
};

// The legacy sample converters are Kavrin's static operations (Kavrin::_convert_euler and so on).
class Kavrin : public LegacyConverters, public std::enable_shared_from_this<Kavrin> {
 public:
  using RawQueue = kavrin::RawQueue;
  using FirstPacketDelayCallback = std::function<void(std::uint32_t delay_ms)>;
  using StreamStartCallback = std::function<void(std::uint32_t ts_ms, std::int64_t wall_ms)>;
  static constexpr int kConnectAttempts = 3;
  static constexpr int kRfstarAttMtu = 511;
  static constexpr int kDefaultAttMtu = 247;

  // `backend` makes the BLE client at connect; `client_kwargs` are its back-end settings.
  Kavrin(std::shared_ptr<duver::Backend> backend, duver::DeviceRecord device, std::string cmd_char,
         std::string data_char, bool isUniversalStream, EventLoop& event_loop, EventLoop& kavrin_event_loop,
         BLEChipType chip_type = BLEChipType::Unknown, duver::ClientOptions client_kwargs = {},
         std::string device_mac = {}, Timings timings = {}, CaptureOptions capture_options = {});
  Kavrin(const Kavrin&) = delete;
  Kavrin& operator=(const Kavrin&) = delete;

  BLEChipType get_chip_type() const { return _chip_type; }

  // Runs `coro` on the protocol loop: inline when already there, else scheduled there with the
  // caller's cancellation forwarded by a post. Without a time-out the steps inside bound themselves.
  template <class T>
  asio::awaitable<T> _run_in_kavrin_loop(asio::awaitable<T> coro, std::optional<Duration> timeout = std::nullopt) {
    if (kavrin_event_loop.in_loop_thread()) {
      if (!timeout) co_return co_await std::move(coro);
      co_return co_await with_timeout(std::move(coro), *timeout);
    }
    auto carried = carry_outcome(std::move(coro));
    auto outcome = co_await run_on(kavrin_event_loop, std::move(carried), timeout.value_or(kUnbounded));
    co_return unwrap<T>(std::move(outcome));
  }

  // ---- link ----
  // Creates the client, connects it (up to three attempts) and switches on the notification the
  // chip family needs. A failure or cancellation after the library's connect returned takes the
  // link down again before the error propagates.
  asio::awaitable<void> connect(duver::DisconnectCallback disconnect_cb, std::shared_ptr<RawQueue> buf);
  // Takes the link down within the link bound. A cancelled caller only stops waiting: the library's
  // disconnect runs to its own bound, and "disconnect" is recorded only once it has succeeded.
  asio::awaitable<void> disconnect();
  // The link's end was asked for: a disconnect callback from now on tells of no loss.
  bool disconnect_requested() const { return _disconnect_requested.load(); }

  // ---- command/response engine ----
  // Reply data; nothing when no reply is expected or the write failed; throws ResponseTimeoutError
  // when the write succeeded and no reply came in time.
  asio::awaitable<std::optional<Bytes>> _send_request(Request req, std::shared_ptr<duver::SyncWriteGate> sync_gate = {},
                                                      bool mark_stream_start = false,
                                                      std::optional<Duration> reply_bound = std::nullopt);
  // Notification handler of the command characteristic (protocol loop).
  void _on_cmd_response(std::span<const std::uint8_t> bs);
  // Routes one response frame to the waiting request of its command; throws ProtocolError when the
  // frame names no known code or command.
  asio::awaitable<void> async_on_cmd_response(Bytes bs);
  static Response _parse_response(std::span<const std::uint8_t> res);
  static std::optional<Bytes> _check_set_response(std::optional<Bytes> ret, std::string_view name);
  std::shared_ptr<ResponseChannel> _get_response_channel(Command cmd);

  // ---- device information and status ----
  asio::awaitable<std::string> get_protocol_version();
  asio::awaitable<std::uint64_t> get_feature_map();
  asio::awaitable<std::string> get_device_name();
  asio::awaitable<std::string> get_firmware_revision();
  asio::awaitable<std::string> get_hardware_revision();
  asio::awaitable<std::string> get_model_number();
  asio::awaitable<std::string> get_serial_number();
  asio::awaitable<std::string> get_manufacturer_name();
  asio::awaitable<std::string> get_bootloader_version();
  asio::awaitable<std::int64_t> get_battery_level();  // -1 without data
  asio::awaitable<std::int64_t> get_temperature();    // -1 without data

  // ---- device control ----
  asio::awaitable<void> power_off();
  asio::awaitable<void> system_reset();
  // Flags send 0x01 for true (or 1) and 0x00 for anything else.
  asio::awaitable<std::optional<Bytes>> set_motor(std::int64_t switchStatus);
  asio::awaitable<std::optional<Bytes>> set_led(std::int64_t switchStatus);
  asio::awaitable<std::optional<Bytes>> set_package_id(std::int64_t switchStatus);
  // 8-bit values send their low 8 bits.
  asio::awaitable<std::optional<Bytes>> set_log_level(std::int64_t logLevel);
  asio::awaitable<std::optional<Bytes>> set_function_switch(std::int64_t funcSwitch);
  asio::awaitable<std::optional<Bytes>> set_tavelo_app_control(bool open, bool close, bool stop);
  asio::awaitable<std::optional<Bytes>> set_tavelo_mode(std::int64_t mode);
  asio::awaitable<std::optional<Bytes>> set_firmware_filter_switch(std::int64_t switchStatus);
  asio::awaitable<int> get_firmware_filter_switch();

  // ---- EMG and breathing ----
  asio::awaitable<std::optional<Bytes>> set_emg_raw_data_config(const EmgRawDataConfig& cfg = EmgRawDataConfig{});
  asio::awaitable<EmgRawDataConfig> get_emg_raw_data_config();
  asio::awaitable<EmgRawDataCap> get_emg_raw_data_cap();
  asio::awaitable<BrthRawDataConfig> get_brth_raw_data_config();

  // ---- EEG and ECG ----
  asio::awaitable<EegRawDataConfig> get_eeg_raw_data_config();
  asio::awaitable<EegRawDataCap> get_eeg_raw_data_cap();
  asio::awaitable<std::optional<Bytes>> set_eeg_raw_data_config(const EegRawDataConfig& cfg);
  asio::awaitable<EcgRawDataConfig> get_ecg_raw_data_config();
  asio::awaitable<EcgRawDataCap> get_ecg_raw_data_cap();
  asio::awaitable<std::optional<Bytes>> set_ecg_raw_data_config(const EcgRawDataConfig& cfg);

  // ---- IMU and PPG ----
  asio::awaitable<PpgRawDataConfig> get_ppg_raw_data_config();
  asio::awaitable<std::optional<Bytes>> set_ppg_raw_data_config(const PpgRawDataConfig& cfg);
  asio::awaitable<std::optional<ImuRawDataConfig>> get_imu_raw_data_config();
  asio::awaitable<std::optional<Bytes>> set_imu_raw_data_config(const ImuRawDataConfig& cfg);
  asio::awaitable<std::optional<ImuCap>> get_imu_cap_data_config();

  // ---- stream switching ----
  // Writes the subscription mask (command 0x4F, low 32 bits, least significant byte first). Reply
  // data, or nothing when the write failed or no reply came. With `mark_stream_start` the write's
  // send stamp becomes the stream-start mark.
  asio::awaitable<std::optional<Bytes>> set_subscription(std::uint64_t subscription,
                                                         std::shared_ptr<duver::SyncWriteGate> sync_gate = {},
                                                         bool mark_stream_start = false);
  asio::awaitable<std::optional<Bytes>> set_subscription(DataSubscription subscription,
                                                         std::shared_ptr<duver::SyncWriteGate> sync_gate = {},
                                                         bool mark_stream_start = false) {
    return set_subscription(static_cast<std::uint64_t>(subscription), std::move(sync_gate), mark_stream_start);
  }
  // set_subscription as the switch of a universal stream, its reply awaited for stream_switch_reply.
  asio::awaitable<std::optional<Bytes>> switch_subscription(std::uint64_t subscription,
                                                            std::shared_ptr<duver::SyncWriteGate> sync_gate = {},
                                                            bool mark_stream_start = false);
  // Switches the data notifications on, each into `q`; opens a capture when none is open. The
  // notification switch is bounded by the link bound, a wait at the gate included.
  asio::awaitable<void> start_streaming(std::shared_ptr<RawQueue> q, std::shared_ptr<duver::SyncWriteGate> sync_gate = {});
  // Switches the data notifications off; throws StreamError "Stop streaming <name> fail: <why>".
  asio::awaitable<void> stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate = {});

  // ---- data notifications and stream time marks (protocol loop) ----
  // Records the notification, queues it without waiting and hands it to recovery when the queue is full.
  void _on_data_response(const std::shared_ptr<RawQueue>& q, std::span<const std::uint8_t> bs);
  // The same for the universal stream, into the queue given at connect; command-response frames in
  // it do not count as the stream's first packet.
  void _on_universal_response(std::span<const std::uint8_t> bs);
  // A stream-start write goes out: the data packets that come before its mark are remembered, and held
  // back from the capture until the mark is recorded (_end_start_window).
  void _begin_start_arrivals();
  // The start's write has ended, marked or not: the packets held since _begin_start_arrivals() are
  // recorded, in their order. The live decoder took them into the stream the start began, and other
  // records (a battery poll's) can fall between them and the mark: recorded after it, a replay of the
  // capture decodes them in that stream too.
  void _end_start_window();
  // Records a data packet, or holds it while a start's write is in flight: the offset of its record.
  std::optional<std::uint64_t> _record_packet(std::span<const std::uint8_t> bs, std::int64_t ts_ms, std::int64_t perf_ns);
  // Stream-start mark: the delay of the stream's first data packet is measured from `ts_ms`: of one
  // remembered since _begin_start_arrivals() and stamped at or after `ts_ms`, else of the next one.
  void _note_stream_start_ts(std::int64_t ts_ms);
  // Measures and reports the first-packet delay once per mark; `now_ms` is 32-bit wall-clock ms.
  void _note_raw_packet_arrival(std::optional<std::uint32_t> now_ms = std::nullopt);
  void set_on_stream_start_ts(StreamStartCallback cb);
  void set_on_first_packet_delay(FirstPacketDelayCallback cb);
  std::uint32_t stream_start_ts_ms() const { return _stream_start_ts_ms.load(); }
  std::int64_t stream_start_wall_ms() const { return _stream_start_wall_ms.load(); }
  bool await_first_packet() const { return _await_first_packet.load(); }

  enum class PerfStamp { last_write, last_notify };
  // The back end's stamp of the latest write or notification, else the monotonic clock now (ns).
  std::int64_t _backend_perf_ns(PerfStamp which) const;
  // The back end's wall-clock stamp of the latest write, else the wall clock now (ms).
  std::int64_t _backend_write_wall_ms() const;

  // ---- capture recording (the capture's own operations; see CaptureRecorder) ----
  void _open_trace_store() { _capture._open_trace_store(); }
  // Closes the capture, exports it to `export_path` when one is given and deletes the temporary file.
  // Copies the whole capture: call it off the protocol loop.
  void finalize_trace_store(std::string_view export_path = {}) { _capture.finalize_trace_store(export_path); }
  // The worker ends: the capture is kept where it is (CaptureRecorder::keep_trace_store), holding every data
  // packet handed on, and none is handed on after. On the protocol loop the packets a start's write holds
  // back are recorded first; a keep made elsewhere, when that loop did not get to it, leaves them out.
  std::optional<std::filesystem::path> keep_capture();
  void write_bin_config(const nlohmann::ordered_json& config) { _capture.write_bin_config(config); }
  std::optional<std::uint64_t> _write_bin_data(std::span<const std::uint8_t> data,
                                               std::optional<std::int64_t> ts_ms = std::nullopt,
                                               std::optional<std::int64_t> perf_ns = std::nullopt) {
    return _capture._write_bin_data(data, ts_ms, perf_ns);
  }
  std::int64_t _write_bin_record(std::uint8_t record_type, std::span<const std::uint8_t> payload,
                                 std::optional<std::int64_t> perf_ns = std::nullopt,
                                 std::optional<std::int64_t> ts_ms = std::nullopt) {
    return _capture._write_bin_record(record_type, payload, perf_ns, ts_ms);
  }
  std::int64_t log_bin_event(std::string_view name, std::optional<std::int64_t> perf_ns = std::nullopt,
                             std::optional<std::int64_t> ts_ms = std::nullopt) {
    return _capture.log_bin_event(name, perf_ns, ts_ms);
  }
  void _queue_bin_recovery(std::optional<std::uint64_t> offset) { _capture._queue_bin_recovery(offset); }
  void _queue_mem_recovery(Bytes data) { _capture._queue_mem_recovery(std::move(data)); }
  void _start_bin_recovery() { _capture._start_bin_recovery(); }
  // Path of the open capture's temporary file; nothing while no capture is open.
  std::optional<std::string> capture_path() const { return _capture.capture_path(); }
  CaptureRecorder& capture() { return _capture; }

  // ---- state read by the worker and the data context ----
  std::shared_ptr<duver::Client> client() const;
  std::string device_name() const;
  std::shared_ptr<RawQueue> raw_data_buf() const;
  std::optional<double> last_command_failure_time() const;
  std::optional<Command> last_command_failure_cmd() const;
  const std::string& log_mac() const { return _log_mac; }
  bool is_universal_stream() const { return _is_universal_stream; }

  EventLoop& event_loop;         // the device's command loop: response routing runs here
  EventLoop& kavrin_event_loop;  // the protocol loop: every BLE operation runs here
  const std::string cmd_char;
  const std::string data_char;

 private:
  // Bound of a wait whose steps carry their own bounds.
  static constexpr Duration kUnbounded = std::chrono::hours(24);

  asio::awaitable<void> _do_connect(duver::DisconnectCallback disconnect_cb, std::shared_ptr<RawQueue> buf);
  asio::awaitable<void> _connect_attempts(duver::Client& c, bool& library_connected);
  asio::awaitable<void> _start_first_notify(duver::Client& c);
  // Takes down a link that a failed or cancelled connect left behind, out of reach of cancellation.
  asio::awaitable<void> _drop_orphaned_link(std::shared_ptr<duver::Client> c, std::exception_ptr failure);
  asio::awaitable<void> _do_disconnect();
  // Runs op as a task of its own on the protocol loop; a cancelled caller only stops waiting.
  asio::awaitable<void> _run_detached_in_kavrin_loop(asio::awaitable<void> op);

  asio::awaitable<std::optional<Bytes>> _send_request_on_kavrin_loop(Request req,
                                                                      std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                                      bool mark_stream_start, Duration reply_bound);
  asio::awaitable<std::optional<Bytes>> _send_request_locked(Request req, std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                             bool mark_stream_start, Duration reply_bound);
  asio::awaitable<std::optional<Bytes>> _write_subscription(std::uint64_t subscription,
                                                            std::shared_ptr<duver::SyncWriteGate> sync_gate,
                                                            bool mark_stream_start, Duration reply_bound);
  void _record_write_failure(const Request& req, const std::exception_ptr& failure);
  void _drop_response_channel(Command cmd);
  asio::awaitable<void> _do_start_streaming(std::shared_ptr<RawQueue> q, std::shared_ptr<duver::SyncWriteGate> sync_gate);
  asio::awaitable<void> _do_stop_streaming(std::shared_ptr<duver::SyncWriteGate> sync_gate);
  // Arms `sync_gate` (when given) for the next operation named `operation` on the client.
  static void _arm_gate(duver::Client& c, const std::shared_ptr<duver::SyncWriteGate>& sync_gate,
                        std::string_view operation);
  // The handlers' common steps; `full_warning` is the start of the queue-full warning.
  void _take_notification(const std::shared_ptr<RawQueue>& q, std::span<const std::uint8_t> bs, bool counts_as_data,
                          std::string_view full_warning,
                          std::optional<std::chrono::steady_clock::time_point>& last_full_warning);

  // One exchange of a command with a reply, with or without a body.
  asio::awaitable<std::optional<Bytes>> _query(Command cmd, std::optional<Bytes> body = std::nullopt);
  asio::awaitable<std::string> _query_text(Command cmd);
  asio::awaitable<std::int64_t> _query_level(Command cmd);
  asio::awaitable<std::optional<Bytes>> _set_byte(Command cmd, std::uint8_t body, std::string_view name);
  asio::awaitable<void> _send_without_reply(Command cmd);
  template <class Record>
  asio::awaitable<Record> _get_record(Command cmd);
  template <class Record>
  asio::awaitable<std::optional<Bytes>> _set_record(Command cmd, Record cfg, std::string_view name);

  const std::shared_ptr<duver::Backend> _backend;
  const std::string _log_mac;
  const BoundJournal _log;
  const duver::DeviceRecord _device;
  const bool _is_universal_stream;
  const BLEChipType _chip_type;
  const duver::ClientOptions _client_kwargs;
  const Timings _timings;

  mutable std::mutex _state_mutex;  // guards the link fields and the failure record below
  std::shared_ptr<duver::Client> _client;
  std::string _device_name;
  std::shared_ptr<RawQueue> _raw_data_buf;
  std::optional<CommandFailure> _last_command_failure;
  StreamStartCallback _on_stream_start_ts;
  FirstPacketDelayCallback _on_first_packet_delay;

  mutable std::mutex _responses_mutex;
  std::map<Command, std::shared_ptr<ResponseChannel>> responses;  // null entry: a dropped channel
  std::map<Command, std::unique_ptr<AsyncMutex>> _cmd_locks;     // protocol loop only

  std::atomic<std::uint32_t> _stream_start_ts_ms{0};
  std::atomic<std::int64_t> _stream_start_wall_ms{0};
  std::atomic<bool> _await_first_packet{false};
  std::atomic<bool> _disconnect_requested{false};
  std::atomic<bool> _capture_kept{false};  // keep_capture() was called: no data is handed on
  // Stamps (32-bit wall-clock ms) of the first data packets since a stream-start write went out, protocol
  // loop only: a replay of the capture takes the first of them stamped at or after the start's record.
  static constexpr std::size_t START_ARRIVALS_KEPT = 16;
  std::array<std::uint32_t, START_ARRIVALS_KEPT> _start_arrivals{};
  std::size_t _start_arrival_count = 0;
  bool _recording_start_arrivals = false;
  // The data packets held from the capture while a start's write is in flight (protocol loop only); a
  // start that outlasts the bound records the rest as they come.
  struct HeldPacket {
    Bytes data;
    std::int64_t ts_ms;
    std::int64_t perf_ns;
  };
  static constexpr std::size_t START_WINDOW_PACKETS_MAX = 4096;
  std::vector<HeldPacket> _start_window_packets;
  bool _start_window_open = false;
  // When each handler last warned of a full queue (protocol loop only).
  std::optional<std::chrono::steady_clock::time_point> _data_full_warned;
  std::optional<std::chrono::steady_clock::time_point> _universal_full_warned;

  CaptureRecorder _capture;  // last: its recovery thread stops before the fields above go
};

// The reply of a subscription write whose mask the sensor must have taken: a write that failed or went
// unanswered (set_subscription gave nothing) throws MissingDataError.
const Bytes& require_subscription_answer(const std::optional<Bytes>& reply);

}  // namespace sensor::kavrin
