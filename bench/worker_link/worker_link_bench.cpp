// Correlated requests through the worker link, as ratios to a raw AF_UNIX socket-pair ping-pong
// measured in the same run: one request at a time (blocking form), and many in flight (awaitable
// form). The worker's side is an echo thread in this process that answers every command at once, so
// the figures are the link's own cost: id, pending table, command loop, queues, intake and wake-up.
// Figure and baseline run on one CPU, so the ratio does not move with where the scheduler puts the
// threads that hand each request on.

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

constexpr int BASELINE_ROUND_TRIPS = 2'000;  // per baseline run
constexpr int IN_FLIGHT = 32;

WireRecord request() { return {{"type", "get_battery"}, {"device_mac", "0A:1B:2C:3D:4E:5F"}}; }

// Baseline: a request's bytes to an echo thread over one socket pair and an answer's bytes back,
// repeated for as long as the figure was measured.
::bench::Passes raw_ping_pong_passes(double as_long_as_ns) {
  auto cmd = request();
  cmd["cmd_id"] = "00000000-0000-4000-8000-000000000000";
  const auto out = wire_bytes(cmd);
  const auto back = wire_bytes({{"type", "command_result"}, {"cmd_id", cmd["cmd_id"]}, {"success", true}, {"result", 80}});
  auto [a, b] = make_socket_pair();
  const auto run = [&, fd = a.get(), echo_fd = b.get()] {
    std::thread echo([&] {
      std::vector<std::uint8_t> buf(out.size());
      for (int i = 0; i < BASELINE_ROUND_TRIPS; ++i) {
        recv_all(echo_fd, buf);
        send_all(echo_fd, back);
      }
    });
    std::vector<std::uint8_t> buf(back.size());
    for (int i = 0; i < BASELINE_ROUND_TRIPS; ++i) {
      send_all(fd, out);
      recv_all(fd, buf);
    }
    echo.join();
  };
  return ::bench::baseline_passes(run, BASELINE_ROUND_TRIPS, as_long_as_ns);
}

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

// Runs `body` (per_iteration round trips) once per iteration and reports it against the baseline.
template <class Body>
void timed(benchmark::State& state, int per_iteration, Body&& body) {
  auto passes = ::bench::iteration_passes(state, per_iteration, body);
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["ns_per_round_trip"] = passes.median();
  auto baseline = raw_ping_pong_passes(passes.total_ns());
  ::bench::report_ratio(state, "ratio_to_raw_ping_pong", passes, baseline);
}

void BlockingRequestRoundTrips(benchmark::State& state) {
  constexpr int PER_PASS = 200;
  const ::bench::PinnedCpus pin(1);
  Journal::set_log_dir({}, false);
  EchoLink echo;
  timed(state, PER_PASS, [&] {
    for (int i = 0; i < PER_PASS; ++i) {
      auto cmd = request();
      benchmark::DoNotOptimize(echo.link().send_command_sync(cmd, 10s));
    }
  });
}
BENCHMARK(BlockingRequestRoundTrips)->Unit(benchmark::kMillisecond);

void AwaitableRequestsInFlight(benchmark::State& state) {
  constexpr int ROUNDS_PER_PASS = 10;
  const ::bench::PinnedCpus pin(1);
  Journal::set_log_dir({}, false);
  EchoLink echo;
  std::vector<WireRecord> cmds(IN_FLIGHT, request());
  std::vector<std::future<std::optional<WireRecord>>> answers(IN_FLIGHT);
  timed(state, IN_FLIGHT * ROUNDS_PER_PASS, [&] {
    for (int round = 0; round < ROUNDS_PER_PASS; ++round) {
      for (int i = 0; i < IN_FLIGHT; ++i) answers[i] = echo.link().send_command_async(cmds[i], 10s, asio::use_future);
      for (auto& answer : answers) benchmark::DoNotOptimize(answer.get());
    }
  });
}
BENCHMARK(AwaitableRequestsInFlight)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
