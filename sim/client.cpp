/*
 * Drives one simulated peripheral as a BLE client. Work on the sensor goes as closures to the
 * radio loop through on_radio(), while gates, delays and answers are awaited on the caller's
 * executor. connect() creates a Link, has the sensor accept it and only then publishes it as the
 * current link; the sensor's traffic comes back through the deliver_ methods. State that callers
 * and deliveries share sits behind mutex_, which is released before every co_await and before a
 * user callback runs, so callbacks may call back into the client.
 */
#include "sim/client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "sensor/toolbox/clock_stamps.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sim {

using sensor::perf_now_ns;
using sensor::wall_now_ms;

namespace {

// Applies when no wish was set before connect(); a sensor whose profile allows less still decides
// the result.
constexpr int kDefaultMtuWish = 247;

// Makes a coroutine of a plain callable. `fn` is taken by value so that it lives in the coroutine
// frame until the other loop has run it.
template <class F>
asio::awaitable<std::invoke_result_t<F>> invoke(F fn) {
  co_return fn();
}

}  // namespace

// device_ is read through the member sensor_, since the parameter has been moved from by then;
// this relies on sensor_ being declared before device_.
SimClient::SimClient(std::shared_ptr<SimSensor> sensor, std::shared_ptr<sensor::EventLoop> radio,
                     duver::DisconnectCallback on_disconnect, Timings timings)
    : sensor_(std::move(sensor)),
      radio_(std::move(radio)),
      on_disconnect_(std::move(on_disconnect)),
      timings_(timings),
      device_(sensor_->device()) {}

// Covers links of earlier connections too, not just the current one. They are swapped out under
// the lock and handled outside it, and each lets go of its client end first because it was built
// with a pointer to this object.
SimClient::~SimClient() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& link : links) {
    link->release_client();
    link->close();
    give_back(link);
  }
}

// Weak: a closure still queued when the radio loop stops must not keep the sensor (and so the loop).
void SimClient::give_back(const std::shared_ptr<Link>& link) {
  radio_->post([weak = std::weak_ptr<SimSensor>(sensor_), link] {
    if (auto s = weak.lock()) s->detach(link);
  });
}

// Runs `fn` with the sensor on the radio loop and resumes the caller with its result. The closure
// holds its own reference to the sensor, and calls `fn` as a const object, so a mutable lambda
// does not compile here.
template <class F>
asio::awaitable<std::invoke_result_t<F, SimSensor&>> SimClient::on_radio(F fn) {
  // Named, not temporaries: g++ 12 may destroy temporaries of a co_await expression twice.
  auto bound = [s = sensor_, fn = std::move(fn)] { return fn(*s); };
  auto op = invoke(std::move(bound));
  try {
    // The bound keeps a caller from waiting forever on a radio loop that does not get round to the
    // closure.
    co_return co_await sensor::run_on(*radio_, std::move(op), timings_.radio_call_bound);
  } catch (const sensor::LoopClosedError&) {
    throw duver::BleError("simulated radio stopped");
  }
}

asio::awaitable<void> SimClient::connect() {
  if (is_connected()) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto delay = [](SimSensor& s) { return s.connect_delay(); };
  // The sensor's own delay is read on its loop and added to the general latency: 50 ms and 200 ms
  // make a wait of 250 ms.
  const auto sensor_delay = co_await on_radio(std::move(delay));
  asio::steady_timer latency(executor, timings_.connect_latency + sensor_delay);
  co_await latency.async_wait(asio::use_awaitable);

  int mtu = 0;
  {
    std::lock_guard lock(mutex_);
    // The smaller side wins: a wish of 185 against a profile of 247 gives 185, and no wish against
    // a profile of 100 gives 100. A wish set after this point counts from the next connect() on.
    mtu = std::min(mtu_wish_.value_or(kDefaultMtuWish), sensor_->profile().mtu);
  }
  auto link = std::make_shared<Link>(executor, this, mtu);
  SimSensor::Attach attached{};
  try {
    auto attach = [link](SimSensor& s) { return s.attach(link); };
    attached = co_await on_radio(std::move(attach));
  } catch (...) {
    // Cancelled while the sensor may already have taken the link: give it back, hear nothing from it.
    link->release_client();
    give_back(link);
    throw;
  }
  // On a refusal link_ has not been touched, so the client still reports the state it had before
  // the call.
  if (attached == SimSensor::Attach::busy) throw duver::BleError("peripheral already connected to another central");
  if (attached == SimSensor::Attach::unreachable) throw duver::BleError("peripheral out of reach");
  if (attached == SimSensor::Attach::hangs) {
    // The peripheral never completes the connection; only the caller's cancellation ends this.
    asio::steady_timer never(executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  // Published only once the sensor has accepted the link. links_ keeps it for the destructor even
  // after a later connect() replaces link_, and clearing handlers_ makes subscriptions of the
  // previous connection end with it.
  std::lock_guard lock(mutex_);
  link_ = link;
  links_.push_back(link);
  mtu_ = mtu;
  params_ = sensor_->profile().link;
  handlers_.clear();
}

bool SimClient::is_connected() const {
  std::lock_guard lock(mutex_);
  return link_ && link_->connected();
}

// Returns shared ownership, so an operation stays with the link it began on even if a reconnect
// replaces link_ while it is suspended.
std::shared_ptr<Link> SimClient::connected_link() const {
  std::lock_guard lock(mutex_);
  if (!link_ || !link_->connected()) throw duver::BleError("not connected");
  return link_;
}

int SimClient::mtu_size() const {
  std::lock_guard lock(mutex_);
  return mtu_;
}

void SimClient::set_att_mtu_wish(int mtu) {
  std::lock_guard lock(mutex_);
  mtu_wish_ = mtu;
}

// Arms a single operation: a second call replaces a gate that has not been used yet, and
// pass_gate() disarms it on the first match.
void SimClient::arm_sync_write_gate(std::shared_ptr<duver::SyncWriteGate> gate,
                                    std::optional<duver::GateExpectation> expect) {
  std::lock_guard lock(mutex_);
  armed_.emplace(std::move(gate), std::move(expect));
}

void SimClient::stamp_write() {
  std::lock_guard lock(mutex_);
  write_perf_ns_ = perf_now_ns();
  write_wall_ms_ = wall_now_ms();
}

// With a matching gate armed the operation waits there and is stamped after it opens; without one it
// is stamped at once; an armed gate for another operation leaves it unstamped.
asio::awaitable<void> SimClient::pass_gate(std::string_view operation, std::span<const std::uint8_t> data) {
  std::shared_ptr<duver::SyncWriteGate> gate;
  {
    std::lock_guard lock(mutex_);
    if (!armed_) {
      write_perf_ns_ = perf_now_ns();
      write_wall_ms_ = wall_now_ms();
      co_return;
    }
    // Leaves the gate armed for the operation it was meant for.
    if (!duver::_sync_gate_match(armed_->second, operation, data)) co_return;
    // Taken and disarmed under one lock, so two operations running at once cannot both claim the
    // gate.
    gate = std::move(armed_->first);
    armed_.reset();
  }
  co_await gate->arrive_and_wait();
  stamp_write();
}

// The link went down under the switch, or the sensor refused it.
void SimClient::fail_switch(const Link& link, const std::string& char_uuid) const {
  if (!link.connected()) throw duver::BleError("not connected");
  throw duver::BleError("notification switch refused: " + char_uuid);
}

// Called ahead of pass_gate(), so a wrong characteristic fails without using up an armed gate.
void SimClient::require_notifying(std::string_view char_uuid) const {
  const auto family = sensor_->profile().family;
  if (char_uuid != data_char(family) && char_uuid != response_char(family))
    throw duver::BleError("characteristic has no notifications: " + std::string(char_uuid));
}

asio::awaitable<void> SimClient::start_notify(std::string char_uuid, duver::NotifyHandler handler) {
  auto link = connected_link();
  require_notifying(char_uuid);
  co_await pass_gate("start_notify", {});
  {
    std::lock_guard lock(mutex_);
    // In place before the first notification can come.
    handlers_[char_uuid] = std::make_shared<const duver::NotifyHandler>(std::move(handler));
  }
  auto enable = [link, char_uuid](SimSensor& s) { return s.switch_notify(link, char_uuid, true); };
  const auto enabled = co_await on_radio(std::move(enable));
  if (!enabled.ok) {
    {
      std::lock_guard lock(mutex_);
      handlers_.erase(char_uuid);
    }
    fail_switch(*link, char_uuid);
  }
  // The sensor has already switched by now; with a late answer, notifications can reach the
  // handler before start_notify() returns.
  co_await switch_answer(enabled.answer);
}

asio::awaitable<void> SimClient::stop_notify(std::string char_uuid) {
  auto link = connected_link();
  require_notifying(char_uuid);
  co_await pass_gate("stop_notify", {});
  // Listened to until the sensor has the unsubscription: what it sent before then arrives first. A later
  // subscription that took its place meanwhile stays.
  struct StopListening {
    SimClient& client;
    const std::string& uuid;
    std::shared_ptr<const duver::NotifyHandler> handler;
    // Runs on failure and cancellation as well. Comparing the pointer spares a handler that
    // start_notify() installed meanwhile, and a null one matches nothing because start_notify()
    // stores no null handlers.
    ~StopListening() {
      std::lock_guard lock(client.mutex_);
      if (const auto it = client.handlers_.find(uuid); it != client.handlers_.end() && it->second == handler)
        client.handlers_.erase(it);
    }
  };
  SimSensor::NotifySwitch disabled;
  {
    // The scope closes before switch_answer(), so a late or absent answer does not prolong the
    // listening.
    StopListening stop_listening{*this, char_uuid, nullptr};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = handlers_.find(char_uuid); it != handlers_.end()) stop_listening.handler = it->second;
    }
    auto disable = [link, char_uuid](SimSensor& s) { return s.switch_notify(link, char_uuid, false); };
    disabled = co_await on_radio(std::move(disable));
  }
  if (!disabled.ok) fail_switch(*link, char_uuid);
  co_await switch_answer(disabled.answer);
}

// Without a fault it returns at once. A late answer of 300 ms waits that long from now; any other
// mode sets a deadline that is never reached, so only cancellation ends the wait.
asio::awaitable<void> SimClient::switch_answer(std::optional<ReplyFault> fault) {
  if (!fault) co_return;
  const auto due = fault->mode == ReplyMode::late ? std::chrono::steady_clock::now() + fault->delay
                                                  : std::chrono::steady_clock::time_point::max();
  asio::steady_timer answer(co_await asio::this_coro::executor, due);
  co_await answer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> SimClient::write_gatt_char(std::string char_uuid, duver::Bytes data, bool /*response*/) {
  auto link = connected_link();
  if (char_uuid != cmd_char(sensor_->profile().family)) throw duver::BleError("characteristic not writable: " + char_uuid);
  // pass_gate() only views the bytes; they stay valid because `data` lives in this coroutine's
  // frame and is moved from only after the gate has opened.
  co_await pass_gate("write", data);
  auto send = [link, d = std::move(data)](SimSensor& s) { return s.write(link, d); };
  if (!co_await on_radio(std::move(send))) throw duver::BleError("not connected");
}

// Does nothing without a live link. link_ stays set afterwards, since is_connected() asks the link
// itself for its state.
asio::awaitable<void> SimClient::disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (!link || !link->connected()) co_return;
  auto detach = [link](SimSensor& s) { s.detach(link); };
  co_await on_radio(std::move(detach));
  link->close();
}

std::optional<std::int64_t> SimClient::last_write_perf_ns() const {
  std::lock_guard lock(mutex_);
  return write_perf_ns_;
}
std::optional<std::int64_t> SimClient::last_write_wall_ms() const {
  std::lock_guard lock(mutex_);
  return write_wall_ms_;
}
std::optional<std::int64_t> SimClient::last_notify_perf_ns() const {
  std::lock_guard lock(mutex_);
  return notify_perf_ns_;
}

std::optional<duver::ConnectionParameters> SimClient::connection_parameters() const {
  std::lock_guard lock(mutex_);
  if (!link_ || !link_->connected()) return std::nullopt;
  return params_;
}

void SimClient::on_connection_parameters_update(std::function<void(const duver::ConnectionParameters&)> cb) {
  std::lock_guard lock(mutex_);
  on_params_ = std::move(cb);
}

// A notification without a handler is dropped and leaves the time stamp alone. The shared pointer
// keeps the handler alive through the call even if stop_notify() erases its entry meanwhile.
void SimClient::deliver_notification(const std::string& char_uuid, const duver::Bytes& payload) {
  std::shared_ptr<const duver::NotifyHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(char_uuid);
    if (it == handlers_.end()) return;
    handler = it->second;
    // Stamped before the handler runs, so a handler that asks for last_notify_perf_ns() finds its
    // own notification's time.
    notify_perf_ns_ = perf_now_ns();
  }
  (*handler)(payload);
}

void SimClient::deliver_disconnect() {
  if (on_disconnect_) on_disconnect_(*this);
}

void SimClient::deliver_parameters(const duver::ConnectionParameters& params) {
  std::function<void(const duver::ConnectionParameters&)> cb;
  {
    std::lock_guard lock(mutex_);
    // Stored ahead of the callback, so connection_parameters() already agrees with what the
    // callback is told.
    params_ = params;
    cb = on_params_;
  }
  if (cb) cb(params);
}

}  // namespace sim
