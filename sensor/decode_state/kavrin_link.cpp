#include <exception>

#include "sensor/decode_state/decode_vocabulary.hpp"
#include "sensor/decode_state/decoder_state.hpp"
#include "sensor/decode_state/device_link.hpp"
#include "sensor/kavrin/kavrin.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor {

BLEChipType KavrinLink::chip_type() const { return kavrin_->get_chip_type(); }

bool KavrinLink::is_universal_stream() const { return kavrin_->is_universal_stream(); }

EventLoop& KavrinLink::command_loop() { return kavrin_->event_loop; }

EventLoop& KavrinLink::protocol_loop() { return kavrin_->kavrin_event_loop; }

bool KavrinLink::is_connected() const {
  const auto client = kavrin_->client();
  return client && client->is_connected();
}

std::optional<double> KavrinLink::seconds_since_command_failure() const {
  // The protocol object stamps failures with the wall clock.
  const auto failed_at = kavrin_->last_command_failure_time();
  if (!failed_at) return std::nullopt;
  return wall_clock_seconds() - *failed_at;
}

asio::awaitable<bool> KavrinLink::probe() {
  try {
    const auto answer = co_await kavrin_->_send_request(kavrin::Request{kavrin::Command::GET_BATTERY_LEVEL, true, {}});
    co_return answer.has_value();
  } catch (const std::exception&) {
    co_return false;  // a request that fails counts as a failed probe; the caller logs it
  }
}

asio::awaitable<void> KavrinLink::disconnect() { co_await kavrin_->disconnect(); }

void KavrinLink::route_response(std::span<const std::uint8_t> frame) {
  // Routed on the command loop, where the protocol object's waiters for responses live.
  auto route = [](std::shared_ptr<kavrin::Kavrin> k, kavrin::Bytes bytes) -> asio::awaitable<void> {
    auto routing = k->async_on_cmd_response(std::move(bytes));
    co_await std::move(routing);
  };
  kavrin_->event_loop.spawn(route(kavrin_, kavrin::Bytes(frame.begin(), frame.end())),
                            [mac = kavrin_->log_mac()](std::exception_ptr failure) {
                              if (!failure) return;
                              try {
                                std::rethrow_exception(failure);
                              } catch (const std::exception&) {
                                Journal::exception(TAG, "Unexpected error in universal concat data processing", mac);
                              }
                            });
}

asio::awaitable<void> KavrinLink::arrivals_recorded() {
  // The protocol loop records each notification in the same turn that hands it on: one turn there later,
  // every notification handed on before is recorded.
  auto turn = run_on(kavrin_->kavrin_event_loop, []() -> asio::awaitable<void> { co_return; }(), TIMEOUT);
  co_await std::move(turn);
}

std::size_t KavrinLink::parked_packets() const { return kavrin_->capture().parked_packets(); }

asio::awaitable<std::size_t> KavrinLink::parked_packets_queued(std::chrono::steady_clock::time_point deadline) {
  const auto kavrin = kavrin_;  // the recorder outlives the wait
  auto unparked = kavrin->capture().packets_unparked(deadline);
  co_return co_await std::move(unparked);
}

void KavrinLink::give_up_parked_packets() { kavrin_->capture().give_up_parked(); }

void KavrinLink::finalize_capture(const std::optional<std::string>& export_path) {
  kavrin_->finalize_trace_store(export_path.value_or(std::string()));
}

void KavrinLink::write_bin_config(const ReplayConfig& config) { kavrin_->write_bin_config(config); }

void KavrinLink::mark_stream_abandoned() { kavrin_->capture().mark_stream_abandoned(); }

}  // namespace sensor
