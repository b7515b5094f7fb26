// Correlated requests through the worker link, as ratios to baselines measured in the same run: one
// request at a time (blocking form) against a raw AF_UNIX socket-pair ping-pong of the same bytes, and
// many in flight (awaitable form) against as many of the same requests put on the link's own queues
// before their answers are taken. In flight, the hand-overs between threads come a few to a batch and
// no longer decide the time: the records' encoding, sends, credits and decoding do, as much on the
// queues alone, so that ratio is what the link adds to its queues (the queues against a raw socket
// pair are record_queue_bench's). The worker's side is an echo thread in this process that answers
// every command at once, so the figures are the link's own cost: id, pending table, command loop,
// intake and wake-up, and for one request at a time the queues as well.
// Figure and baseline run on one CPU, so the ratio does not move with where the scheduler puts the
// threads that hand each request on, and take turns, so a change of the machine's load falls on both.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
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

// A request as the link tags it.
WireRecord command() {
  auto cmd = request();
  cmd["cmd_id"] = "00000000-0000-4000-8000-000000000000";
  return cmd;
}

// What the worker's side answers to `cmd`.
WireRecord answer_to(const WireRecord& cmd) {
  return {{"type", "command_result"}, {"cmd_id", cmd.at("cmd_id")}, {"success", true}, {"result", 80}};
}

// The worker's side: answers every command at once, until "terminate".
void answer_commands(WorkerQueues& queues) {
  for (;;) {
    auto cmd = queues.commands().get_for(100ms);
    if (!cmd) continue;
    if ((*cmd)["type"] == "terminate") return;
    queues.results().put_for(answer_to(*cmd), 10s);
  }
}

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
  void echo() {
    std::vector<std::uint8_t> buf(out_.size());
    while (recv_all(ends_.second.get(), buf)) send_all(ends_.second.get(), back_);
  }

  const std::vector<std::uint8_t> out_ = wire_bytes(command());
  const std::vector<std::uint8_t> back_ = wire_bytes(answer_to(command()));
  std::vector<std::uint8_t> answer_ = std::vector<std::uint8_t>(back_.size());
  decltype(make_socket_pair()) ends_;
  std::thread echo_;  // last: it reads the members above
};

// Baseline: requests put on the link's queues, the worker's ends answered by an echo thread, with no
// link between (no id, pending table, command loop or intake thread). The echo thread lives through all
// passes, as the link's threads do.
class QueueRequests {
 public:
  QueueRequests() : worker_(link_.take_worker_ends()), echo_([this] { answer_commands(worker_); }) {}
  ~QueueRequests() {
    link_.commands().put_for({{"type", "terminate"}}, 10s);
    echo_.join();
  }
  QueueRequests(const QueueRequests&) = delete;
  QueueRequests& operator=(const QueueRequests&) = delete;

  // `rounds` of `in_flight` requests put, then their answers taken.
  void run(int rounds, int in_flight) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < in_flight; ++i) link_.commands().put_for(command_, 10s);
      for (int i = 0; i < in_flight; ++i) benchmark::DoNotOptimize(link_.results().get_for(10s));
    }
  }

 private:
  const WireRecord command_ = command();
  LinkQueues link_;
  WorkerQueues worker_;
  std::thread echo_;  // last: it uses the members above
};

// A started link whose worker answers every command at once.
class EchoLink {
 public:
  EchoLink() : link_(WorkerLink::Options{{}, {}, {}, test::in_process_launcher(worker_, InProcessWorker::EndsOn::sigterm)}) {
    link_.start();
    echo_ = std::thread([this] { answer_commands(worker_->queues); });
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

// Runs `body` (per_pass round trips) once per iteration, taking turns with as long a run of `baseline`
// (as many round trips), and reports it against the baseline as `ratio_name`.
template <class Body, class Baseline>
void timed(benchmark::State& state, int per_pass, Body&& body, Baseline&& baseline, const std::string& ratio_name) {
  auto passes = ::bench::alternating_passes(state, body, per_pass, baseline, per_pass);
  state.SetItemsProcessed(state.iterations() * per_pass);
  state.counters["ns_per_round_trip"] = passes.figure.median();
  ::bench::report_ratio(state, ratio_name, passes.figure, passes.baseline);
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
  }, [&] { raw.run(PER_PASS); }, "ratio_to_raw_ping_pong");
}
BENCHMARK(BlockingRequestRoundTrips)->Unit(benchmark::kMillisecond)->UseManualTime();

void AwaitableRequestsInFlight(benchmark::State& state) {
  constexpr int ROUNDS_PER_PASS = 10;
  const ::bench::PinnedCpus pin(1);
  Journal::set_log_dir({}, false);
  EchoLink echo;
  QueueRequests queues;
  std::vector<WireRecord> cmds(IN_FLIGHT, request());
  std::vector<std::future<std::optional<WireRecord>>> answers(IN_FLIGHT);
  timed(state, IN_FLIGHT * ROUNDS_PER_PASS, [&] {
    for (int round = 0; round < ROUNDS_PER_PASS; ++round) {
      for (int i = 0; i < IN_FLIGHT; ++i) answers[i] = echo.link().send_command_async(cmds[i], 10s, asio::use_future);
      for (auto& answer : answers) benchmark::DoNotOptimize(answer.get());
    }
  }, [&] { queues.run(ROUNDS_PER_PASS, IN_FLIGHT); }, "ratio_to_queues");
}
BENCHMARK(AwaitableRequestsInFlight)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
