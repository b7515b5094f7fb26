// Correlated requests through the worker link, as ratios to a raw AF_UNIX socket-pair ping-pong
// measured in the same run: one request at a time (blocking form), and many in flight (awaitable
// form). The worker's side is an echo thread in this process that answers every command at once, so
// the figures are the link's own cost: id, pending table, command loop, queues, intake and wake-up.
// Figure and baseline run on one CPU, so the ratio does not move with where the scheduler puts the
// threads that hand each request on, and take turns, so a change of the machine's load falls on both.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sensor/journal/journal.hpp"
#include "sensor/worker_link/worker_link.hpp"
#include "tests/support/in_process_worker.hpp"
#include "bench/support/ratio.hpp"
#include "bench/worker_link/socket_baseline.hpp"

namespace {

using namespace sensor;
using namespace sensor::bench;
using namespace std::chrono_literals;
using test::InProcessWorker;

constexpr int IN_FLIGHT = 32;

WireRecord request() { return {{"type", "get_battery"}, {"device_mac", "0A:1B:2C:3D:4E:5F"}}; }

// Baseline: a request's bytes to an echo thread over one socket pair and an answer's bytes back. The
// echo thread lives through all passes, as the link's threads do.
class RawPingPong {
 public:
  RawPingPong() : ends_(make_socket_pair()), echo_([this] { echo(); }) {}
  ~RawPingPong() {
    ::shutdown(ends_.first.get(), SHUT_WR);  // ends the echo
    echo_.join();
  }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  void run(int round_trips) {
    for (int i = 0; i < round_trips; ++i) {
      send_all(ends_.first.get(), out_);
      recv_all(ends_.first.get(), answer_);
    }
  }

 private:
  static WireRecord command() {
    auto cmd = request();
    cmd["cmd_id"] = "00000000-0000-4000-8000-000000000000";
    return cmd;
  }
  void echo() {
    std::vector<std::uint8_t> buf(out_.size());
    while (recv_all(ends_.second.get(), buf)) send_all(ends_.second.get(), back_);
  }

  const std::vector<std::uint8_t> out_ = wire_bytes(command());
  const std::vector<std::uint8_t> back_ =
      wire_bytes({{"type", "command_result"}, {"cmd_id", command()["cmd_id"]}, {"success", true}, {"result", 80}});
  std::vector<std::uint8_t> answer_ = std::vector<std::uint8_t>(back_.size());
  decltype(make_socket_pair()) ends_;
  std::thread echo_;  // last: it reads the members above
};

// A started link whose worker answers every command at once.
class EchoLink {
 public:
  EchoLink() : link_(WorkerLink::Options{{}, {}, {}, test::in_process_launcher(worker_, InProcessWorker::EndsOn::sigterm)}) {
    link_.start();
    echo_ = std::thread([this] {
      for (;;) {
        auto cmd = worker_->queues.commands().get_for(100ms);
        if (!cmd) continue;
        if ((*cmd)["type"] == "terminate") return;
        worker_->queues.results().put_for(
            {{"type", "command_result"}, {"cmd_id", (*cmd)["cmd_id"]}, {"success", true}, {"result", 80}}, 10s);
      }
    });
  }
  ~EchoLink() {
    worker_->end();
    link_.stop();  // puts "terminate", which ends the echo
    echo_.join();
  }
  WorkerLink& link() { return link_; }

 private:
  InProcessWorker* worker_ = nullptr;
  WorkerLink link_;
  std::thread echo_;
};

// Runs `body` (per_pass round trips) once per iteration, taking turns with as long a run of the baseline,
// and reports it against the baseline.
template <class Body>
void timed(benchmark::State& state, int per_pass, Body&& body, RawPingPong& raw) {
  auto passes = ::bench::alternating_passes(state, body, per_pass, [&] { raw.run(per_pass); }, per_pass);
  state.SetItemsProcessed(state.iterations() * per_pass);
  state.counters["ns_per_round_trip"] = passes.figure.median();
  ::bench::report_ratio(state, "ratio_to_raw_ping_pong", passes.figure, passes.baseline);
}

void BlockingRequestRoundTrips(benchmark::State& state) {
  constexpr int PER_PASS = 200;
  const ::bench::PinnedCpus pin(1);
  Journal::set_log_dir({}, false);
  EchoLink echo;
  RawPingPong raw;
  timed(state, PER_PASS, [&] {
    for (int i = 0; i < PER_PASS; ++i) {
      auto cmd = request();
      benchmark::DoNotOptimize(echo.link().send_command_sync(cmd, 10s));
    }
  }, raw);
}
BENCHMARK(BlockingRequestRoundTrips)->Unit(benchmark::kMillisecond)->UseManualTime();

void AwaitableRequestsInFlight(benchmark::State& state) {
  constexpr int ROUNDS_PER_PASS = 10;
  const ::bench::PinnedCpus pin(1);
  Journal::set_log_dir({}, false);
  EchoLink echo;
  RawPingPong raw;
  std::vector<WireRecord> cmds(IN_FLIGHT, request());
  std::vector<std::future<std::optional<WireRecord>>> answers(IN_FLIGHT);
  timed(state, IN_FLIGHT * ROUNDS_PER_PASS, [&] {
    for (int round = 0; round < ROUNDS_PER_PASS; ++round) {
      for (int i = 0; i < IN_FLIGHT; ++i) answers[i] = echo.link().send_command_async(cmds[i], 10s, asio::use_future);
      for (auto& answer : answers) benchmark::DoNotOptimize(answer.get());
    }
  }, raw);
}
BENCHMARK(AwaitableRequestsInFlight)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
