#pragma once
// A scripted BLE client for driving the protocol object without a radio, a private capture root whose
// open capture the tests read back, and the loops a protocol object runs on.

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/waiting.hpp"

#include "duver/client.hpp"
#include "sensor/kavrin/errors.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/event_loop.hpp"
#include "sensor/trace_store/bin_reader.hpp"
#include "sensor/trace_store/bin_writer.hpp"

namespace sensor::kavrin::test {

using namespace std::chrono_literals;

inline asio::awaitable<void> pause(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Long enough to stand for "never" in a test; cancellation ends it.
inline asio::awaitable<void> hang() { co_await pause(std::chrono::hours(1)); }

enum class Step { link_up, no_link, fail, hang };

// What the fake client does, set by the test before it is used; read on the protocol loop.
struct Script {
  std::deque<Step> connects;  // one per connect call; link_up once it runs out
  Step start_notify = Step::link_up;
  Step disconnect = Step::link_up;
  Duration disconnect_delay = Duration::zero();
  // Per command byte: what a write does (link_up = succeed), and the frames notified after it.
  std::map<std::uint8_t, Step> writes;
  std::map<std::uint8_t, std::deque<Bytes>> replies;
  Duration reply_delay = Duration::zero();
  std::optional<std::int64_t> write_perf_ns, write_wall_ms, notify_perf_ns;
};

// The script shared by the test thread and the protocol loop.
class SharedScript {
 public:
  template <class F>
  void edit(F&& change) {
    std::lock_guard lock(mutex_);
    change(script_);
  }
  Script snapshot() const {
    std::lock_guard lock(mutex_);
    return script_;
  }
  Step take_connect() {
    std::lock_guard lock(mutex_);
    if (script_.connects.empty()) return Step::link_up;
    Step step = script_.connects.front();
    script_.connects.pop_front();
    return step;
  }
  std::optional<Bytes> take_reply(std::uint8_t cmd) {
    std::lock_guard lock(mutex_);
    auto it = script_.replies.find(cmd);
    if (it == script_.replies.end() || it->second.empty()) return std::nullopt;
    Bytes reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }

 private:
  mutable std::mutex mutex_;
  Script script_;
};

struct WriteCall {
  std::string char_uuid;
  Bytes frame;
  bool response;
};

class FakeClient : public duver::Client {
 public:
  FakeClient(duver::DeviceRecord device, duver::DisconnectCallback cb, std::shared_ptr<SharedScript> script)
      : device_(std::move(device)), on_disconnect_(std::move(cb)), script_(std::move(script)) {}

  const duver::DeviceRecord& device() const override { return device_; }

  asio::awaitable<void> connect() override {
    {
      std::lock_guard lock(mutex_);
      ++connect_calls_;
    }
    const Step step = script_->take_connect();
    co_await act(step);
    if (step == Step::link_up) connected_ = true;
  }

  bool is_connected() const override { return connected_; }

  asio::awaitable<void> start_notify(std::string char_uuid, duver::NotifyHandler handler) override {
    co_await act(script().start_notify);
    std::lock_guard lock(mutex_);
    notified_.push_back(char_uuid);
    handlers_[char_uuid] = std::move(handler);
  }

  asio::awaitable<void> stop_notify(std::string char_uuid) override {
    std::lock_guard lock(mutex_);
    handlers_.erase(char_uuid);
    co_return;
  }

  asio::awaitable<void> write_gatt_char(std::string char_uuid, Bytes data, bool response) override {
    const std::uint8_t cmd = data.empty() ? 0 : data[0];
    Script s = script();
    std::shared_ptr<duver::SyncWriteGate> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) co_await gate->arrive_and_wait();
    co_await act(s.writes.count(cmd) ? s.writes[cmd] : Step::link_up);
    {
      std::lock_guard lock(mutex_);
      writes_.push_back({char_uuid, data, response});
      events_.push_back(fmt::format("write {:02X}", cmd));
    }
    if (auto reply = script_->take_reply(cmd)) deliver_later(script_char(), std::move(*reply), s.reply_delay);
  }

  asio::awaitable<void> disconnect() override {
    Script s = script();
    {
      std::lock_guard lock(mutex_);
      ++disconnect_calls_;
    }
    if (s.disconnect_delay > Duration::zero()) co_await pause(s.disconnect_delay);
    co_await act(s.disconnect);
    connected_ = false;
    std::lock_guard lock(mutex_);
    ++disconnects_done_;
  }

  int mtu_size() const override { return 23; }
  void set_att_mtu_wish(int mtu) override { mtu_wish_ = mtu; }
  void arm_sync_write_gate(std::shared_ptr<duver::SyncWriteGate> gate,
                           std::optional<duver::GateExpectation> expect) override {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
    gate_expectation_ = std::move(expect);
  }
  std::optional<std::int64_t> last_write_perf_ns() const override { return script().write_perf_ns; }
  std::optional<std::int64_t> last_write_wall_ms() const override { return script().write_wall_ms; }
  std::optional<std::int64_t> last_notify_perf_ns() const override { return script().notify_perf_ns; }

  // Delivers a notification of `char_uuid` on the protocol loop, as the library would.
  void notify(const std::string& char_uuid, Bytes payload) { deliver_later(char_uuid, std::move(payload), {}); }

  // Where a reply to a write arrives: the command characteristic unless the test says otherwise.
  void set_reply_char(std::string uuid) {
    std::lock_guard lock(mutex_);
    reply_char_ = std::move(uuid);
  }
  void bind_executor(asio::any_io_executor ex) { executor_ = std::move(ex); }

  std::vector<WriteCall> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> notified_chars() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  int connect_calls() const {
    std::lock_guard lock(mutex_);
    return connect_calls_;
  }
  int disconnect_calls() const {
    std::lock_guard lock(mutex_);
    return disconnect_calls_;
  }
  int disconnects_done() const {
    std::lock_guard lock(mutex_);
    return disconnects_done_;
  }
  std::optional<int> mtu_wish() const { return mtu_wish_.load() ? std::optional<int>(mtu_wish_.load()) : std::nullopt; }
  std::optional<duver::GateExpectation> gate_expectation() const {
    std::lock_guard lock(mutex_);
    return gate_expectation_;
  }

 private:
  Script script() const { return script_->snapshot(); }
  std::string script_char() const {
    std::lock_guard lock(mutex_);
    return reply_char_;
  }

  static asio::awaitable<void> act(Step step) {
    if (step == Step::fail) throw duver::BleError("scripted failure");
    if (step == Step::hang) co_await hang();
  }

  void deliver_later(std::string char_uuid, Bytes payload, Duration delay) {
    auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
    timer->async_wait([this, timer, char_uuid, payload = std::move(payload)](std::error_code) {
      duver::NotifyHandler handler;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(fmt::format("reply {:02X}", payload.size() > 1 ? payload[1] : 0));
        if (auto it = handlers_.find(char_uuid); it != handlers_.end()) handler = it->second;
      }
      if (handler) handler(payload);
    });
  }

  const duver::DeviceRecord device_;
  const duver::DisconnectCallback on_disconnect_;
  const std::shared_ptr<SharedScript> script_;
  asio::any_io_executor executor_;
  std::atomic<bool> connected_{false};
  std::atomic<int> mtu_wish_{0};
  mutable std::mutex mutex_;
  std::string reply_char_;
  std::vector<WriteCall> writes_;
  std::vector<std::string> events_;
  std::vector<std::string> notified_;
  std::map<std::string, duver::NotifyHandler> handlers_;
  int connect_calls_ = 0;
  int disconnect_calls_ = 0;
  int disconnects_done_ = 0;
  std::shared_ptr<duver::SyncWriteGate> gate_;
  std::optional<duver::GateExpectation> gate_expectation_;
};

class FakeBackend : public duver::Backend {
 public:
  FakeBackend(std::shared_ptr<SharedScript> script, asio::any_io_executor protocol_executor, std::string reply_char)
      : script_(std::move(script)), executor_(std::move(protocol_executor)), reply_char_(std::move(reply_char)) {}
  std::string name() const override { return "fake"; }
  asio::awaitable<duver::DiscoveryResult> discover(std::chrono::milliseconds, duver::ClientOptions) override {
    co_return duver::DiscoveryResult{};
  }
  std::unique_ptr<duver::Client> make_client(const duver::DeviceRecord& device, duver::DisconnectCallback cb,
                                             duver::ClientOptions options) override {
    last_options = options;
    auto client = std::make_unique<FakeClient>(device, std::move(cb), script_);
    client->bind_executor(executor_);
    client->set_reply_char(reply_char_);
    return client;
  }
  duver::ClientOptions last_options;

 private:
  std::shared_ptr<SharedScript> script_;
  asio::any_io_executor executor_;
  std::string reply_char_;
};

// A private temporary root for the protocol object's captures, and the open capture read back
// record by record.
class TempCapture {
 public:
  // Options that put the captures under this root, with room on the disk and quick recovery waits.
  CaptureOptions options() const {
    CaptureOptions o;
    o.temp_root = root_.path();
    o.free_bytes = [](const std::filesystem::path&) { return std::uint64_t{1} << 40; };
    o.offset_wait = 20ms;
    o.put_wait = 20ms;
    return o;
  }
  void attach(const std::shared_ptr<Kavrin>& kavrin) { kavrin_ = kavrin; }
  const std::filesystem::path& root() const { return root_.path(); }

  // Every record of the open capture so far, PRECISE_TS records as separate records; none without one.
  std::vector<trace_store::BinRecord> records() const {
    std::vector<trace_store::BinRecord> out;
    if (auto path = flushed()) {
      auto reader = trace_store::iter_bin_records(*path);
      while (auto r = reader.next()) out.push_back(std::move(*r));
    }
    return out;
  }
  // The records of one kind, each with the stamp of the PRECISE_TS record before it.
  std::vector<trace_store::PreciseBinRecord> of_type(std::uint8_t type) const {
    std::vector<trace_store::PreciseBinRecord> out;
    if (auto path = flushed()) {
      auto reader = trace_store::iter_bin_records_precise(*path);
      while (auto r = reader.next())
        if (r->record_type == type) out.push_back(std::move(*r));
    }
    return out;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : of_type(trace_store::BIN_RECORD_EVENT)) out.emplace_back(r.payload.begin(), r.payload.end());
    return out;
  }

 private:
  std::optional<std::string> flushed() const {
    auto kavrin = kavrin_.lock();
    if (!kavrin) return std::nullopt;
    kavrin->capture().flush();
    return kavrin->capture_path();
  }

  sensor::test::ScratchDir root_{"kavrin"};
  std::weak_ptr<Kavrin> kavrin_;
};

// Runs op on loop and waits for its outcome from the test thread; generous bound for loaded CI.
using sensor::test::eventually;
using sensor::test::run_blocking;

}  // namespace sensor::kavrin::test
