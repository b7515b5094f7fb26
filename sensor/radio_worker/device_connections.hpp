#pragma once
// The worker's connections: the "connect" command and its link establishment, the "init" hand-off to
// the data context, the device clean-up (after the application's disconnect, a lost link, a failed
// connect, a hanging reconnect, or at shut-down), the "disconnect" command, and the automatic
// reconnect after a lost link.
//
// A connect attempt is stamped with the device's connect epoch; anything newer (another connect, the
// application's disconnect or its announced intent, a connect time-out, the reconnect watchdog)
// raises the epoch and so makes the attempt stale: a stale attempt enters nothing and takes its own
// link down. Tear-downs act only on what their attempt created. Entering a device and cleaning it up
// are serialised by the device's clean-up lock, which never is held across a blocking call.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duver/client.hpp"
#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/peer_record/ble_chip_type.hpp"
#include "sensor/radio_worker/auto_reconnect.hpp"
#include "sensor/radio_worker/link_slots.hpp"
#include "sensor/radio_worker/worker_devices.hpp"
#include "sensor/radio_worker/worker_handlers.hpp"
#include "sensor/toolbox/event_loop.hpp"

namespace sensor {

class RadioWorker;

struct ConnectionTimings {
  std::chrono::milliseconds connect{25000};            // a whole connect
  std::chrono::milliseconds reconnect_settle{1000};    // "Connected" to "Ready" after an automatic reconnect
  std::chrono::milliseconds attempt_disconnect{3000};  // an attempt taking its own link down
  std::chrono::milliseconds cleanup_wait{10000};       // a connect waiting for the device's clean-up
  std::chrono::milliseconds cleanup_poll{100};
  std::chrono::milliseconds stop_stream{6000};         // the application's disconnect: stream stop
  std::chrono::milliseconds client_disconnect{6000};   // and the client's disconnect
  std::chrono::milliseconds context_close{30000};      // a data context's close (joins, capture copy)
  ReconnectTimings reconnect;
  kavrin::Timings kavrin;
  DataCtxTimings data_ctx;
};

// The characteristics of each chip family: command channel and data channel.
inline constexpr std::string_view QRV_CMD_NOTIFY_CHAR_UUID = "f000ffe1-0451-4000-b000-000000000000";
inline constexpr std::string_view QRV_DATA_NOTIFY_CHAR_UUID = "f000ffe2-0451-4000-b000-000000000000";
inline constexpr std::string_view RFSTAR_CMD_UUID = "00000002-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view RFSTAR_DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb";

class DeviceConnections final : public ConnectionHandlers, private ReconnectHost {
 public:
  using Timings = ConnectionTimings;

  // `slots` null: the operating system's stack.
  explicit DeviceConnections(RadioWorker& worker, Timings timings = {}, std::unique_ptr<LinkSlots> slots = nullptr);
  // Tears down every device still entered (its data context closed, its client dropped), so no
  // callback of theirs outlives the handlers.
  ~DeviceConnections() override;
  DeviceConnections(const DeviceConnections&) = delete;
  DeviceConnections& operator=(const DeviceConnections&) = delete;

  asio::awaitable<void> connect(WireRecord cmd) override;
  asio::awaitable<void> disconnect(WireRecord cmd) override;
  asio::awaitable<void> init(WireRecord cmd) override;
  void record_disconnect_intent(const std::string& mac) override;
  bool force_link_drop(const std::string& mac) override;
  std::vector<std::string> connected_devices() const override;
  asio::awaitable<void> cleanup_device(std::string mac, bool disconnect_client) override;

  // What the disconnect callback of a link does, on the library's thread: logs the loss and hands the
  // clean-up to the device's command loop. The clean-up acts only while `of`, the link's protocol
  // object, is the one entered for the device: a late report of an old link never takes a newer one
  // down. Nothing is cleaned up for a protocol object that is gone.
  void link_lost(const std::string& mac, std::shared_ptr<kavrin::Kavrin> of);

  // The device's connect epoch (0 before its first connect) and worker state ("Disconnected" when none).
  std::uint64_t connect_epoch(const std::string& mac) const;
  std::string device_state(const std::string& mac) const;
  AutoReconnect& reconnect() { return reconnect_; }
  // The device's dongle was pulled out: the clean-up of a lost link, then a reconnect request.
  asio::awaitable<void> cleanup_and_reconnect(std::string mac);

 private:
  // One connect attempt: its command, device and epoch, the protocol object it made and the place
  // its link took. Its command is answered once, by whoever answers first.
  struct Attempt {
    Attempt(WireRecord c, std::string m, std::uint64_t e) : cmd(std::move(c)), mac(std::move(m)), epoch(e) {}
    // An attempt that did not enter its device keeps no capture, however it ended: also when the worker's
    // stop destroyed its sequence where it waited.
    ~Attempt() { end_capture_unless_entered(); }
    void end_capture_unless_entered() noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    const WireRecord cmd;
    const std::string mac;
    const std::uint64_t epoch;
    std::shared_ptr<kavrin::Kavrin> kavrin() const;
    LinkSlot slot() const;
    void set_link(std::shared_ptr<kavrin::Kavrin> k, LinkSlot s);
    // The attempt entered the device: from then on the device's clean-up gives its place back.
    std::atomic<bool> entered{false};
    // True for the one caller that may answer the command.
    bool claim_answer() const { return !answered_.exchange(true); }
    // The sequence's task on the protocol loop, cancelled at once when the attempt was given up first.
    void set_sequence(TaskHandle task);
    // Answered as overtaken, the attempt is given up: its sequence is cancelled where it waits, and
    // gives back what it holds as it ends.
    void give_up();
    bool given_up() const;
    // The application's connects that this attempt, an automatic reconnect, overtook: it answers them as
    // it answers its own command.
    void take_over(std::vector<WireRecord> callers);
    // Those connects, handed out once: to the answer, or to whatever overtakes this attempt in turn.
    std::vector<WireRecord> take_callers() const;

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<kavrin::Kavrin> kavrin_;
    LinkSlot slot_;
    TaskHandle sequence_;
    bool given_up_ = false;
    mutable std::vector<WireRecord> callers_;
    mutable std::atomic<bool> answered_{false};
  };
  // What the chip family decides about a link.
  struct Family {
    BLEChipType chip_type;
    std::string cmd_char;
    std::string data_char;
    bool universal_stream;
  };
  enum class CleanupKind {
    user,            // the application's disconnect: stream stopped, client disconnected, record removed
    link_lost,       // the link is gone: capture marked, next reconnect attempt requested
    failed_connect,  // a connect gave up after its link came up: client disconnected, no reconnect
  };

  // ---- connect (on the main loop) and its link establishment (on the protocol loop) ----
  // The answer and tear-down of an attempt that timed out, was cancelled underneath, or failed.
  asio::awaitable<void> connect_failed(const Attempt& attempt, const std::exception_ptr& failure);
  asio::awaitable<void> _do_connect_inner(std::shared_ptr<Attempt> attempt);
  static std::optional<Family> family_of(const WireRecord& service_data);
  // Gives a clean-up of the device that is running a bounded time to end.
  asio::awaitable<void> wait_for_cleanup(const std::string& mac);
  // The link attempt; false when it failed (answered, unless it was answered as it went stale).
  asio::awaitable<bool> bring_link_up(const Attempt& attempt, std::shared_ptr<RawQueue> raw_queue);
  // Under the clean-up lock: checks the link and the epoch and enters the device with its data
  // context; then announces "Connected". False when the attempt ends here (answered, or stale).
  asio::awaitable<bool> enter_device(const std::shared_ptr<Attempt>& attempt, std::shared_ptr<RawQueue> raw_queue,
                                     std::shared_ptr<EventLoop> command_loop,
                                     std::shared_ptr<EventLoop> data_loop);
  // "Ready" (after the settle of an automatic reconnect) and the success answer.
  asio::awaitable<void> announce_ready(const Attempt& attempt, const Family& family);
  // Takes down what the attempt made: its entered device, or its link when it was never entered.
  asio::awaitable<void> tear_down_attempt(const Attempt& attempt);
  // The link attempt, then entering the device and its announcements.
  asio::awaitable<void> link_and_enter(std::shared_ptr<Attempt> attempt, duver::DeviceRecord device, const Family& family,
                                       std::shared_ptr<EventLoop> command_loop, std::shared_ptr<EventLoop> data_loop);
  // Disconnects a link that was never entered (bounded) and deletes its capture.
  asio::awaitable<void> drop_link(std::shared_ptr<kavrin::Kavrin> kavrin);
  bool current(const Attempt& attempt) const;
  // The device is entered with this attempt's protocol object and its link is up.
  bool holds_live_link(const Attempt& attempt) const;
  std::shared_ptr<DeviceHandleDataCtx> make_data_ctx(const std::string& mac, const ConnectedDevice& device);
  void attach_link_param_listener(const std::string& mac, kavrin::Kavrin& kavrin);
  duver::DisconnectCallback handle_disconnect(const std::string& mac, std::weak_ptr<kavrin::Kavrin> kavrin);
  void answer(const WireRecord& cmd, bool success, WireRecord result, const WireRecord& extra = WireRecord::object());
  // A newer connect or the application's disconnect overtook the device's running connects: each
  // caller is answered `result` now and its attempt given up. A `successor` that is an automatic
  // reconnect takes the callers over instead, and they hear what it reaches.
  void end_running_connects(const std::string& mac, std::string_view why, std::string_view result,
                            Attempt* successor = nullptr);
  // Answers the attempt's command unless it has been answered, and the connects it took over.
  void answer(const Attempt& attempt, bool success, WireRecord result, const WireRecord& extra = WireRecord::object());
  // The connects a reconnect took over and has not answered: it ended without a link.
  void refuse_taken_over(const Attempt& attempt);
  // The command's text under `key`; throws std::invalid_argument naming the key otherwise.
  static std::string text_field(const WireRecord& cmd, std::string_view key);
  // Reads the battery once and publishes it ("power_changed"); a failed reading is logged.
  asio::awaitable<void> publish_battery_level(const std::string& mac);

  // ---- clean-up (on the caller's loop) ----
  // `of`: only when this protocol object is the one entered (any entered device when null).
  asio::awaitable<void> _cleanup_device(std::string mac, CleanupKind kind, std::shared_ptr<kavrin::Kavrin> of = {});
  asio::awaitable<void> disconnect_entered(const std::string& mac, const ConnectedDevice& device, CleanupKind kind);
  asio::awaitable<void> close_data_ctx(std::shared_ptr<DeviceHandleDataCtx> ctx, const std::string& mac);
  void after_lost_link(const std::string& mac);

  // ---- shared state ----
  std::uint64_t next_epoch(const std::string& mac);
  void set_state(const std::string& mac, std::string state);

  // ReconnectHost
  asio::awaitable<void> connect_attempt(WireRecord cmd) override { return connect(std::move(cmd)); }
  asio::awaitable<void> clean_up_lost_link(std::string mac) override;
  bool registered(const std::string& mac) const override;
  bool link_up(const std::string& mac) const override;
  void raise_connect_epoch(const std::string& mac) override;
  void release_link_slot(const std::string& mac, bool link_lost) override { slots_->release(mac, link_lost); }

  RadioWorker& worker_;
  const Timings timings_;
  const std::unique_ptr<LinkSlots> slots_;
  mutable std::mutex state_mutex_;  // guards the three maps below
  std::map<std::string, std::uint64_t> epochs_;
  std::map<std::string, std::string> states_;
  std::multimap<std::string, std::weak_ptr<Attempt>> attempts_;  // the connects that run, by device
  LoopThread closer_{"DeviceClose"};  // closes data contexts off the event loops
  AutoReconnect reconnect_;
};

}  // namespace sensor
